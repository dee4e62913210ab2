/*
 * Lets waits end early: a Signal keeps a flag under its mutex and wakes its waiters, and the real
 * clock hands its interruptible waits to that Signal.
 */
#include "common/clock.hpp"

#include <thread>

namespace tg
{

void Signal::give()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        given_ = true;
    }
    // The flag stays set, so all current waiters are woken and later waits return at once.
    cv_.notify_all();
}

bool Signal::given() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return given_;
}

bool Signal::waitFor(Duration d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (d <= Duration::zero())
    {
        return given_;
    }
    // The predicate ignores spurious wakeups and catches a give() that came before the wait.
    return cv_.wait_for(lock, d, [this] { return given_; });
}

void Signal::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return given_; });
}

namespace
{

class RealClock final : public Clock
{
  public:
    TimePoint now() override
    {
        return std::chrono::steady_clock::now();
    }
    void sleepFor(Duration d) override
    {
        if (d > Duration::zero())
        {
            std::this_thread::sleep_for(d);
        }
    }
    bool waitFor(Signal& s, Duration d) override
    {
        return s.waitFor(d);
    }
};

} // namespace

Clock& realClock()
{
    static RealClock clock;
    return clock;
}

} // namespace tg
