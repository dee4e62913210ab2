// The simulator's connection-level faults and what it notices on its
// connections: a foreign certificate and its restoration, clients that speak
// in the clear or distrust the leaf, requests carrying control characters or
// injected headers (read or unreadable), and the accounting of an event flood.
// Real TLS over the Unix socket; time is virtual, the ticker driven by the test.
#include "fakebmc/tls_material.hpp"
#include "httpclient/https_unix_client.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace tg::bmcsim
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// Real time, bounded: a server thread reports after the client has returned.
using tg::testing::eventually;

// Reads until the peer closes; what was read.
template <class Stream> std::string readToClose(Stream& s)
{
    std::string text;
    std::array<char, 4096> buf{};
    boost::system::error_code ec;
    while (!ec)
    {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        text.append(buf.data(), n);
    }
    return text;
}

class ConnectionFaultsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(root_.path().empty());
        SimOptions o;
        o.root = root_.path();
        o.runTicker = false;
        o.startBus = false;
        o.quiet = true;
        auto [sim, err] = Simulator::start(o, clock_);
        ASSERT_FALSE(err) << err.text();
        sim_ = std::move(sim);
    }

    void TearDown() override
    {
        sim_.reset();
    }

    // The number after "name=" in `show`.
    long counter(const std::string& name)
    {
        const std::string show = sim_->command("show");
        const std::regex re(" " + name + "=([0-9]+)");
        std::smatch m;
        return std::regex_search(show, m, re) ? std::stol(m[1].str()) : -1;
    }

    std::vector<std::string> notes(const std::string& kind)
    {
        std::vector<std::string> out;
        for (const auto& e : sim_->timeline().entries())
        {
            if (e.kind == kind)
            {
                out.push_back(e.text);
            }
        }
        return out;
    }

    // GET of the service root with the given CA; the error of the exchange.
    Error getRoot(const std::string& caFile)
    {
        auto [client, err] = HttpsUnixClient::create(sim_->controllerSocket(), caFile);
        if (err)
        {
            return err;
        }
        auto [req, reqErr] = newRequest("GET", "/redfish/v1");
        auto [res, sendErr] = client->send(req);
        if (!sendErr && res.status != 200)
        {
            return makeError("status " + std::to_string(res.status));
        }
        return sendErr;
    }

    // Writes raw bytes over TLS (trusting the simulator's CA); the reply text.
    std::string rawTls(const std::string& bytes)
    {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(sim_->caFile());
        asio::ssl::stream<Local::socket> s(io, ctx);
        s.set_verify_mode(asio::ssl::verify_peer);
        SSL_set_tlsext_host_name(s.native_handle(), "localhost");
        s.next_layer().connect(Local::endpoint(sim_->controllerSocket()));
        s.handshake(asio::ssl::stream_base::client);
        asio::write(s, asio::buffer(bytes));
        return readToClose(s);
    }

    testing::FakeClock clock_;
    testing::TempDir root_{"tg-simconn"};
    std::unique_ptr<Simulator> sim_;
};

TEST_F(ConnectionFaultsTest, ForeignCertificateIsRefusedUntilItIsPutBack)
{
    EXPECT_FALSE(getRoot(sim_->caFile()));
    EXPECT_EQ(sim_->command("fault cert-foreign 5s"), "ok\n");
    EXPECT_TRUE(getRoot(sim_->caFile())) << "a leaf from an unknown CA must not be trusted";
    EXPECT_TRUE(eventually([&] { return counter("tls-failures") == 1; }));
    EXPECT_EQ(counter("plaintext"), 0);

    clock_.sleepFor(5s);
    sim_->tick();
    EXPECT_FALSE(getRoot(sim_->caFile())) << "the first leaf is served again";
    const auto faults = notes("fault");
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.back(), "certificate back");
}

