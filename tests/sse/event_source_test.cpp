// The event source's retry logic against an in-memory client, in virtual
// time; closing from another task in real time.

#include "common/text.hpp"
#include "httpclient/https_unix_client.hpp"
#include "sse/event_source.hpp"
#include "sse/test_bodies.hpp"
#include "support/case_name.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tg::sse
{
namespace
{

using namespace std::chrono_literals;
using testing::BlockingBody;
using testing::ScriptedBody;
using tg::testing::FakeClock;
using tg::testing::LogCapture;
using tg::testing::reply;
using tg::testing::ScriptedHttpClient;
using tg::testing::transportError;

const Error& refused()
{
    static const Error err = makeError("dial unix /run/container/http_client_socket: connect: "
                                       "connection refused");
    return err;
}

const Error& resetByPeer()
{
    static const Error err = makeError("read: connection reset by peer");
    return err;
}

// The last argument decides what follows the bytes: endOfStream() ends the stream for good, while
// resetByPeer() is a read error that makes the source reconnect.
std::shared_ptr<ScriptedBody> body(std::string bytes, Error last = endOfStream())
{
    return std::make_shared<ScriptedBody>(std::move(bytes), 0, std::move(last));
}

class EventSourceTest : public ::testing::Test
{
  protected:
    // The result points at the fixture's client and clock and its factory holds this, so it must
    // not outlive the test. A maxRetries of 0 sets no limit.
    Config config(Duration retryInterval = 2s, std::uint16_t maxRetries = 0)
    {
        Config c;
        c.Client = &client;
        c.RetryInterval = retryInterval;
        c.MaxRetries = maxRetries;
        c.sleeper = &clock;
        c.CreateRequest = [this]() -> Result<HttpRequest>
        {
            ++factoryCalls;
            // The stale header is written in lower case to show that the source finds it whatever
            // its case; a second header added beside it would fail the count in lastEventIDs().
            auto r = newRequest("GET", "/redfish/v1/SSE");
            // The source replaces whatever the factory put there.
            r.value.headers.push_back({"last-event-id", "stale"});
            return r;
        };
        return c;
    }

    // Gives one value per request in the order sent. An empty value still counts as a header, so
    // the first request of a source yields an empty string and not nothing.
    std::vector<std::string> lastEventIDs() const
    {
        std::vector<std::string> ids;
        for (const auto& r : client.requests())
        {
            int count = 0;
            for (const auto& h : r.headers)
            {
                if (equalsIgnoringCase(h.name, "Last-Event-ID"))
                {
                    ++count;
                    ids.push_back(h.value);
                }
            }
            EXPECT_EQ(count, 1) << "exactly one Last-Event-ID per request";
        }
        return ids;
    }

    ScriptedHttpClient client;
    FakeClock clock;
    int factoryCalls = 0;
};

TEST_F(EventSourceTest, ServerErrorsAreRetriedWithoutUsingTheBudget)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    std::vector<std::shared_ptr<ScriptedBody>> refusedBodies;
    // The budget of 1 is spent on the one transport failure. If the three 503s counted as well,
    // the source would give up before the fifth request. Both kinds of failure are followed by the
    // same wait, which makes four waits for five requests.
    for (int i = 0; i < 3; ++i)
    {
        refusedBodies.push_back(body(""));
        client.push(reply(503, "Service Unavailable", refusedBodies.back()));
    }
    // With a budget of 1 a transport failure after the 503s is still retried.
    client.push(transportError(refused()));
    client.push(reply(200, "OK", body("data: hello\n\n")));

    auto connected = Connect(config(2s, 1));
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "hello");

    EXPECT_EQ(client.requests().size(), 5U);
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{2s, 2s, 2s, 2s}));
    // A refused reply still has a body, and the source has to close it exactly once.
    for (const auto& b : refusedBodies)
    {
        EXPECT_EQ(b->closes(), 1);
    }
    EXPECT_EQ(log.datedLines(), (std::vector<std::string>{
                                    "Got Status:  503",
                                    "Got Status:  503",
                                    "Got Status:  503",
                                    "Retrying Connection:  " + refused().text(),
                                    "Got Status:  200",
                                }));
}

