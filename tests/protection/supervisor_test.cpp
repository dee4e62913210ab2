/*
 * Checks how the supervisor restarts a listener that ends, and that stopping it cuts a back-off
 * short. The scripted listener notes the start time of each run, ends at once while its script
 * lasts, then blocks until stopped. Listener and supervisor share one fake clock, so start times
 * and waits can be compared exactly. The last test uses the real clock to show that a stop does
 * not sit out the wait.
 */
#include "protection/supervisor.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tg
{
namespace
{

using testing::FakeClock;
using namespace std::chrono_literals;

// A listener that ends at once, reporting whether it received an event, as
// scripted; past the script it runs until stopped.
class ScriptedListener
{
  public:
    ScriptedListener(std::vector<bool> receivedEvent, Clock& clock) :
        script_(std::move(receivedEvent)), clock_(clock)
    {
    }

    ListenerSupervisor::Listen listen()
    {
        return [this](ListenerStop& stop)
        {
            std::size_t run = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                startedAt_.push_back(clock_.now() - TimePoint{});
                run = startedAt_.size() - 1;
            }
            // Read without the lock, as script_ does not change after construction.
            if (run < script_.size())
            {
                return ListenOutcome{script_[run]};
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Set under the mutex before the notification, so waitBlocked() cannot miss it.
                blocked_ = true;
            }
            cv_.notify_all();
            stop.signal().wait();
            return ListenOutcome{};
        };
    }

    // Waits until the listener runs past its script.
    void waitBlocked()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up after 5 s of real time, so a supervisor that stops restarting makes the
        // comparisons fail instead of hanging the test.
        cv_.wait_for(lock, 5s, [this] { return blocked_; });
    }

    std::vector<Duration> startedAt()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return startedAt_;
    }

  private:
    std::vector<bool> script_;
    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool blocked_ = false;
    std::vector<Duration> startedAt_;
};

TEST(ListenerSupervisor, RestartsWithDoublingBackoffResetByAnEvent)
{
    struct Case
    {
        const char* name;
        std::vector<bool> script;
        std::vector<Duration> startedAt;
        std::vector<Duration> waits; // one back-off wait per restart
    };
    // Waits double from 30 s up to a cap: after 240 s comes 300 s, not 480 s. In the second case
    // the third run receives an event, so the next wait is 30 s again and the one after it 60 s.
    const Case cases[] = {
        {"never an event: 30 s doubling to 5 min",
         {false, false, false, false, false, false, false},
         {0s, 30s, 90s, 210s, 450s, 750s, 1050s, 1350s},
         {30s, 60s, 120s, 240s, 300s, 300s, 300s}},
        {"an event resets the back-off",
         {false, false, true, false},
         {0s, 30s, 90s, 120s, 180s},
         {30s, 60s, 30s, 60s}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedListener listener(c.script, clock);
        ListenerSupervisor supervisor(listener.listen(), clock);
        supervisor.start();
        // Stopping earlier could cut off restarts that the case expects.
        listener.waitBlocked();
        supervisor.stop();
        EXPECT_EQ(listener.startedAt(), c.startedAt);
        EXPECT_EQ(clock.waits(), c.waits);
    }
}

TEST(ListenerSupervisor, StopEndsABackoffWaitOnTheRealClock)
{
    std::atomic<int> runs{0};
    ListenerSupervisor supervisor(
        [&](ListenerStop&)
        {
            ++runs;
            return ListenOutcome{};
        },
        realClock());
    supervisor.start();
    // Lets the first run happen before the stop. The back-off begins at 30 s, so returning within
    // 2 s means the wait was not served in full.
    while (runs.load() == 0)
    {
        std::this_thread::sleep_for(1ms);
    }
    const auto before = std::chrono::steady_clock::now();
    supervisor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // Still one run: the stop must not lead to another restart.
    EXPECT_EQ(runs.load(), 1);
}

} // namespace
} // namespace tg
