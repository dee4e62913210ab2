// The event queue: first in, first out; writes that wait while it is full
// or never wait; reads bounded on the clock.

#include "protection/event_queue.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tg
{
namespace
{

using testing::FakeClock;
using namespace std::chrono_literals;

TEST(EventQueue, FifoAndBlocksWriterWhenFull)
{
    // The default queue holds four texts. With less room the loop below would block this thread
    // for good, as nobody else reads.
    EventQueue q;
    for (int i = 0; i < 4; ++i)
    {
        q.push(std::to_string(i));
    }
    std::atomic<bool> fifthPushed{false};
    std::thread writer(
        [&]
        {
            q.push("4");
            fifthPushed = true;
        });
    // The writer cannot finish until a text is taken.
    std::this_thread::yield();
    // This holds whether or not the writer has run yet, because a fifth text cannot enter before
    // the pop below.
    EXPECT_EQ(q.size(), 4U);
    EXPECT_EQ(q.pop(), "0");
    writer.join();
    EXPECT_TRUE(fifthPushed);
    // The blocked "4" comes out last, so a writer that had to wait does not overtake texts queued
    // before it.
    for (int i = 1; i <= 4; ++i)
    {
        EXPECT_EQ(q.pop(), std::to_string(i));
    }
    std::string s;
    EXPECT_FALSE(q.tryPop(s));
}

TEST(EventQueue, TryPushRefusesAFullQueueWithoutWaiting)
{
    EventQueue queue(2);
    EXPECT_TRUE(queue.tryPush("a"));
    EXPECT_TRUE(queue.tryPush("b"));
    EXPECT_FALSE(queue.tryPush("c"));
    EXPECT_EQ(queue.size(), 2U);
    EXPECT_EQ(queue.pop(), "a");
    EXPECT_TRUE(queue.tryPush("d"));
    // "b" is followed by "d": the refused "c" was dropped, not kept for later.
    EXPECT_EQ(queue.pop(), "b");
    EXPECT_EQ(queue.pop(), "d");
}

TEST(EventQueue, PopForWaitsOnTheClockOnlyWhenEmpty)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> queuedBefore;
        std::optional<std::string> pushedDuringWait;
        std::optional<std::string> taken;
        // The waits asked of the clock, in order; an empty list means popFor returned without
        // waiting.
        std::vector<Duration> waits;
    };
    const Case cases[] = {
        {"a waiting text is taken at once", "early", std::nullopt, "early", {}},
        {"nothing comes: the whole wait, then nothing",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {30s}},
        {"a text pushed during the wait is taken", std::nullopt, "late", "late", {30s}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        EventQueue queue;
        if (c.queuedBefore)
        {
            queue.push(*c.queuedBefore);
        }
        // The push comes from inside the wait, so the late text arrives after popFor found the
        // queue empty, with no second thread to time.
        clock.onWait(
            [&](Duration)
            {
                if (c.pushedDuringWait)
                {
                    queue.push(*c.pushedDuringWait);
                }
            });
        EXPECT_EQ(queue.popFor(clock, 30s), c.taken);
        // The fake clock lists the length asked for, so the row with a late text also shows the
        // full 30 s.
        EXPECT_EQ(clock.waits(), c.waits);
        EXPECT_EQ(queue.size(), 0U);
    }
}

TEST(EventQueue, APushEndsAPopForWaitOnTheRealClock)
{
    EventQueue queue;
    std::thread writer(
        [&]
        {
            std::this_thread::sleep_for(20ms);
            queue.push("now");
        });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.popFor(realClock(), 10s), std::optional<std::string>("now"));
    // Well under the 10 s limit, so the push must have ended the wait; the margin above 20 ms
    // allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    writer.join();
}

TEST(EventQueue, StopReleasesAWaitingWriterAndKeepsWhatIsQueued)
{
    EventQueue queue(1);
    queue.push("kept");
    std::atomic<bool> returned{false};
    std::thread writer(
        [&]
        {
            queue.push("waits");
            returned = true;
        });
    // Gives the writer time to reach its push. If it is slower than that, the check below still
    // passes.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load()) << "the queue is full";
    queue.stop();
    writer.join();
    queue.push("after the stop"); // returns at once
    // Neither "waits" nor "after the stop" was stored: once stopped, push returns without adding
    // its text.
    EXPECT_EQ(queue.size(), 1U);
    EXPECT_EQ(queue.pop(), "kept");
}

TEST(EventQueue, TheCallerCanEndAPopForWaitThroughItsSignal)
{
    EventQueue queue;
    Signal wake;
    std::thread waker(
        [&]
        {
            std::this_thread::sleep_for(20ms);
            wake.give();
        });
    const auto before = std::chrono::steady_clock::now();
    // An early wake gives nullopt just as a timeout does, so only the elapsed time below tells
    // them apart.
    EXPECT_EQ(queue.popFor(realClock(), 10s, wake), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    waker.join();
}

} // namespace
} // namespace tg