TEST_F(EventSourceTest, RefusedStatusIsABadResponseAtOnce)
{
    struct Refusal
    {
        int status;
        std::string reason;
    };
    // The rule is not drawn at the hundreds: 501 ends the attempt although 503 is retried, and 204
    // is refused although it is a success code.
    for (const auto& [status, reason] : std::vector<Refusal>{{401, "Unauthorized"},
                                                             {404, "Not Found"},
                                                             {501, "Not Implemented"},
                                                             {403, "Go Away Please"},
                                                             {204, "No Content"}})
    {
        SCOPED_TRACE(status);
        // Each row gets a client and a clock of its own, so the counts below start from zero. The
        // 200 queued second must never be fetched.
        ScriptedHttpClient local;
        FakeClock localClock;
        auto refusedBody = body("data: never\n\n");
        local.push(reply(status, reason, refusedBody));
        local.push(reply(200, "OK", body("")));
        Config c = config();
        c.Client = &local;
        c.sleeper = &localClock;

        LogCapture log(LogCapture::Sinks::stderrOnly);
        auto connected = Connect(c);
        auto& source = connected.value;
        const Error& err = connected.err;
        EXPECT_EQ(source, nullptr);
        const auto* bad = err.as<BadResponseError>();
        ASSERT_NE(bad, nullptr) << err.text();
        EXPECT_EQ(bad->Response.status, status);
        EXPECT_EQ(err.text(),
                  "bad response from event source: " + std::to_string(status) + " " + reason);
        EXPECT_EQ(refusedBody->closes(), 1);
        EXPECT_EQ(local.requests().size(), 1U);
        EXPECT_TRUE(localClock.waits().empty());
        EXPECT_EQ(log.datedLines(),
                  (std::vector<std::string>{"Got Status:  " + std::to_string(status)}));
    }
}

TEST_F(EventSourceTest, TransportFailuresUseUpTheBudget)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    for (int i = 0; i < 5; ++i)
    {
        client.push(transportError(refused()));
    }
    // A budget of 2 allows two retries after the first attempt: three requests with two waits
    // between them. The last failure is logged like the others but is not waited for, and two of
    // the five scripted failures stay unused.
    auto connected = Connect(config(3s, 2));
    auto& source = connected.value;
    const Error& err = connected.err;
    EXPECT_EQ(source, nullptr);
    EXPECT_TRUE(err == refused()) << err.text();
    EXPECT_EQ(client.requests().size(), 3U);
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{3s, 3s}));
    const std::string line = "Retrying Connection:  " + refused().text();
    EXPECT_EQ(log.datedLines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(EventSourceTest, NoBudgetMeansAttemptsNeverStop)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    for (int i = 0; i < 300; ++i)
    {
        client.push(transportError(refused()));
    }
    client.push(reply(200, "OK", body("data: at last\n\n")));
    // A budget of 0 means no limit, so 300 failures are followed by the 301st request. An interval
    // of 0 still goes through the sleeper each time: 300 waits, no time elapsed. The log has 300
    // retry lines and one status line.
    auto connected = Connect(config(0s, 0));
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "at last");
    EXPECT_EQ(client.requests().size(), 301U);
    EXPECT_EQ(clock.waits().size(), 300U);
    EXPECT_EQ(clock.elapsed(), Duration::zero());
    EXPECT_EQ(log.datedLines().size(), 301U);
}

TEST_F(EventSourceTest, LargestBudgetStillEnds)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    // 65535 is the largest value maxRetries can hold. A retry count of the same width could never
    // get above it, and the loop might not end; with 65535 retries after the first attempt exactly
    // 65536 requests are expected. Nothing is scripted, so each send fails as exhausted().
    auto connected = Connect(config(0s, 65535));
    EXPECT_EQ(connected.value, nullptr);
    EXPECT_TRUE(connected.err == ScriptedHttpClient::exhausted());
    EXPECT_EQ(client.requests().size(), 65536U);
    EXPECT_EQ(clock.waits().size(), 65535U);
    EXPECT_EQ(log.datedLines().size(), 65536U);
}

