#pragma once
// Virtual time for tests: sleeps and timed waits return at once, advance the
// virtual clock and are recorded. A hook runs after each wait so a test can
// change the world at a given virtual time.

#include "common/clock.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace tg::testing
{

class FakeClock final : public Clock
{
  public:
    TimePoint now() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    void sleepFor(Duration d) override
    {
        record(d);
    }

    bool waitFor(Signal& s, Duration d) override
    {
        if (s.given())
        {
            return true;
        }
        record(d);
        return s.given();
    }

    // Every wait so far, in order (zero and negative ones included).
    std::vector<Duration> waits() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

    Duration elapsed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_ - TimePoint{};
    }

    // Runs after every wait with the virtual time elapsed so far.
    void onWait(std::function<void(Duration)> hook)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

  private:
    void record(Duration d)
    {
        std::function<void(Duration)> hook;
        Duration at{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waits_.push_back(d);
            if (d > Duration::zero())
            {
                now_ += d;
            }
            hook = hook_;
            at = now_ - TimePoint{};
        }
        if (hook)
        {
            hook(at);
        }
    }

    mutable std::mutex mutex_;
    TimePoint now_{};
    std::vector<Duration> waits_;
    std::function<void(Duration)> hook_;
};

} // namespace tg::testing
