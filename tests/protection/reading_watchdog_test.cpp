// The reading watchdog on a plain queue in virtual time: when the fallback
// rounds come, what restarts the silence, and that its writes never wait.

#include "protection/event_queue.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/subscription.hpp"
#include "sensor_paths.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tg
{
namespace
{

using testing::FakeClock;
using testing::LogCapture;
using namespace std::chrono_literals;

const std::string kStartLine = "no CPU sensor event for 60 secs";
const std::string kResumeLine = "CPU sensor events flow again";

// A short name for a text: CPU1, CPU2, or the text itself.
std::string shortName(const std::string& text)
{
    if (text == kCpu1)
    {
        return "CPU1";
    }
    if (text == kCpu2)
    {
        return "CPU2";
    }
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++n;
    }
    return n;
}

class ReadingWatchdogTest : public ::testing::Test
{
  protected:
    // Runs hook on every wait of clock. Past two virtual hours the queue is
    // handed "gave up", so that a watchdog that queues nothing fails the
    // test instead of keeping it waiting for ever.
    static void onWaits(FakeClock& clock, EventQueue& queue,
                        std::function<void(Duration)> hook = {})
    {
        clock.onWait(
            [&queue, hook = std::move(hook)](Duration at)
            {
                if (hook)
                {
                    hook(at);
                }
                if (at > std::chrono::hours(2))
                {
                    queue.tryPush("gave up");
                }
            });
    }

    // The next text as "NAME@SECONDS", the virtual time when it was taken.
    // Like the loop, the test asks for every CPU path it takes at once.
    static std::string take(ReadingWatchdog& watchdog, FakeClock& clock)
    {
        const std::string text = watchdog.next().value_or("(stopped)");
        watchdog.noteAsked(text);
        return shortName(text) + "@" +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count());
    }

    static std::vector<std::string> takeN(ReadingWatchdog& watchdog, FakeClock& clock,
                                          std::size_t n)
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i)
        {
            out.push_back(take(watchdog, clock));
        }
        return out;
    }
};