TEST_F(EventSourceTest, ReadErrorReconnectsWithTheLastEventID)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    auto first = body("id: 42\ndata: a\n\ndata: part", resetByPeer());
    client.push(reply(200, "OK", first));
    auto second = body("data: b\n\n", resetByPeer());
    client.push(reply(200, "OK", second));
    client.push(reply(200, "OK", body("id: 43\ndata: c\n\n")));

    auto connected = Connect(config(1s));
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    auto a = source->Next();
    EXPECT_EQ(a.value.ID, "42");
    // The cut-off block is lost; the new stream starts without an id, so the
    // event after it has an empty ID and the next request carries that.
    auto b = source->Next();
    ASSERT_FALSE(b.err) << b.err.text();
    EXPECT_EQ(b.value.ID, "");
    EXPECT_EQ(b.value.Data, "b");
    // The broken body is closed by the call that reconnects, so the count is 1 as soon as b is
    // there.
    EXPECT_EQ(first->closes(), 1);
    auto c = source->Next();
    ASSERT_FALSE(c.err) << c.err.text();
    EXPECT_EQ(c.value.ID, "43");
    EXPECT_EQ(second->closes(), 1);

    // The first request has no id to send and carries an empty header. The second names 42; the
    // third is empty again because event b replaced 42 with its empty ID.
    EXPECT_EQ(lastEventIDs(), (std::vector<std::string>{"", "42", ""}));
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{1s, 1s}));
    EXPECT_EQ(log.datedLines(), (std::vector<std::string>{"Got Status:  200", "Got Status:  200",
                                                          "Got Status:  200"}));
}

struct CutCase
{
    const char* name;
    std::string tooMuch; // sent after the event with id 42
    const Error* cut;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamCutTable : public EventSourceTest, public ::testing::WithParamInterface<CutCase>
{
};

TEST_P(StreamCutTable, ReconnectsWithTheLastEventIDAndSaysWhy)
{
    const CutCase& c = GetParam();
    LogCapture log(LogCapture::Sinks::stderrOnly);
    // The body would go on after the cut; none of it is read.
    auto first = body("id: 42\ndata: a\n\n" + c.tooMuch + "id: 43\ndata: never\n\n");
    client.push(reply(200, "OK", first));
    client.push(reply(200, "OK", body("id: 44\ndata: b\n\n")));
    std::vector<std::string> told;
    Config cfg = config(1s);
    cfg.onRetry = [&](const Error& err) { told.push_back(err.text()); };

    auto [source, err] = Connect(cfg);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "a");
    auto next = source->Next();
    ASSERT_FALSE(next.err) << next.err.text();
    EXPECT_EQ(next.value.Data, "b");
    EXPECT_EQ(next.value.ID, "44");
    EXPECT_EQ(first->closes(), 1);
    EXPECT_EQ(lastEventIDs(), (std::vector<std::string>{"", "42"}));
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{1s}));
    EXPECT_EQ(told, (std::vector<std::string>{c.cut->text()}));
    // Unlike a reset by the peer, which adds no line of its own, a cut at a limit is logged with
    // its reason.
    EXPECT_EQ(log.datedLines(),
              (std::vector<std::string>{"Got Status:  200", "Reconnecting after " + c.cut->text(),
                                        "Got Status:  200"}));
}

// The line case passes its limit by the six bytes of "data: ". In the other case each line carries
// only half of the data limit and is short enough as a line; the two halves exceed it once they
// are joined by a newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCutTable,
    ::testing::Values(CutCase{"line", "data: " + std::string(kMaxLineBytes, 'x') + "\n\n",
                              &errLineTooLong()},
                      CutCase{"eventData",
                              "data: " + std::string(kMaxEventDataBytes / 2, 'x') +
                                  "\ndata: " + std::string(kMaxEventDataBytes / 2, 'x') + "\n\n",
                              &errEventTooLarge()}),
    tg::testing::CaseName{});

