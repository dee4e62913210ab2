// A controller that hangs at any step of an exchange cannot hold the caller
// past the exchange deadline: the exchange fails saying so, its connection is
// closed, and a request that went out is not sent again. The event stream's
// body alone may stay silent for as long as it likes.
#include "silent_listener.hpp"
#include "support/fake_clock.hpp"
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

// Long enough for a TLS handshake and a reply's headers under ASan on a
// loaded machine (the stalled-body case needs both before it stalls).
constexpr Duration kShort = std::chrono::milliseconds(500);
// Generous: sanitizer builds on a loaded machine.
constexpr Duration kLate = std::chrono::seconds(3);

const std::string kSensor = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp";
const std::string kReset = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";

class DeadlineTest : public TransportTest
{
  protected:
    void TearDown() override
    {
        release_->give();
        TransportTest::TearDown();
    }

    std::unique_ptr<HttpsUnixClient> makeClient(const std::string& socket,
                                                Duration deadline = kShort, Clock* clock = nullptr)
    {
        auto [c, err] = HttpsUnixClient::create(socket, dir.file("ca.pem"), {deadline, clock});
        EXPECT_FALSE(err) << err.text();
        return std::move(c);
    }

    // Requests that no route covers are read and left unanswered until the
    // test ends.
    void holdUnrouted()
    {
        bmc->setHandler(
            [release = release_](const fakebmc::RecordedRequest&)
            {
                release->waitFor(std::chrono::seconds(10));
                return Reply::plain(204);
            });
    }

  private:
    std::shared_ptr<Signal> release_ = std::make_shared<Signal>();
};

// Expects err to be a deadline failure of the given step, after at least
// the deadline and well before anything like a hang.
void expectDeadline(const Error& err, const std::string& step, steady_clock::time_point start)
{
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(errExchangeDeadline())) << err.text();
    EXPECT_NE(err.text().find(step + ": "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("within 500 ms"), std::string::npos) << err.text();
    EXPECT_GE(took, kShort);
    EXPECT_LT(took, kLate);
}

TEST_F(DeadlineTest, EachHungStepEndsAtTheDeadline)
{
    enum class Hang
    {
        Accept,    // the listener's backlog is full: connect cannot complete
        Handshake, // connected, no TLS reply
        Reply,     // the request was read, no reply
        Body,      // the headers came, the body stalls
    };
    struct Case
    {
        const char* what;
        Hang hang;
        const char* step;
    };
    const std::vector<Case> cases = {
        {"connect", Hang::Accept, "connect"},
        {"TLS handshake", Hang::Handshake, "tls handshake"},
        {"reply", Hang::Reply, "read response"},
        {"body", Hang::Body, "read body"},
    };
    holdUnrouted();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string silentPath = dir.file("silent.sock");
        std::unique_ptr<SilentListener> silent;
        if (c.hang == Hang::Accept || c.hang == Hang::Handshake)
        {
            silent = std::make_unique<SilentListener>(silentPath);
            ASSERT_EQ(silent->error(), "");
            if (c.hang == Hang::Accept)
            {
                ASSERT_TRUE(silent->fillBacklog());
            }
        }
        auto stream = std::make_shared<Stream>(Stream::Framing::CloseDelimited);
        if (c.hang == Hang::Body)
        {
            bmc->queueReply(kSensor, Reply::eventStream(stream).with("Content-Length", "100"));
            stream->write(R"({"Reading":)");
        }
        auto shortClient = makeClient(silent ? silentPath : dir.file("bmc.sock"));
        ASSERT_TRUE(shortClient);

        const auto start = steady_clock::now();
        auto [res, err] = shortClient->send(get(kSensor));
        if (c.hang == Hang::Body)
        {
            ASSERT_FALSE(err) << err.text();
            err = readAll(*res.body).err;
        }
        expectDeadline(err, c.step, start);
    }
}

