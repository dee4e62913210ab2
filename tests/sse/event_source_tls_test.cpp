// The event source against the fake controller: real TLS on a real Unix
// socket, the management client, streamed bodies the test writes as it goes.

#include "fakebmc/fake_controller.hpp"
#include "httpclient/messages.hpp"
#include "sse/event_source.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace tg::sse
{
namespace
{

using namespace std::chrono_literals;
using fakebmc::Reply;
using fakebmc::Stream;
using tg::testing::FakeClock;
using tg::testing::LogCapture;

// Serves both as the key under which replies are queued and as the target of every request built
// here. The spaces in the filter are already written as %20, so the string can go on the request
// line as it stands.
const std::string kTarget = "/redfish/v1/SSE?$filter=EventType%20eq%20'Other'";
// The controller socket where the default client dials it, under the root.
const std::string kSocket(kControllerSocket.substr(1));

// The base fixture supplies bmc, the fake controller, and client, which talks to it. Retry waits
// go to clock_, so the tests can check their number and length through waits().
class EventSourceTlsTest : public tg::testing::ControllerFixture
{
  protected:
    EventSourceTlsTest() : ControllerFixture("tg-sse", kSocket) {}

    // Each test picks its own retry budget through maxRetries. The Config holds plain pointers to
    // the fixture's client and clock, so a source built from it must not outlive the fixture.
    Config config(std::uint16_t maxRetries = 0)
    {
        Config c;
        c.Client = client.get();
        c.RetryInterval = 1s;
        c.MaxRetries = maxRetries;
        c.sleeper = &clock_;
        // A factory rather than a finished request, because each reconnect needs a request of its
        // own to which the current Last-Event-ID is added.
        c.CreateRequest = [] { return newRequest("GET", kTarget); };
        return c;
    }

    std::vector<std::string> lastEventIDs() const
    {
        std::vector<std::string> ids;
        for (const auto& r : bmc->requests())
        {
            const auto values = r.headerValues("Last-Event-ID");
            // EXPECT, not ASSERT: the fatal form needs a function that returns void.
            EXPECT_EQ(values.size(), 1U);
            ids.push_back(values.empty() ? "<none>" : values.front());
        }
        return ids;
    }

    FakeClock clock_;
};

// The budget is 1, yet three 503 replies in a row still end in a connection, so an error status
// does not use the budget up. Connect returns only after the fourth request gets its 200.
TEST_F(EventSourceTlsTest, ServerErrorsThenStreamedEventsAndReconnectAfterDrop)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    for (int i = 0; i < 3; ++i)
    {
        bmc->queueReply(kTarget, Reply::plain(503));
    }
    auto first = std::make_shared<Stream>();
    bmc->queueReply(kTarget, Reply::eventStream(first));
    auto second = std::make_shared<Stream>();
    bmc->queueReply(kTarget, Reply::eventStream(second));

    auto connected = Connect(config(1));
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(first->waitStarted());

    // An event is handed out as soon as it arrives, while the stream stays open.
    first->write("id: 41\ndata: one\n\n");
    auto a = source->Next();
    ASSERT_FALSE(a.err) << a.err.text();
    EXPECT_EQ(a.value.Data, "one");
    // The two data lines are joined with a line feed. The comment block behind them holds no data,
    // so it must not surface as an event of its own.
    first->write("id: 42\ndata: {\"a\":\ndata: 1}\n\n: keep-alive\n\n");
    auto b = source->Next();
    ASSERT_FALSE(b.err) << b.err.text();
    EXPECT_EQ(b.value.ID, "42");
    EXPECT_EQ(b.value.Data, "{\"a\":\n1}");

    // The connection drops in the middle of a block: reconnect with the last id.
    first->write("id: 43\ndata: lost");
    // Without this wait the drop could overtake the partial block, and the test would no longer
    // cover a cut in the middle of a block.
    ASSERT_TRUE(first->waitFlushed());
    first->drop();
    // Written before Next is called, since Next reconnects on this same thread and would otherwise
    // block with nobody left to write.
    second->write("data: two\n\n");
    auto c = source->Next();
    ASSERT_FALSE(c.err) << c.err.text();
    EXPECT_EQ(c.value.Data, "two");
    // The reconnect request carried 42, but the new connection's events start with an empty ID
    // until the stream itself sends one.
    EXPECT_EQ(c.value.ID, "");

    // Three requests got a 503, the fourth opened the first stream and the fifth is the reconnect.
    // It carries 42 and not 43, because the block with 43 never reached its blank line.
    EXPECT_EQ(lastEventIDs(), (std::vector<std::string>{"", "", "", "", "42"}));
    // One wait after each 503 and one before the reconnect.
    EXPECT_EQ(clock_.waits(), (std::vector<Duration>{1s, 1s, 1s, 1s}));
    EXPECT_EQ(log.datedLines(),
              (std::vector<std::string>{"Got Status:  503", "Got Status:  503", "Got Status:  503",
                                        "Got Status:  200", "Got Status:  200"}));
}

// Through the real client, which refuses CR, LF and NUL in header values:
// the reconnect after a cut carries the last id that can be sent instead of
// failing for ever.
TEST_F(EventSourceTlsTest, UnsendableIdDoesNotStopTheStream)
{
    using namespace std::string_literals;
    struct Case
    {
        const char* what;
        std::string unsendable; // the "id" line's value on the wire
        std::string id;         // the event's ID, byte-exact
    };
    // In the second case the wire line is "id: 42\r\r\n": the CR before the line feed belongs to
    // the line ending, so the ID keeps one CR. The NUL literals are split because "\02" would be
    // read as a single octal escape, and the s suffix keeps the bytes after the NUL.
    const std::vector<Case> cases = {
        {"CR inside", "4\r2", "4\r2"},
        {"CR at the end", "42\r\r", "42\r"},
        {"NUL inside",
         "4\0"
         "2"s,
         "4\0"
         "2"s},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The fake is shared by all cases, so requests left from the previous one would spoil the
        // comparison with {"", "41"}.
        bmc->clearRequests();
        auto first = std::make_shared<Stream>();
        bmc->queueReply(kTarget, Reply::eventStream(first));
        auto second = std::make_shared<Stream>();
        bmc->queueReply(kTarget, Reply::eventStream(second));

        // A budget, so that a refused reconnect ends instead of repeating.
        auto connected = Connect(config(2));
        ASSERT_FALSE(connected.err) << connected.err.text();
        auto& source = connected.value;
        first->write("id: 41\ndata: a\n\nid: " + c.unsendable + "\ndata: b\n\n");
        EXPECT_EQ(source->Next().value.ID, "41");
        auto b = source->Next();
        ASSERT_FALSE(b.err) << b.err.text();
        // The event still shows the ID unchanged; only the header sent on reconnect leaves it out.
        EXPECT_EQ(b.value.ID, c.id);
        ASSERT_TRUE(first->waitFlushed());
        first->drop();
        second->write("data: after\n\n");
        auto after = source->Next();
        ASSERT_FALSE(after.err) << after.err.text();
        EXPECT_EQ(after.value.Data, "after");
        // 41 is the newest id without CR, LF or NUL, so it is repeated in place of the later one.
        EXPECT_EQ(lastEventIDs(), (std::vector<std::string>{"", "41"}));
        source->Close();
    }
}

TEST_F(EventSourceTlsTest, RequestTheClientRefusesIsNotRetried)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    Config c = config(3); // a retried refusal would show as waits and lines
    c.CreateRequest = []
    {
        auto r = newRequest("GET", kTarget);
        // The CR LF inside the value would start a second header line, so the client refuses the
        // request before it opens a connection. That is why the connection count below stays at
        // zero.
        r.value.headers.push_back({"X-Bad", "a\r\nX-Injected: yes"});
        return r;
    };
    auto connected = Connect(c);
    EXPECT_EQ(connected.value, nullptr);
    ASSERT_TRUE(connected.err);
    EXPECT_TRUE(connected.err.is(errRequestNotBuildable())) << connected.err.text();
    EXPECT_EQ(bmc->connectionCount(), 0U);
    EXPECT_TRUE(clock_.waits().empty());
    EXPECT_TRUE(log.datedLines().empty());
}