TEST_F(EventSourceTest, IdThatCannotBeSentLeavesTheLastSendableOneForTheReconnect)
{
    using namespace std::string_literals;
    struct Case
    {
        const char* what;
        std::string stream;           // read before the cut
        std::vector<std::string> ids; // IDs of the events returned, byte-exact
        std::string reconnectID;      // Last-Event-ID of the request after the cut
    };
    // The s suffix keeps the length of a literal, without which a string would end at the NUL. The
    // literals are split after \0 because "\02" would be read as one octal escape. A lone CR does
    // not end a line, so "id: 42\r\r\n" gives the id "42\r".
    const std::vector<Case> cases = {
        {"CR inside", "id: 41\ndata: a\n\nid: 4\r2\ndata: b\n\n", {"41", "4\r2"}, "41"},
        {"CR at the end", "id: 41\ndata: a\n\nid: 42\r\r\ndata: b\n\n", {"41", "42\r"}, "41"},
        {"NUL inside",
         "id: 41\ndata: a\n\nid: 4\0"
         "2\ndata: b\n\n"s,
         {"41", "4\0"
                "2"s},
         "41"},
        {"first id unsendable", "id: 4\r2\ndata: a\n\n", {"4\r2"}, ""},
        {"a later event without an id keeps the unsendable one",
         "id: 41\ndata: a\n\nid: 4\r2\ndata: b\n\ndata: c\n\n",
         {"41", "4\r2", "4\r2"},
         "41"},
        {"a sendable id after an unsendable one",
         "id: 4\r2\ndata: a\n\nid: 4\0"
         "3\ndata: b\n\nid: 44\ndata: c\n\n"s,
         {"4\r2",
          "4\0"
          "3"s,
          "44"},
         "44"},
        {"an empty id after an unsendable one",
         "id: 41\ndata: a\n\nid: 4\r2\ndata: b\n\nid\ndata: c\n\n",
         {"41", "4\r2", ""},
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ScriptedHttpClient local;
        FakeClock localClock;
        local.push(reply(200, "OK", body(c.stream, resetByPeer())));
        local.push(reply(200, "OK", body("data: after\n\n")));
        Config cfg = config(1s);
        cfg.Client = &local;
        cfg.sleeper = &localClock;

        LogCapture log(LogCapture::Sinks::stderrOnly, LogLevel::info);
        auto connected = Connect(cfg);
        ASSERT_FALSE(connected.err) << connected.err.text();
        auto& source = connected.value;
        for (const auto& id : c.ids)
        {
            auto e = source->Next();
            ASSERT_FALSE(e.err) << e.err.text();
            EXPECT_EQ(e.value.ID, id);
        }
        // The cut, then a reconnect that succeeds.
        auto after = source->Next();
        ASSERT_FALSE(after.err) << after.err.text();
        EXPECT_EQ(after.value.Data, "after");

        const auto requests = local.requests();
        ASSERT_EQ(requests.size(), 2U);
        ASSERT_NE(requests[1].header("Last-Event-ID"), nullptr);
        // The id to reconnect with is kept apart from the IDs events carry: after 41 and then an
        // unsendable one it stays 41. An empty id can be sent and does replace it, as the last row
        // shows.
        EXPECT_EQ(*requests[1].header("Last-Event-ID"), c.reconnectID);
        EXPECT_EQ(localClock.waits(), (std::vector<Duration>{1s}));
        // Told once, however many IDs could not be sent.
        const std::string text = log.text();
        std::size_t told = 0;
        // Counts the occurrences; starting at + 1 steps past the one just found. The row with two
        // different unsendable ids is one where a repeated notice would show.
        for (auto at = text.find("level=INFO"); at != std::string::npos;
             at = text.find("level=INFO", at + 1))
        {
            ++told;
        }
        EXPECT_EQ(told, 1U) << text;
        EXPECT_NE(text.find("event id holds CR, LF or NUL and cannot be sent as Last-Event-ID"),
                  std::string::npos)
            << text;
    }
}

TEST_F(EventSourceTest, RequestTheClientCannotBuildEndsTheAttempt)
{
    // The error is wrapped, so the source has to recognise errRequestNotBuildable() inside it, and
    // the caller still gets the wrapped text. The budget is unlimited here: the attempt ends
    // because of the kind of error, not because retries ran out.
    const Error notBuildable =
        wrapError("GET \"https://localhost/redfish/v1/SSE\": invalid value for header "
                  "\"Last-Event-ID\": holds CR, LF or NUL",
                  errRequestNotBuildable());
    LogCapture log(LogCapture::Sinks::stderrOnly);

    // On the first connection: Connect returns it after one attempt, no wait.
    client.push(transportError(notBuildable));
    client.push(reply(200, "OK", body("data: never\n\n")));
    auto first = Connect(config(1s));
    EXPECT_EQ(first.value, nullptr);
    EXPECT_TRUE(first.err == notBuildable) << first.err.text();
    EXPECT_EQ(client.requests().size(), 1U);
    EXPECT_TRUE(clock.waits().empty());

    // On a reconnect after a cut: Next returns it.
    ScriptedHttpClient local;
    local.push(reply(200, "OK", body("id: 41\ndata: a\n\n", resetByPeer())));
    local.push(transportError(notBuildable));
    local.push(reply(200, "OK", body("data: never\n\n")));
    Config cfg = config(1s);
    // Only the client is new; the clock is still the fixture's. The first part added no wait to
    // it, so the single wait below belongs to the second part.
    cfg.Client = &local;
    auto connected = Connect(cfg);
    ASSERT_FALSE(connected.err) << connected.err.text();
    EXPECT_EQ(connected.value->Next().value.Data, "a");
    auto cut = connected.value->Next();
    EXPECT_TRUE(cut.err == notBuildable) << cut.err.text();
    EXPECT_EQ(local.requests().size(), 2U);
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{1s})); // the wait after the cut only
    // No "Retrying Connection: " line: nothing is retried.
    EXPECT_EQ(log.datedLines(), (std::vector<std::string>{"Got Status:  200"}));
}

