// The endpoint server's limits over its real Unix socket: the header block
// and the body just under and just over their limits, the bound on
// connections served at once, and the idle time (shortened for the tests).

#include "config_test_support.hpp"
#include "pluginhelper/config/config_server.hpp"
#include "support/case_name.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace tg::testing
{
namespace
{

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kShortIdle = 200ms;

// A server whose router answers POST /echo with the size of the body it got
// and GET /echo with "ok".
class EchoServer
{
  public:
    EchoServer(const std::string& path, std::chrono::milliseconds idle) :
        server_(echoRouter(), ServerOptions{idle})
    {
        const Error err = server_.listen(path);
        EXPECT_FALSE(err) << err.text();
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~EchoServer()
    {
        server_.stop();
        thread_.join();
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    EchoServer(EchoServer&&) = delete;
    EchoServer& operator=(EchoServer&&) = delete;

  private:
    static Router echoRouter()
    {
        Router r;
        r.handle("POST", "/echo",
                 [](Reply& w, const Request& req)
                 { w.body = std::to_string(req.body.size()) + "\n"; });
        r.handle("GET", "/echo", [](Reply& w, const Request&) { w.body = "ok\n"; });
        return r;
    }

    ConfigServer server_;
    std::thread thread_;
};

class EndpointLimitsTest : public ::testing::Test
{
  protected:
    std::string socketPath() const
    {
        return endpointSocketPath(kInstance);
    }

    TempRoot root;
    LogCapture log;
};

// A GET whose header block, from the request line to the blank line that
// ends it, is exactly size bytes.
std::string headerBlockOf(std::size_t size)
{
    const std::string start = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

std::string chunked(std::size_t size)
{
    // Chunks of 64 KiB and a last one with the rest.
    std::string out = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    char hex[32];
    for (std::size_t left = size; left != 0;)
    {
        const std::size_t n = std::min<std::size_t>(left, 64 * 1024);
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        out += hex + std::string(n, 'c') + "\r\n";
        left -= n;
    }
    return out + "0\r\n\r\n";
}

std::string withLength(std::size_t size)
{
    return RawClient::request("POST", "/echo", std::string(size, 'b'));
}

struct LimitCase
{
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes; // the connection closes after the reply
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "status", c.status);
    printField(os, "body", c.body);
    printField(os, "closes", c.closes);
}

class LimitTable : public EndpointLimitsTest, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(LimitTable, AnswersAtTheLimit)
{
    const LimitCase& c = GetParam();
    EchoServer server(socketPath(), 10s);
    RawClient client(socketPath());
    ASSERT_TRUE(client.connected());
    // Over a limit the server stops reading, so the send may fail part way.
    client.send(c.request);
    const RawReply reply = client.readReply();
    EXPECT_EQ(reply.status(), c.status) << reply.statusLine;
    EXPECT_EQ(reply.body, c.body);
    if (c.closes)
    {
        EXPECT_EQ(reply.get("connection"), "close");
        EXPECT_EQ(reply.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(client.readReply().statusLine.empty());
    }
    else
    {
        EXPECT_EQ(client.roundTrip("GET", "/echo").body, "ok\n");
    }
    // The server goes on.
    RawClient other(socketPath());
    EXPECT_EQ(other.roundTrip("GET", "/echo").body, "ok\n");
}

const std::string kHeaderTooLarge = "request header larger than 16384 bytes\n";
const std::string kBodyTooLarge = "request body larger than 1048576 bytes\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTable,
    ::testing::Values(
        LimitCase{"headerAtLimit", headerBlockOf(kHeaderLimit), 200, "ok\n", false},
        LimitCase{"headerOverLimit", headerBlockOf(kHeaderLimit + 1), 431, kHeaderTooLarge, true},
        LimitCase{"headerFarOverLimit", headerBlockOf(1024 * 1024), 431, kHeaderTooLarge, true},
        LimitCase{"bodyAtLimit", withLength(kBodyLimit), 200, "1048576\n", false},
        LimitCase{"bodyOverLimit", withLength(kBodyLimit + 1), 413, kBodyTooLarge, true},
        LimitCase{"bodyDeclaredHuge",
                  "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\n\r\n" +
                      std::string(64 * 1024, 'b'),
                  413, kBodyTooLarge, true},
        LimitCase{"bodyOverLimitWithContinue",
                  "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Length: 1048577\r\n\r\n",
                  413, kBodyTooLarge, true},
        LimitCase{"chunkedAtLimit", chunked(kBodyLimit), 200, "1048576\n", false},
        LimitCase{"chunkedOverLimit", chunked(kBodyLimit + 1), 413, kBodyTooLarge, true}),
    CaseName{});

TEST_F(EndpointLimitsTest, ConnectionsBeyondTheBoundAreClosedAtOnce)
{
    EchoServer server(socketPath(), 30s);
    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i)
    {
        held.push_back(std::make_unique<RawClient>(socketPath()));
        ASSERT_EQ(held.back()->roundTrip("GET", "/echo").status(), 200) << i;
    }
    // Further connections are accepted and closed without a reply, however
    // many come.
    for (int i = 0; i < 100; ++i)
    {
        RawClient refused(socketPath());
        refused.send(RawClient::request("GET", "/echo"));
        ASSERT_TRUE(refused.readReply().statusLine.empty()) << i;
    }
    // The held ones are still served.
    EXPECT_EQ(held.front()->roundTrip("GET", "/echo").status(), 200);

    // Once one ends, a new connection is served again.
    held.pop_back();
    EXPECT_TRUE(eventually(
        [&]
        {
            RawClient next(socketPath());
            return next.roundTrip("GET", "/echo").status() == 200;
        }));
    // One line for the whole run of refusals.
    EXPECT_EQ(log.text(), "64 endpoint connections open: closing new ones until one ends\n");
}

TEST_F(EndpointLimitsTest, BodiesBeyondTheBoundWaitForAPlace)
{
    EchoServer server(socketPath(), 30s);
    const std::string header = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
    // Bodies being sent, each halfway, take every place.
    std::vector<std::unique_ptr<RawClient>> senders;
    for (std::size_t i = 0; i < kBodiesAtOnce; ++i)
    {
        senders.push_back(std::make_unique<RawClient>(socketPath()));
        ASSERT_TRUE(senders.back()->send(header + "12345"));
    }
    // Requests without a body are still answered.
    RawClient plain(socketPath());
    EXPECT_EQ(plain.roundTrip("GET", "/echo").body, "ok\n");
    // A further body waits until a place is given back.
    RawClient waiting(socketPath());
    auto reply = std::async(std::launch::async,
                            [&] { return waiting.roundTrip("POST", "/echo", "abc").body; });
    EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(senders.front()->send("67890"));
    EXPECT_EQ(senders.front()->readReply().body, "10\n");
    EXPECT_EQ(reply.get(), "3\n");
}

struct StallCase
{
    const char* name;
    std::string sent; // then nothing more
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "sent", c.sent);
}

class StallTable : public EndpointLimitsTest, public ::testing::WithParamInterface<StallCase>
{
};

TEST_P(StallTable, ClosedAfterTheIdleTime)
{
    const StallCase& c = GetParam();
    EchoServer server(socketPath(), kShortIdle);
    RawClient client(socketPath());
    const auto start = SteadyClock::now();
    ASSERT_TRUE(client.send(c.sent));
    // Whatever replies came, the connection then closes by itself.
    while (!client.readReply().statusLine.empty())
    {
    }
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, kShortIdle);
    EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallTable,
    ::testing::Values(StallCase{"nothingSent", ""},
                      StallCase{"betweenRequests", RawClient::request("GET", "/echo")},
                      StallCase{"partialRequestLine", "GET /ec"},
                      StallCase{"partialHeader", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: a"},
                      StallCase{
                          "partialBody",
                          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"}),
    CaseName{});

// Bytes that keep coming do not keep a header open: the header block must be
// complete within the idle time.
TEST_F(EndpointLimitsTest, TrickledHeaderIsClosedAfterTheIdleTime)
{
    EchoServer server(socketPath(), kShortIdle);
    RawClient client(socketPath());
    const auto start = SteadyClock::now();
    ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i)
    {
        std::this_thread::sleep_for(20ms);
        closed = !client.send("X");
    }
    const auto took = SteadyClock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, kShortIdle);
    EXPECT_LT(took, 3s);
}

// A connection used more often than the idle time stays open across many
// idle periods.
TEST_F(EndpointLimitsTest, RequestsWithinTheIdleTimeKeepTheConnection)
{
    EchoServer server(socketPath(), kShortIdle);
    RawClient client(socketPath());
    for (int i = 0; i < 6; ++i)
    {
        ASSERT_EQ(client.roundTrip("GET", "/echo").body, "ok\n") << i;
        std::this_thread::sleep_for(kShortIdle / 2);
    }
}

} // namespace
} // namespace tg::testing