// The connection of an exchange past its deadline is closed: the next
// exchange dials afresh, and a late reply is never taken for its own.
TEST_F(DeadlineTest, ConnectionPastItsDeadlineIsNotReused)
{
    auto shortClient = makeClient(dir.file("bmc.sock"));
    auto stream = std::make_shared<Stream>(Stream::Framing::CloseDelimited);
    bmc->queueReply("/slow", Reply::eventStream(stream).with("Content-Length", "9"));
    auto [res, err] = shortClient->send(get("/slow"));
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(readAll(*res.body).err.is(errExchangeDeadline()));
    stream->write(R"({"a":1})"); // now the rest of the late reply
    bmc->setDefaultReply("/next", Reply::json("{}"));
    auto [next, nextErr] = shortClient->send(get("/next"));
    ASSERT_FALSE(nextErr) << nextErr.text();
    EXPECT_EQ(readAll(*next.body).value, "{}");
    EXPECT_EQ(bmc->connectionCount(), 2U);
}

// A request that reached the controller and ran out its deadline may have
// been carried out: it goes out once, on a fresh or a pooled connection.
TEST_F(DeadlineTest, RequestPastItsDeadlineIsNeverSentAgain)
{
    struct Case
    {
        std::string method;
        bool pooled;
    };
    const std::vector<Case> cases = {
        {"POST", false},
        {"POST", true},
        {"GET", true},
    };
    holdUnrouted();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.method + (c.pooled ? " on a pooled connection" : " on a fresh one"));
        auto shortClient = makeClient(dir.file("bmc.sock"));
        bmc->clearRequests();
        if (c.pooled)
        {
            bmc->queueReply("/warm", Reply::json("{}"));
            auto [warm, werr] = shortClient->send(get("/warm"));
            ASSERT_FALSE(werr) << werr.text();
            ASSERT_FALSE(readAll(*warm.body).err);
        }
        const bool post = c.method == "POST";
        auto [req, rerr] =
            newRequest(c.method, kReset, post ? R"({"ResetType":"ForceOff"})" : "", post);
        ASSERT_FALSE(rerr);
        const auto start = steady_clock::now();
        expectDeadline(shortClient->send(req).err, "read response", start);
        // Time for a second attempt to show up, had there been one.
        bmc->waitForRequests(c.pooled ? 3 : 2, std::chrono::milliseconds(300));
        std::size_t sent = 0;
        for (const auto& r : bmc->requests())
        {
            sent += r.target == kReset ? 1U : 0U;
        }
        EXPECT_EQ(sent, 1U);
    }
}

TEST_F(DeadlineTest, StreamBodyHasNoDeadline)
{
    auto shortClient = makeClient(dir.file("bmc.sock"));
    auto stream = std::make_shared<Stream>();
    bmc->queueReply("/sse", Reply::eventStream(stream));
    HttpRequest req = get("/sse");
    req.stream = true;
    auto [res, err] = shortClient->send(req);
    ASSERT_FALSE(err) << err.text();
    Result<std::size_t> got;
    char buf[64];
    std::jthread reader([&] { got = res.body->read(buf, sizeof buf); });
    // Three deadlines of silence, then an event.
    std::this_thread::sleep_for(3 * kShort);
    stream->write("data: 1\n\n");
    reader.join();
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(std::string(buf, buf + got.value), "data: 1\n\n");
}

// The deadline is measured on the client's clock: a clock that jumps past
// it ends the exchange, with the deadline's value in the text.
TEST_F(DeadlineTest, DeadlineFollowsTheInjectedClock)
{
    FakeClock clock;
    auto client10s = makeClient(dir.file("bmc.sock"), kExchangeDeadline, &clock);
    holdUnrouted();
    Error err;
    std::jthread exchange([&] { err = client10s->send(get(kSensor)).err; });
    ASSERT_TRUE(bmc->waitForRequests(1));
    clock.sleepFor(kExchangeDeadline);
    exchange.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(errExchangeDeadline())) << err.text();
    EXPECT_NE(err.text().find("read response: no reply within 10 s"), std::string::npos)
        << err.text();
}

} // namespace
} // namespace tg::testing