TEST_F(EventSourceTest, RetryFieldSetsLaterWaits)
{
    client.push(reply(200, "OK", body("retry: 5000\ndata: a\n\n", resetByPeer())));
    client.push(reply(503, "Service Unavailable"));
    client.push(transportError(refused()));
    // Retry 0 leaves the interval; a negative one makes waits end at once.
    client.push(reply(200, "OK", body("data: b\n\nretry: -1\ndata: c\n\n", resetByPeer())));
    client.push(reply(503, "Service Unavailable"));
    client.push(reply(200, "OK", body("")));

    auto connected = Connect(config(1s));
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Retry, 5s);
    EXPECT_EQ(source->Next().value.Data, "b");
    // A retry of 5000 ms replaces the configured 1 s. It then holds for the wait after the cut,
    // after the 503 and after the transport failure.
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{5s, 5s, 5s}));
    EXPECT_EQ(source->Next().value.Retry, -1ms);
    EXPECT_TRUE(source->Next().err == endOfStream());
    // The second cut and the 503 after it each ask for a wait of -1 ms, but the clock stands still
    // for those: 3 times 5 s is all that elapses.
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{5s, 5s, 5s, -1ms, -1ms}));
    EXPECT_EQ(clock.elapsed(), 15s);
}

TEST_F(EventSourceTest, CleanEndIsReportedAgainWithoutNewRequests)
{
    auto stream = body("data: only\n\n");
    client.push(reply(200, "OK", stream));
    auto connected = Connect(config());
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "only");
    // A clean end is final: the source remembers it and does not ask for a new stream, even with
    // unlimited retries. It leaves the body unclosed at this point.
    EXPECT_TRUE(source->Next().err == endOfStream());
    EXPECT_TRUE(source->Next().err == endOfStream());
    EXPECT_EQ(client.requests().size(), 1U);
    EXPECT_EQ(stream->closes(), 0);
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_EQ(lastEventIDs(), (std::vector<std::string>{""}));
}

