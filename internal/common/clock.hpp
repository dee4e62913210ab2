#pragma once
// Time and waits, behind an interface so that tests run the service's long
// waits (60 s registration retries, 30 s polls, 5 s storage tries, the
// hysteresis dwell, SSE retry intervals) in virtual time. The service's own
// threads are started through it too, so that a simulated clock can run them
// one at a time among its waits.

#include "common/worker.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace tg
{

// Signed 64-bit count of nanoseconds, as every duration of the service.
using Duration = std::chrono::nanoseconds;
static_assert(std::is_signed_v<Duration::rep> && sizeof(Duration::rep) == 8,
              "durations are signed 64-bit counts on 32-bit targets too");
using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot signal without payload: once given it stays given. It can be
// tested without waiting, and a wait can end on it.
class Signal
{
  public:
    void give();
    [[nodiscard]] bool given() const;
    // Waits at most d; true when the signal was given.
    bool waitFor(Duration d);
    // Waits until the signal is given.
    void wait();

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool given_ = false;
};

class Clock
{
  public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    Clock(Clock&&) = delete;
    Clock& operator=(Clock&&) = delete;
    virtual ~Clock() = default;

    [[nodiscard]] virtual TimePoint now() = 0;
    // Sleeps d; zero or negative returns at once.
    virtual void sleepFor(Duration d) = 0;
    // Waits d or until s is given, whichever comes first; true when s was
    // given. A zero or negative d still reports an already given signal.
    virtual bool waitFor(Signal& s, Duration d) = 0;
    // Waits until s is given, however long that takes: only for the
    // service's own stop, which nothing outside can hold back.
    virtual void wait(Signal& s)
    {
        s.wait();
    }
    // Starts run on a thread of its own.
    virtual Worker startWorker(std::function<void()> run)
    {
        return Worker::onThread(std::move(run));
    }
};

// The process's real, monotonic clock.
Clock& realClock();

} // namespace tg