TEST_F(ConnectionFaultsTest, PlaintextClientIsToldApartFromOneThatDistrustsTheLeaf)
{
    // A client speaking HTTP in the clear.
    asio::io_context io;
    Local::socket plain(io);
    plain.connect(Local::endpoint(sim_->controllerSocket()));
    asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    readToClose(plain);
    EXPECT_TRUE(eventually([&] { return counter("tls-failures") == 1; }));
    EXPECT_EQ(counter("plaintext"), 1);

    // A TLS client that trusts another CA.
    auto [other, caErr] = fakebmc::CertificateAuthority::create("another CA");
    ASSERT_FALSE(caErr) << caErr.text();
    const std::string otherCa = (root_.path() / "other-ca.pem").string();
    std::ofstream(otherCa) << other->certPem();
    EXPECT_TRUE(getRoot(otherCa));
    EXPECT_TRUE(eventually([&] { return counter("tls-failures") == 2; }));
    EXPECT_EQ(counter("plaintext"), 1) << "a TLS client is not taken for a plaintext one";

    const auto tls = notes("tls");
    ASSERT_EQ(tls.size(), 2U);
    EXPECT_NE(tls[0].find("plaintext from client"), std::string::npos) << tls[0];
    EXPECT_NE(tls[0].find("0x47"), std::string::npos) << tls[0];
    EXPECT_EQ(tls[1].find("plaintext"), std::string::npos) << tls[1];
    EXPECT_NE(tls[1].find("0x16"), std::string::npos) << tls[1];
}

struct RawRequestCase
{
    std::string name;
    std::string bytes;
    bool noted; // must show up as an injection (read or unreadable)
};

TEST_F(ConnectionFaultsTest, RequestsCarryingControlCharactersOrInjectedHeadersAreNoted)
{
    const std::string end = "Host: localhost\r\nConnection: close\r\n\r\n";
    const std::vector<RawRequestCase> cases = {
        {"clean", "GET /redfish/v1 HTTP/1.1\r\n" + end, false},
        {"injected header", "GET /redfish/v1 HTTP/1.1\r\nX-Injected: 1\r\n" + end, true},
        {"header split into the target",
         "GET /redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp\r\nX-Injected: 1 "
         "HTTP/1.1\r\n" +
             end,
         true},
        {"NUL in the target", std::string("GET /redfish/v1\0 HTTP/1.1\r\n", 27) + end, true},
        {"DEL in the target", "GET /redfish/v1\x7f HTTP/1.1\r\n" + end, true},
        {"tab in the target", "GET /redfish/v1\t HTTP/1.1\r\n" + end, true},
        {"control character in a value", "GET /redfish/v1 HTTP/1.1\r\nX-Note: a\x01z\r\n" + end,
         true},
    };
    long seen = 0;
    for (const auto& c : cases)
    {
        rawTls(c.bytes);
        const long now = counter("injections") + counter("rejected");
        EXPECT_EQ(now - seen, c.noted ? 1 : 0) << c.name;
        EXPECT_EQ(static_cast<long>(notes("injection").size()), now) << c.name;
        seen = now;
    }
    EXPECT_EQ(counter("tls-failures"), 0);
}

TEST_F(ConnectionFaultsTest, FloodAccountsForEveryEventItMade)
{
    // Without a bus there are no tokens: the stream is opened through the
    // feed, as the Redfish service does for an authorised client.
    auto [everything, filterErr] = EventFilter::parse("");
    ASSERT_FALSE(filterErr);
    auto stream = sim_->feed().subscribe(everything, nullptr);
    std::thread reader(
        [&]
        {
            // Carries the stream's writes out as a connection thread would.
            for (;;)
            {
                auto a = stream->next();
                if (a.kind == fakebmc::Stream::ActionKind::Abort)
                {
                    return;
                }
                stream->done(true);
            }
        });
    EXPECT_EQ(sim_->command("flood 2000 1s"), "ok\n");
    EXPECT_TRUE(eventually([&] { return counter("flood-running") == 0; }));
    stream->abort();
    reader.join();

    const auto over = notes("flood");
    ASSERT_EQ(over.size(), 1U);
    const std::regex counts(
        R"(flood over: ([0-9]+) events, ([0-9]+) written, ([0-9]+) dropped for slow readers, ([0-9]+) not sent)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(over[0], m, counts)) << over[0];
    EXPECT_EQ(std::stol(m[1].str()), 2000);
    EXPECT_EQ(std::stol(m[2].str()) + std::stol(m[3].str()) + std::stol(m[4].str()), 2000)
        << over[0];
    EXPECT_EQ(counter("flood-written"), std::stol(m[2].str()));
}

} // namespace
} // namespace tg::bmcsim
