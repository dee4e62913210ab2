// The simulation's scheduler: fibers on one thread, one at a time, in
// virtual time.
#include "scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tg::sim
{
namespace
{

using namespace std::chrono_literals;

// A world with no events of its own: a run ends once no fiber can ever wake.
class QuietWorld final : public WorldEvents
{
  public:
    // Leaves the fibers' own deadlines as the only times the clock can move to, which the exact
    // times expected below rely on.
    TimePoint nextEventAt() override
    {
        return kNever;
    }
    void runDue(TimePoint) override {}
    bool finished() override
    {
        return false;
    }
};

// Virtual time elapsed, given that the scheduler's clock starts at the zero time point.
Duration since(Scheduler& s)
{
    return s.now() - TimePoint{};
}

TEST(SimScheduler, AStartedFiberRunsToItsFirstParkBeforeTheNextPick)
{
    QuietWorld world;
    Scheduler scheduler(world, 1);
    std::vector<std::string> order;
    scheduler.runUntilFinished(
        [&]
        {
            // Starting a worker doesn't switch to it: main keeps running until it parks in its own
            // sleep, and only then does the worker begin.
            Worker worker = scheduler.startWorker(
                [&]
                {
                    order.push_back("worker starts");
                    scheduler.sleepFor(5s);
                    order.push_back("worker at " + std::to_string(since(scheduler) / 1s));
                });
            order.push_back("main goes on");
            // No virtual time passes while fibers run, so both sleeps count from 0s and end at 5s
            // and 10s, not at 5s and 15s.
            scheduler.sleepFor(10s);
            order.push_back("main at " + std::to_string(since(scheduler) / 1s));
            worker.join();
        });
    scheduler.releaseAndDrain();
    EXPECT_EQ(order, (std::vector<std::string>{"main goes on", "worker starts", "worker at 5",
                                               "main at 10"}));
    EXPECT_EQ(since(scheduler), 10s);
}

TEST(SimScheduler, AWaitEndsAtTheGiveOrAtItsDeadlineInVirtualTime)
{
    QuietWorld world;
    Scheduler scheduler(world, 1);
    Signal early;
    Signal never;
    bool earlyGiven = false;
    // Starts as the opposite of the expected result, so the check can't pass unless the second
    // wait has returned.
    bool neverGiven = true;
    Duration earlyAt{};
    scheduler.runUntilFinished(
        [&]
        {
            Worker giver = scheduler.startWorker(
                [&]
                {
                    scheduler.sleepFor(12s);
                    early.give();
                });
            earlyGiven = scheduler.waitFor(early, 60s);
            earlyAt = since(scheduler);
            // The deadline counts from the end of the first wait: 12s + 30s = 42s. The unused rest
            // of the 60s must not move the clock.
            neverGiven = scheduler.waitFor(never, 30s);
        });
    scheduler.releaseAndDrain();
    EXPECT_TRUE(earlyGiven);
    EXPECT_EQ(earlyAt, 12s);
    EXPECT_FALSE(neverGiven);
    EXPECT_EQ(since(scheduler), 42s);
}

TEST(SimScheduler, TheDrainRunsFibersThatWaitForTheStopAndForEachOther)
{
    QuietWorld world;
    Scheduler scheduler(world, 1);
    Signal stop;
    bool relayed = false;
    bool mainReturned = false;
    scheduler.runUntilFinished(
        [&]
        {
            Worker relay = scheduler.startWorker(
                [&]
                {
                    scheduler.wait(stop); // given only after the run
                    relayed = true;
                });
            // Main and relay wait on the same signal, and one give has to end both waits.
            scheduler.wait(stop);
            // Main may wake before the relay has finished, so the drain has to keep switching
            // between fibers until this join is met.
            relay.join();
            mainReturned = true;
        });
    // Both wait with no deadline: the run is over, and neither has returned.
    EXPECT_FALSE(relayed);
    // Must come before the drain, since neither fiber can go on without it.
    stop.give();
    scheduler.releaseAndDrain();
    EXPECT_TRUE(relayed);
    EXPECT_TRUE(mainReturned);
}

TEST(SimScheduler, WhatAFiberThrowsComesBackFromTheDrain)
{
    QuietWorld world;
    Scheduler scheduler(world, 1);
    scheduler.runUntilFinished(
        [&]
        {
            // Parks once, so the throw comes from a resumed fiber and not from its first stretch.
            scheduler.sleepFor(1s);
            throw std::runtime_error("from the fiber");
        });
    // The run above is called unguarded, so it has to return normally and keep the exception for
    // the drain to rethrow.
    EXPECT_THROW(scheduler.releaseAndDrain(), std::runtime_error);
}

} // namespace
} // namespace tg::sim
