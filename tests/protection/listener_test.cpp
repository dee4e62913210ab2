// The sensor event listener against the fake controller over real TLS on a
// real Unix socket.

#include "fakebmc/fake_controller.hpp"
#include "protection/event_queue.hpp"
#include "protection/listener.hpp"
#include "protection/subscription.hpp"
#include "protection/supervisor.hpp"
#include "sensor_paths.hpp"
#include "status/plugin_status.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tg
{
namespace
{

using namespace std::chrono_literals;
using fakebmc::Reply;
using fakebmc::Stream;
using testing::FakeClock;

// Builds one event as stream text. An empty id leaves out the id line, and the closing blank line
// completes the event. The path is inserted unescaped, so it must be valid inside a JSON string.
std::string eventFor(const std::string& path, const std::string& id = {})
{
    std::string out = id.empty() ? "" : "id: " + id + "\n";
    return out + R"(data: {"Events":[{"OriginOfCondition":{"@odata.id":")" + path + "\"}}]}\n\n";
}

// Hands out "t0" from the cache and "t1", "t2", ... on each refresh.
class Tokens
{
  public:
    // The returned function keeps a pointer to this object, so the Tokens must outlive any
    // listener that uses it. The lock is needed because the listener calls it on its own thread
    // while the test reads calls().
    TokenProvider provider()
    {
        return [this](bool refresh)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(refresh);
            if (refresh)
            {
                // The count goes up before it is used, so the first refresh gives "t1"; calls
                // without refresh then keep returning that token.
                current_ = "t" + std::to_string(++refreshes_);
            }
            return current_;
        };
    }
    std::vector<bool> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::vector<bool> calls_;
    std::string current_ = "t0";
    int refreshes_ = 0;
};

// Runs ListenRTQE on its own thread against the fake controller. The test scripts the replies
// first, then starts the listener and watches the queue, the plugin status and the recorded
// requests.
class ListenerTest : public testing::ControllerFixture
{
  protected:
    ListenerTest() : ControllerFixture("tg-listener") {}

    void SetUp() override
    {
        // A fatal failure in the base SetUp only returns from that function; the macro makes this
        // one return as well.
        ASSERT_NO_FATAL_FAILURE(ControllerFixture::SetUp());
        // A known text lets a test tell a status left alone from one that was overwritten.
        pluginStatus().set("earlier status");
    }

    void TearDown() override
    {
        // The listener thread uses the fixture's client, so it must be joined before the base
        // class tears down.
        stopListener();
        ControllerFixture::TearDown();
    }

    void startListener()
    {
        ListenerOptions options;
        options.clock = &clock;
        options.stop = &stop;
        // The options are copied into the thread, but they point at the fixture's clock and stop,
        // which have to live until the join. The ended flag is set only after ListenRTQE has
        // returned.
        thread_ = std::thread(
            [this, options]
            {
                ListenRTQE(*client, tokenProvider_, queue, uri, options);
                ended = true;
            });
    }

    // Stops the listener, making room in the queue if it waits on a write.
    void stopListener()
    {
        if (!thread_.joinable())
        {
            return;
        }
        // The stop comes before the draining, and the loop goes on until the thread reports its
        // end, so a write that blocks late is released too. Texts taken here are lost; a test must
        // drain the queue first if it wants them.
        stop.stop();
        std::string ignored;
        while (!ended.load())
        {
            queue.tryPop(ignored);
            std::this_thread::sleep_for(1ms);
        }
        thread_.join();
    }

    bool waitEnded()
    {
        // Polls up to 5000 times with 1 ms sleeps, so a listener that never ends fails the test
        // after some seconds instead of hanging it.
        for (int i = 0; i < 5000 && !ended.load(); ++i)
        {
            std::this_thread::sleep_for(1ms);
        }
        return ended.load();
    }

    bool waitQueueSize(std::size_t n)
    {
        for (int i = 0; i < 5000 && queue.size() < n; ++i)
        {
            std::this_thread::sleep_for(1ms);
        }
        // More than n texts also count as success; the tests compare the drained list to catch
        // extra ones.
        return queue.size() >= n;
    }

    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        std::string text;
        while (queue.tryPop(text))
        {
            out.push_back(text);
        }
        return out;
    }

    // Replies for the uri are served in the order they were queued, so the order of these calls,
    // and of direct queueReply calls, is the script. The test shares the stream with the reply and
    // writes to it while the connection is open.
    std::shared_ptr<Stream> queueStream()
    {
        auto s = std::make_shared<Stream>();
        bmc->queueReply(uri, Reply::eventStream(s));
        return s;
    }

    Tokens tokens;
    // Initialized from tokens, which must therefore stay declared above it.
    TokenProvider tokenProvider_ = tokens.provider();
    const std::string uri = buildSubscriptionPath(2);
    FakeClock clock;
    EventQueue queue{100};
    ListenerStop stop;
    std::atomic<bool> ended{false};
    std::thread thread_;
};