TEST_F(EventSourceTest, FactoryErrorIsReturnedWithoutSending)
{
    const Error bad = makeError("invalid request path");
    Config c = config();
    c.CreateRequest = [&]() -> Result<HttpRequest> {
        // An error from the factory is passed on as it is. No retry follows, although the budget
        // is unlimited, and the empty request beside it is never sent.
        return {HttpRequest{}, bad};
    };
    auto connected = Connect(c);
    auto& source = connected.value;
    const Error& err = connected.err;
    EXPECT_EQ(source, nullptr);
    EXPECT_TRUE(err == bad);
    EXPECT_TRUE(client.requests().empty());
}

TEST_F(EventSourceTest, CloseWhileConnectingClosesTheNewReader)
{
    client.push(reply(200, "OK", body("data: a\n\n", resetByPeer())));
    auto late = body("data: never\n\n");
    client.push(reply(200, "OK", late));
    auto connected = Connect(config());
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(source->Next().value.Data, "a");

    // The hook runs inside the second send, while Next() is still in the middle of its reconnect.
    // Close() must not wait for Next() to finish, or neither would return. The reply that arrives
    // afterwards is of no more use, so the source closes its body.
    client.onSend(
        [&](std::size_t n)
        {
            if (n == 2)
            {
                EXPECT_FALSE(source->Close());
            }
        });
    EXPECT_TRUE(source->Next().err == ErrSourceClosed());
    EXPECT_EQ(late->closes(), 1);
    EXPECT_TRUE(source->Next().err == ErrSourceClosed());
    EXPECT_TRUE(source->Close() == ErrSourceClosed());
    EXPECT_EQ(client.requests().size(), 2U);
}

TEST_F(EventSourceTest, CloseFromAnotherTaskEndsAWait)
{
    client.push(reply(200, "OK", body("data: a\n\n", resetByPeer())));
    Config c = config(1h);
    c.sleeper = nullptr; // the real clock: the wait would last an hour
    auto connected = Connect(c);
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();

    const auto start = std::chrono::steady_clock::now();
    // launch::async forces a thread of its own. A deferred task would not start before get(),
    // after Close() had already been called.
    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  EXPECT_EQ(source->Next().value.Data, "a");
                                  return source->Next().err; // read error, then the hour-long wait
                              });
    // The pause gives the task time to take the event and enter the wait; the real clock gives no
    // signal for that.
    std::this_thread::sleep_for(50ms);
    source->Close();
    EXPECT_TRUE(pending.get() == ErrSourceClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(client.requests().size(), 1U);
}

TEST_F(EventSourceTest, CloseFromAnotherTaskEndsABlockedRead)
{
    auto blocking = std::make_shared<BlockingBody>("data: a\n\n");
    client.push(reply(200, "OK", blocking));
    auto connected = Connect(config());
    auto& source = connected.value;
    const Error& err = connected.err;
    ASSERT_FALSE(err) << err.text();

    auto pending = std::async(std::launch::async,
                              [&]
                              {
                                  EXPECT_EQ(source->Next().value.Data, "a");
                                  return source->Next().err;
                              });
    // Returns once the reader is stuck in the body, so Close() below meets a blocked read and no
    // pause is needed.
    blocking->waitBlocked();
    EXPECT_FALSE(source->Close()); // the body's close error: none
    // The read ends because the body was closed, yet this counts neither as a stream error nor as
    // a reason to reconnect: one request, no wait.
    EXPECT_TRUE(pending.get() == ErrSourceClosed());
    EXPECT_TRUE(source->Close() == ErrSourceClosed());
    EXPECT_TRUE(source->Next().err == ErrSourceClosed());
    EXPECT_EQ(client.requests().size(), 1U);
    EXPECT_TRUE(clock.waits().empty());
}

} // namespace
} // namespace tg::sse
