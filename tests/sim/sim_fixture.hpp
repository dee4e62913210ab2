#pragma once
// The running simulator, reached as the service reaches it: tokens from the
// plug-in manager over a private dbus-daemon, then Redfish over real TLS on
// the Unix socket. Time is virtual; the ticker is driven by the test.
#include "common/json_in.hpp"
#include "httpclient/https_unix_client.hpp"
#include "pluginhelper/bus/bus_connection.hpp"
#include "simulator.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tg::bmcsim::test
{

using namespace std::chrono_literals;

inline const std::string kCpu1 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp";
inline const std::string kCpu2 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU2Temp";
// What the service subscribes with for one CPU, percent-encoded as it sends it.
inline const std::string kSseCpu1 =
    "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')%20and%20((OriginResource%20eq%20'/"
    "redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp'))";
inline constexpr Duration kTtl = 60s;

inline std::vector<std::uint64_t> eventIds(const std::string& wire)
{
    static const std::regex idLine(R"((?:^|\n)id: ([0-9]+)\n)");
    std::vector<std::uint64_t> ids;
    for (std::sregex_iterator it(wire.begin(), wire.end(), idLine), end; it != end; ++it)
    {
        ids.push_back(std::stoull((*it)[1].str()));
    }
    return ids;
}

// Reads until done(text) holds, the body ends, or the limit passes.
inline std::string readUntil(BodyReader& body, const std::function<bool(const std::string&)>& done,
                             Duration limit = 5s)
{
    Signal finished;
    std::thread watchdog(
        [&]
        {
            if (!finished.waitFor(limit))
            {
                body.close();
            }
        });
    std::string text;
    std::array<char, 1024> buf{};
    while (!done(text))
    {
        auto [n, err] = body.read(buf.data(), buf.size());
        if (err)
        {
            break;
        }
        text.append(buf.data(), n);
    }
    finished.give();
    watchdog.join();
    return text;
}

class SimulatorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        SimOptions o;
        o.root = dir_.path();
        o.instance = "1";
        o.tokenTtl = kTtl;
        o.runTicker = false;
        o.quiet = true;
        auto [sim, err] = Simulator::start(o, clock_);
        ASSERT_FALSE(err) << err.text();
        sim_ = std::move(sim);
        auto [client, cerr] = HttpsUnixClient::create(sim_->controllerSocket(), sim_->caFile());
        ASSERT_FALSE(cerr) << cerr.text();
        client_ = std::move(client);
    }

    void TearDown() override
    {
        client_.reset();
        sim_.reset();
    }

    // A token from the plug-in manager, over the bus.
    std::string busToken()
    {
        auto [token, err] = askToken();
        EXPECT_FALSE(err) << err.text();
        return token;
    }

    // The plug-in manager's answer on a new bus connection.
    Result<std::string> askToken()
    {
        auto [conn, err] = BusConnection::openAddress(sim_->busAddress());
        std::string token;
        if (!conn)
        {
            return {token, err};
        }
        Error callErr =
            conn->call({"com.orlo.kovra.PluginMgr1", "/com/orlo/kovra/PluginTokenMgr1/Token",
                        "com.orlo.kovra.gethttptoken", "GetHTTPToken"},
                       {},
                       [&token](sd_bus_message* m)
                       {
                           const char* s = nullptr;
                           if (sd_bus_message_read(m, "s", &s) < 0)
                           {
                               return makeError("no string in the reply");
                           }
                           token = s;
                           return Error();
                       });
        return {token, callErr};
    }

    HttpResponse send(const std::string& method, const std::string& target,
                      const std::string& token, std::string body = {},
                      const std::string* lastEventId = nullptr)
    {
        const bool hasBody = !body.empty();
        auto [req, err] = newRequest(method, target, std::move(body), hasBody);
        EXPECT_FALSE(err) << err.text();
        if (!token.empty())
        {
            req.setHeader("Authorization", "Bearer " + token);
        }
        if (lastEventId != nullptr)
        {
            req.setHeader("Last-Event-ID", *lastEventId);
        }
        // The event path answers a stream: read without the exchange deadline
        // and the reply-body bound, as the service reads it.
        req.stream = target.starts_with("/redfish/v1/SSE");
        auto [res, sendErr] = client_->send(req);
        EXPECT_FALSE(sendErr) << sendErr.text();
        return res;
    }

    // status and parsed JSON body of a request.
    std::pair<int, boost::json::value> call(const std::string& method, const std::string& target,
                                            const std::string& token, std::string body = {})
    {
        HttpResponse res = send(method, target, token, std::move(body));
        if (!res.body)
        {
            return {0, {}};
        }
        auto [text, err] = readAll(*res.body);
        EXPECT_FALSE(err) << err.text();
        if (text.empty())
        {
            return {res.status, {}};
        }
        auto [json, perr] = parseJson(text);
        EXPECT_FALSE(perr) << text;
        return {res.status, json};
    }

    testing::FakeClock clock_;
    testing::TempDir dir_{"tg-sim"};
    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<HttpsUnixClient> client_;
};

} // namespace tg::bmcsim::test