// Unlike a 503, a 401 ends Connect at once: one request, no wait, and an error that carries the
// status.
TEST_F(EventSourceTlsTest, UnauthorizedIsABadResponse)
{
    bmc->queueReply(kTarget, Reply::plain(401));
    LogCapture log(LogCapture::Sinks::stderrOnly);
    auto connected = Connect(config());
    auto& source = connected.value;
    const Error& err = connected.err;
    EXPECT_EQ(source, nullptr);
    ASSERT_NE(err.as<BadResponseError>(), nullptr) << err.text();
    EXPECT_EQ(err.text(), "bad response from event source: 401 Unauthorized");
    EXPECT_EQ(bmc->requestCount(), 1U);
    EXPECT_TRUE(clock_.waits().empty());
    EXPECT_EQ(log.datedLines(), (std::vector<std::string>{"Got Status:  401"}));
}

// The body is complete before the request arrives. A clean end differs from a drop: it is reported
// to the caller, again on each further call, and leads to no reconnect.
TEST_F(EventSourceTlsTest, CleanEndTwiceWithoutNewRequest)
{
    auto stream = std::make_shared<Stream>();
    stream->write("data: last\n\n");
    stream->end();
    bmc->queueReply(kTarget, Reply::eventStream(stream));
    auto connected = Connect(config());
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "last");
    auto end1 = source->Next();
    EXPECT_TRUE(end1.err == endOfStream()) << end1.err.text();
    EXPECT_TRUE(source->Next().err == endOfStream());
    EXPECT_EQ(bmc->requestCount(), 1U);
}