TEST_F(ReadingWatchdogTest, RoundsFollowTheSilenceOfTheWatchedPaths)
{
    struct Case
    {
        const char* name;
        long long cpuCount;
        std::vector<std::string> listenerPushesAt90; // through the watchdog
        std::vector<std::string> taken;
    };
    const std::string refusedText = "bad response from event source: 404 Not Found";
    // A transport error quotes the subscription address, which names the sensors.
    const std::string quotingText =
        "GET \"https://localhost" + buildSubscriptionPath(2) + "\": connect: refused";
    const Case cases[] = {
        {"one CPU: 60 s of silence, then every 30 s", 1, {}, {"CPU1@60", "CPU1@90", "CPU1@120"}},
        {"two CPUs: both paths each round, in order",
         2,
         {},
         {"CPU1@60", "CPU2@60", "CPU1@90", "CPU2@90"}},
        {"a watched path from the stream restarts the 60 s",
         1,
         {kCpu1},
         {"CPU1@60", "CPU1@90", "CPU1@150", "CPU1@180"}},
        {"other texts do not, even one that quotes the sensor paths",
         1,
         {refusedText, quotingText},
         {"CPU1@60", refusedText + "@90", "CPU1@90", quotingText + "@90", "CPU1@120"}},
        {"a CPU path that is not watched does not either",
         1,
         {kCpu2},
         {"CPU1@60", "CPU2@90", "CPU1@90", "CPU1@120"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        EventQueue queue;
        ReadingWatchdog watchdog(queue, watchedCpuPaths(c.cpuCount), clock);
        bool pushed = false;
        onWaits(clock, queue,
                [&](Duration at)
                {
                    if (at == 90s && !pushed)
                    {
                        pushed = true;
                        for (const auto& t : c.listenerPushesAt90)
                        {
                            watchdog.push(t);
                        }
                    }
                });
        watchdog.enterEventLoop();
        EXPECT_EQ(takeN(watchdog, clock, c.taken.size()), c.taken);
        EXPECT_LE(queue.size(), kEventQueueCapacity);
    }
}

TEST_F(ReadingWatchdogTest, ARoundThatFindsTheQueueFullGoesAheadOfIt)
{
    FakeClock clock;
    EventQueue queue;
    ReadingWatchdog watchdog(queue, watchedCpuPaths(2), clock);
    // Just as the first round falls due the listener fills the queue.
    onWaits(clock, queue,
            [&](Duration at)
            {
                if (at == 60s)
                {
                    for (const char* t : {"/x0", "/x1", "/x2", "/x3"})
                    {
                        watchdog.push(t);
                    }
                }
            });
    watchdog.enterEventLoop();
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i)
    {
        got.push_back(take(watchdog, clock));
        EXPECT_LE(queue.size(), kEventQueueCapacity);
    }
    // Nothing waited (the loop is the queue's only reader), nothing was lost,
    // and the due reads did not wait behind the listener's backlog.
    EXPECT_EQ(got, (std::vector<std::string>{"/x0@60", "CPU1@60", "CPU2@60", "/x1@60", "/x2@60",
                                             "/x3@60"}));
    EXPECT_EQ(take(watchdog, clock), "CPU1@90");
}

// CPU 2's path keeps coming from the stream, so it is never silent, but its
// text waits in the queue behind others while the loop is busy (each text
// taken here costs a 10 s read that runs out its deadline). A CPU not asked
// for 60 s is owed a read ahead of the queue all the same.
TEST_F(ReadingWatchdogTest, ACpuWhosePathWaitsInTheQueueIsReadAheadOfIt)
{
    FakeClock clock;
    EventQueue queue;
    ReadingWatchdog watchdog(queue, watchedCpuPaths(2), clock);
    onWaits(clock, queue);
    watchdog.enterEventLoop();
    watchdog.push(kCpu2);
    EXPECT_EQ(take(watchdog, clock), "CPU2@0");
    clock.sleepFor(5s);
    for (const char* t : {"/x0", "/x1", "/x2"})
    {
        watchdog.push(t);
    }
    clock.sleepFor(45s);
    watchdog.push(kCpu2); // CPU 2 is not silent: its fallback reads do not start
    clock.sleepFor(10s);
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i)
    {
        got.push_back(take(watchdog, clock));
        EXPECT_FALSE(watchdog.fallbackReadsFor(kCpu2)) << got.back();
        clock.sleepFor(10s);
    }
    // Before, CPU 2 waited for its queued text and was asked at 0 s, then
    // at 110 s (its own silence since the path came at 50 s).
    EXPECT_EQ(got,
              (std::vector<std::string>{"CPU1@60", "CPU2@70", "/x0@80", "CPU1@90", "/x1@100"}));
}

// Both CPUs silent, and every read runs 20 s (a refusal, a token call that
// runs out its deadline): each round's reads fall due again while the other
// CPU's are still owed. The CPU asked for longest ago goes first, so the
// first watched CPU cannot keep the second waiting.
TEST_F(ReadingWatchdogTest, OwedReadsTakeTurnsWhenReadsAreSlow)
{
    FakeClock clock;
    EventQueue queue;
    ReadingWatchdog watchdog(queue, watchedCpuPaths(2), clock);
    onWaits(clock, queue);
    watchdog.enterEventLoop();
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i)
    {
        got.push_back(take(watchdog, clock));
        clock.sleepFor(20s);
    }
    // Before, CPU 1 went first at 120 s, and CPU 2 waited from 80 s to 140 s.
    EXPECT_EQ(got, (std::vector<std::string>{"CPU1@60", "CPU2@80", "CPU1@100", "CPU2@120",
                                             "CPU1@140", "CPU2@160"}));
}

