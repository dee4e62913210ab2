// shutdown() ends every exchange in progress at once, wherever it waits, and
// fails every later one without touching the controller.
#include "silent_listener.hpp"
#include "transport_fixture.hpp"

#include <chrono>
#include <thread>

namespace tg::testing
{
namespace
{

using fakebmc::Reply;
using fakebmc::Stream;
using std::chrono::steady_clock;

// Far shorter than the exchange deadline: the stop, not the deadline, ended it.
constexpr auto kPrompt = std::chrono::seconds(2);

void expectStopped(const Error& err, const std::string& step)
{
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(errClientStopped())) << err.text();
    EXPECT_NE(err.text().find(step + ": the service is stopping"), std::string::npos) << err.text();
}

TEST_F(TransportTest, ShutdownEndsBlockedExchangesAndLaterSends)
{
    enum class Wait
    {
        Accept,     // the listener's backlog is full
        Handshake,  // no TLS reply
        Reply,      // the request was read, no reply
        StreamBody, // the event stream is silent
    };
    struct Case
    {
        const char* what;
        Wait wait;
        const char* step;
    };
    const std::vector<Case> cases = {
        {"connect", Wait::Accept, "connect"},
        {"TLS handshake", Wait::Handshake, "tls handshake"},
        {"reply", Wait::Reply, "read response"},
        {"stream body", Wait::StreamBody, "read body"},
    };
    auto release = std::make_shared<Signal>();
    bmc->setHandler(
        [release](const fakebmc::RecordedRequest&)
        {
            release->waitFor(std::chrono::seconds(10));
            return Reply::plain(204);
        });
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string silentPath = dir.file("silent.sock");
        std::unique_ptr<SilentListener> silent;
        if (c.wait == Wait::Accept || c.wait == Wait::Handshake)
        {
            silent = std::make_unique<SilentListener>(silentPath);
            ASSERT_EQ(silent->error(), "");
            if (c.wait == Wait::Accept)
            {
                ASSERT_TRUE(silent->fillBacklog());
            }
        }
        auto stream = std::make_shared<Stream>();
        if (c.wait == Wait::StreamBody)
        {
            bmc->queueReply("/sse", Reply::eventStream(stream));
        }
        auto [stopping, cerr] =
            HttpsUnixClient::create(silent ? silentPath : dir.file("bmc.sock"), dir.file("ca.pem"));
        ASSERT_FALSE(cerr) << cerr.text();

        HttpRequest req = get(c.wait == Wait::StreamBody ? "/sse" : "/held");
        req.stream = c.wait == Wait::StreamBody;
        Error err;
        std::jthread exchange(
            [&]
            {
                auto [res, sendErr] = stopping->send(req);
                err = sendErr;
                if (!err)
                {
                    char buf[64];
                    err = res.body->read(buf, sizeof buf).err;
                }
            });
        if (c.wait == Wait::StreamBody)
        {
            ASSERT_TRUE(stream->waitStarted());
        }
        else if (c.wait == Wait::Reply)
        {
            ASSERT_TRUE(bmc->waitForRequests(1));
        }
        // Let the exchange reach its wait; the outcome is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = steady_clock::now();
        stopping->shutdown();
        exchange.join();
        EXPECT_LT(steady_clock::now() - start, kPrompt);
        expectStopped(err, c.step);

        // Later sends fail at once, without a connection.
        const auto connections = bmc->connectionCount();
        expectStopped(stopping->send(get("/a")).err, "\"https://localhost/a\"");
        EXPECT_EQ(bmc->connectionCount(), connections);
        stopping->shutdown(); // idempotent
        bmc->clearRequests();
    }
    release->give();
}

} // namespace
} // namespace tg::testing