TEST_F(ListenerTest, QueuesOnlyTheFirstRecordOfWellShapedEvents)
{
    auto s = queueStream();
    startListener();
    ASSERT_TRUE(s->waitStarted());
    s->write(R"(data: {"Events":[{"OriginOfCondition":{"@odata.id":"/first"}},)"
             R"({"OriginOfCondition":{"@odata.id":"/second"}}]})"
             "\n\n");
    // This event and the next three must leave nothing in the queue: an empty list, text that is
    // not JSON, null, and a number as id.
    s->write("data: {\"Events\":[]}\n\n");
    s->write("data: not json\n\n");
    s->write("data: null\n\n");
    s->write(R"(data: {"Events":[{"OriginOfCondition":{"@odata.id":5}}]})"
             "\n\n");
    // Written last as a marker: events are handled in order, so once this path is queued, the bad
    // ones before it have been dealt with.
    s->write(eventFor(kCpu1, "9"));
    ASSERT_TRUE(waitQueueSize(2));
    EXPECT_EQ(drain(), (std::vector<std::string>{"/first", kCpu1}));
    EXPECT_FALSE(ended.load()) << "bad data does not end the listener";

    const auto requests = bmc->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, uri);
    EXPECT_EQ(requests[0].headerValues("Authorization"), std::vector<std::string>{"Bearer t0"});
    EXPECT_EQ(requests[0].headerValues("Accept"), std::vector<std::string>{"*/*"});
    // One empty value, not an empty list: the header is sent even when no id is known yet.
    EXPECT_EQ(requests[0].headerValues("Last-Event-ID"), std::vector<std::string>{""});
    EXPECT_EQ(tokens.calls(), std::vector<bool>{false});
}

TEST_F(ListenerTest, FirstRefusalAs401IsRetriedOnceWithAFreshToken)
{
    bmc->queueReply(uri, Reply::plain(401));
    auto s = queueStream();
    startListener();
    ASSERT_TRUE(s->waitStarted());
    s->write(eventFor(kCpu1));
    ASSERT_TRUE(waitQueueSize(1));
    EXPECT_EQ(drain(), std::vector<std::string>{kCpu1});

    const auto requests = bmc->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].headerValues("Authorization"), std::vector<std::string>{"Bearer t0"});
    EXPECT_EQ(requests[1].headerValues("Authorization"), std::vector<std::string>{"Bearer t1"});
    EXPECT_EQ(tokens.calls(), (std::vector<bool>{false, true}));
    // A 401 that the retry overcomes leaves no trace in the plugin status.
    EXPECT_EQ(pluginStatus().get(), "earlier status");
}

TEST_F(ListenerTest, FinalFailuresEndTheListener)
{
    struct Case
    {
        const char* name;
        std::vector<Reply> replies;
        std::string queued;
        std::string status;
        std::vector<bool> tokenCalls;
    };
    // Each row ends with one queued text. Only the second 401 in a row also changes the status;
    // the last row has a single token call, so a 401 with another reason phrase gets no retry.
    const Case cases[] = {
        {"404 first: status unchanged",
         {Reply::plain(404)},
         "bad response from event source: 404 Not Found",
         "earlier status",
         {false}},
        {"401 twice",
         {Reply::plain(401), Reply::plain(401)},
         "bad response from event source: 401 Unauthorized",
         "SSE request failed, error bad response from event source: 401 Unauthorized",
         {false, true}},
        {"401 with its own reason phrase counts only with Unauthorized",
         {Reply::plain(401, "Go Away")},
         "bad response from event source: 401 Go Away",
         "earlier status",
         {false}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Drops what an earlier row may have left, so that each row starts with its own replies.
        bmc->clearRoutes();
        for (const auto& r : c.replies)
        {
            bmc->queueReply(uri, r);
        }
        // Fresh per row, so the recorded calls begin with the first request of this row.
        Tokens local;
        pluginStatus().set("earlier status");
        EventQueue q(100);
        ListenerOptions options;
        options.clock = &clock;
        // Runs on the test's thread with no stop set, so the row completes only if the listener
        // ends by itself. The text is queued before the return, which is why tryPop is enough
        // below.
        ListenRTQE(*client, local.provider(), q, uri, options);
        std::string text;
        ASSERT_TRUE(q.tryPop(text));
        EXPECT_EQ(text, c.queued);
        EXPECT_EQ(q.size(), 0U);
        EXPECT_EQ(pluginStatus().get(), c.status);
        EXPECT_EQ(local.calls(), c.tokenCalls);
    }
}

TEST_F(ListenerTest, CleanEndReconnectsWithAFreshTokenAndNoLastId)
{
    auto first = queueStream();
    auto second = queueStream();
    startListener();
    ASSERT_TRUE(first->waitStarted());
    first->write(eventFor("/one", "42"));
    // A clean end, unlike the drop() in the next test: the listener itself opens the new stream,
    // asks for a fresh token and forgets id 42.
    first->end();
    ASSERT_TRUE(second->waitStarted());
    second->write(eventFor("/two"));
    ASSERT_TRUE(waitQueueSize(2));
    EXPECT_EQ(drain(), (std::vector<std::string>{"/one", "/two"}));

    const auto requests = bmc->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1].headerValues("Authorization"), std::vector<std::string>{"Bearer t1"});
    EXPECT_EQ(requests[1].headerValues("Last-Event-ID"), std::vector<std::string>{""});
    EXPECT_EQ(tokens.calls(), (std::vector<bool>{false, true}));
}