// A budget of 2 allows three attempts. Each failure is logged, but only the first two are followed
// by a wait, which gives three lines and two waits.
TEST_F(EventSourceTlsTest, NoServerUsesUpTheBudget)
{
    bmc->stopListening();
    LogCapture log(LogCapture::Sinks::stderrOnly);
    auto connected = Connect(config(2));
    auto& source = connected.value;
    const Error& err = connected.err;
    EXPECT_EQ(source, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(clock_.waits(), (std::vector<Duration>{1s, 1s}));
    const auto lines = log.datedLines();
    ASSERT_EQ(lines.size(), 3U);
    for (const auto& line : lines)
    {
        EXPECT_EQ(line, "Retrying Connection:  " + err.text());
    }
}

TEST_F(EventSourceTlsTest, CloseEndsABlockedRead)
{
    auto stream = std::make_shared<Stream>();
    bmc->queueReply(kTarget, Reply::eventStream(stream));
    auto connected = Connect(config());
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    // Next runs on a second thread because it blocks: the stream is open but nothing is ever
    // written to it.
    auto pending = std::async(std::launch::async, [&] { return source->Next().err; });
    ASSERT_TRUE(stream->waitStarted());
    // Still pending after 100 ms shows that the read is really blocked when Close is called, not
    // already finished.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    source->Close();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(pending.get() == ErrSourceClosed());
    EXPECT_EQ(bmc->requestCount(), 1U);
}

// The only test in this program that uses the process-wide default client.
TEST_F(EventSourceTlsTest, ConfigWithoutClientUsesTheDefaultClient)
{
    // The root leads the default client to this fixture's directory, where the fake's socket lies,
    // and the CA file lets it verify the fake's certificate. Both must be set before Connect.
    ASSERT_EQ(::setenv("THERMAL_GUARD_ROOT", dir.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("THERMAL_GUARD_CA_FILE", bmc->caFile().c_str(), 1), 0);
    auto stream = std::make_shared<Stream>();
    stream->write("data: via default\n\n");
    bmc->queueReply(kTarget, Reply::eventStream(stream));
    Config c = config();
    c.Client = nullptr;
    auto connected = Connect(c);
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "via default");
    EXPECT_EQ(bmc->requestCount(), 1U);
    source->Close();
    ::unsetenv("THERMAL_GUARD_ROOT");
    ::unsetenv("THERMAL_GUARD_CA_FILE");
}

} // namespace
} // namespace tg::sse