TEST_F(ReadingWatchdogTest, TimeAwayFromTheQueue)
{
    struct Case
    {
        const char* name;
        bool leavesTheEventLoop; // else busy inside it (a dwell, a slow read)
        std::vector<std::string> taken;
    };
    const Case cases[] = {
        {"busy in the event loop: missed rounds are skipped, the grid kept",
         false,
         {"CPU1@160", "CPU1@180"}},
        {"out of the event loop: nothing queued, then read at once on return, on the grid",
         true,
         {"CPU1@360", "CPU1@390"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        EventQueue queue;
        ReadingWatchdog watchdog(queue, watchedCpuPaths(1), clock);
        onWaits(clock, queue);
        watchdog.enterEventLoop();
        EXPECT_EQ(take(watchdog, clock), "CPU1@60");
        if (c.leavesTheEventLoop)
        {
            watchdog.leaveEventLoop();
            EXPECT_FALSE(watchdog.state().inEventLoop);
            clock.sleepFor(300s);
            EXPECT_EQ(queue.size(), 0U);
            watchdog.enterEventLoop();
        }
        else
        {
            clock.sleepFor(100s);
        }
        EXPECT_EQ(takeN(watchdog, clock, c.taken.size()), c.taken);
        EXPECT_EQ(queue.size(), 0U);
    }
}

TEST_F(ReadingWatchdogTest, StateAndLogLinesFollowTheFallback)
{
    LogCapture log(LogCapture::Sinks::stderrOnly, LogLevel::info);
    FakeClock clock;
    EventQueue queue;
    ReadingWatchdog watchdog(queue, watchedCpuPaths(1), clock);
    onWaits(clock, queue,
            [&](Duration at)
            {
                if (at == 120s)
                {
                    watchdog.push(kCpu1);
                }
            });
    EXPECT_FALSE(watchdog.state().inEventLoop);
    watchdog.enterEventLoop();
    auto s = watchdog.state();
    EXPECT_TRUE(s.inEventLoop);
    EXPECT_FALSE(s.fallbackReads);
    EXPECT_FALSE(s.lastStreamPath);

    EXPECT_EQ(takeN(watchdog, clock, 2), (std::vector<std::string>{"CPU1@60", "CPU1@90"}));
    EXPECT_TRUE(watchdog.state().fallbackReads);
    EXPECT_EQ(occurrences(log.text(), kStartLine), 1U) << "written once, not every round";
    EXPECT_EQ(occurrences(log.text(), kResumeLine), 0U);

    EXPECT_EQ(take(watchdog, clock), "CPU1@120"); // from the stream
    s = watchdog.state();
    EXPECT_FALSE(s.fallbackReads);
    ASSERT_TRUE(s.lastStreamPath);
    EXPECT_EQ(*s.lastStreamPath - TimePoint{}, Duration(120s));
    EXPECT_EQ(occurrences(log.text(), kResumeLine), 1U);

    EXPECT_EQ(take(watchdog, clock), "CPU1@180");
    EXPECT_TRUE(watchdog.state().fallbackReads);
    EXPECT_EQ(occurrences(log.text(), kStartLine), 2U);
    EXPECT_NE(log.text().find("level=INFO"), std::string::npos);
}

// A listener thread writing while the loop takes texts and the rounds fall
// due whenever the queue runs empty: the listener's texts all arrive, in
// order, and its writes finish.
TEST_F(ReadingWatchdogTest, AListenerWritingMeanwhileIsNeverHeldUp)
{
    FakeClock clock;
    EventQueue queue;
    ReadingWatchdog watchdog(queue, watchedCpuPaths(2), clock);
    constexpr int kTexts = 400;
    std::atomic<bool> writerDone{false};
    watchdog.enterEventLoop();
    std::thread writer(
        [&]
        {
            for (int i = 0; i < kTexts; ++i)
            {
                // Now and then a watched path, which restarts the silence.
                watchdog.push(i % 50 == 0 ? kCpu1 : "/e" + std::to_string(i));
            }
            writerDone = true;
        });
    std::vector<std::string> writerTexts;
    std::size_t cpuPaths = 0;
    while (writerTexts.size() < kTexts - kTexts / 50)
    {
        const std::string text = watchdog.next().value_or("(stopped)");
        EXPECT_LE(queue.size(), kEventQueueCapacity);
        if (text == kCpu1 || text == kCpu2)
        {
            watchdog.noteAsked(text); // as the loop does when it reads it
            ++cpuPaths;
        }
        else
        {
            writerTexts.push_back(text);
        }
    }
    writer.join();
    EXPECT_TRUE(writerDone.load());
    std::vector<std::string> expected;
    for (int i = 0; i < kTexts; ++i)
    {
        if (i % 50 != 0)
        {
            expected.push_back("/e" + std::to_string(i));
        }
    }
    EXPECT_EQ(writerTexts, expected);
    // Whatever is left are watched paths, of the listener or of a round.
    std::string rest;
    while (queue.tryPop(rest))
    {
        EXPECT_TRUE(rest == kCpu1 || rest == kCpu2) << rest;
        ++cpuPaths;
    }
    EXPECT_GE(cpuPaths, static_cast<std::size_t>(kTexts / 50));
}

} // namespace
} // namespace tg