TEST_F(ListenerTest, ReconnectAfterReadErrorRefusedAs401EndsWithTheStatus)
{
    auto first = queueStream();
    bmc->queueReply(uri, Reply::plain(401));
    startListener();
    ASSERT_TRUE(first->waitStarted());
    first->write(eventFor("/one", "7"));
    // The event must be through before the connection breaks, or id 7 might not be known to the
    // reconnect.
    ASSERT_TRUE(waitQueueSize(1));
    first->drop();
    ASSERT_TRUE(waitEnded());
    // The refusal text follows the event in the same queue, so a reader sees it in order, after
    // all earlier paths.
    EXPECT_EQ(drain(), (std::vector<std::string>{
                           "/one", "bad response from event source: 401 Unauthorized"}));
    EXPECT_EQ(pluginStatus().get(),
              "SSE request failed, error bad response from event source: 401 Unauthorized");

    const auto requests = bmc->requests();
    ASSERT_EQ(requests.size(), 2U);
    // The source reconnected by itself, with the same token and the last id.
    EXPECT_EQ(requests[1].headerValues("Authorization"), std::vector<std::string>{"Bearer t0"});
    EXPECT_EQ(requests[1].headerValues("Last-Event-ID"), std::vector<std::string>{"7"});
    EXPECT_EQ(tokens.calls(), std::vector<bool>{false});
    // The reconnection waited the listener's one-second retry interval.
    EXPECT_EQ(clock.waits(), std::vector<Duration>{1s});
}

TEST_F(ListenerTest, AFullQueueBlocksTheListener)
{
    EventQueue small; // room for 4
    auto s = queueStream();
    std::atomic<bool> done{false};
    ListenerOptions options;
    options.clock = &clock;
    options.stop = &stop;
    std::thread t(
        [&]
        {
            ListenRTQE(*client, tokenProvider_, small, uri, options);
            done = true;
        });
    ASSERT_TRUE(s->waitStarted());
    for (int i = 0; i < 6; ++i)
    {
        s->write(eventFor("/e" + std::to_string(i)));
    }
    for (int i = 0; i < 5000 && small.size() < 4; ++i)
    {
        std::this_thread::sleep_for(1ms);
    }
    // Time for a fifth text to slip in if the write did not block.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(small.size(), 4U) << "the listener waits on the fifth write";
    std::vector<std::string> got;
    // The first pops free the blocked writer, and pop waits for the rest, so all six paths arrive
    // in order with none lost.
    for (int i = 0; i < 6; ++i)
    {
        got.push_back(small.pop());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"/e0", "/e1", "/e2", "/e3", "/e4", "/e5"}));
    stop.stop();
    t.join();
    EXPECT_TRUE(done.load());
}

TEST_F(ListenerTest, SupervisorRestartsAnEndedListener)
{
    bmc->queueReply(uri, Reply::plain(404));
    auto s = queueStream();
    // The callback uses the stop handed to it, not the fixture's, so that supervisor.stop()
    // reaches the running listener. The clock is shared with the supervisor, so its back-off is
    // listed in clock.waits() as well.
    ListenerSupervisor supervisor(
        [this](ListenerStop& st)
        {
            ListenerOptions options;
            options.clock = &clock;
            options.stop = &st;
            return ListenRTQE(*client, tokenProvider_, queue, uri, options);
        },
        clock);
    supervisor.start();
    ASSERT_TRUE(s->waitStarted());
    s->write(eventFor("/after-restart"));
    // Two texts: the refusal that ended the first run and the event from the second.
    ASSERT_TRUE(waitQueueSize(2));
    supervisor.stop();
    EXPECT_EQ(drain(), (std::vector<std::string>{"bad response from event source: 404 Not Found",
                                                 "/after-restart"}));
    EXPECT_EQ(pluginStatus().get(), "earlier status");
    EXPECT_EQ(bmc->requestCount(), 2U);
    // The list holds only the 30 s, so the restarted listener opened its first stream without a
    // pacing wait of its own.
    EXPECT_EQ(clock.waits(), std::vector<Duration>{30s}) << "one back-off before the restart";
}

} // namespace
} // namespace tg
