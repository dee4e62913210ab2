#include "protection/reading_watchdog.hpp"

#include "common/log.hpp"
#include "status/protection_health.hpp"

#include <algorithm>

namespace tg
{

ReadingWatchdog::ReadingWatchdog(EventQueue& queue, std::vector<std::string> watchedPaths,
                                 Clock& clock) :
    queue_(queue),
    watchedPaths_(std::move(watchedPaths)), clock_(clock),
    nextRoundAt_(clock.now() + kReadingSilenceLimit)
{
}

void ReadingWatchdog::push(std::string text)
{
    // Only a watched path counts: an error text may quote the subscription
    // address, which names the CPU sensors, and must not pass for an event.
    if (std::find(watchedPaths_.begin(), watchedPaths_.end(), text) != watchedPaths_.end())
    {
        // Noted before the write, which may wait on a full queue: the loop
        // must not run a round for a silence that has already ended.
        const TimePoint now = clock_.now();
        bool resumed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_.lastStreamPath = now;
            resumed = state_.fallbackReads;
            state_.fallbackReads = false;
            nextRoundAt_ = now + kReadingSilenceLimit;
            owed_.clear();
        }
        if (resumed)
        {
            protectionHealth().setFallbackReads(false);
            logInfo("CPU sensor events flow again, fallback reads of the watched CPUs stopped");
        }
    }
    queue_.push(std::move(text));
}

void ReadingWatchdog::enterEventLoop()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inEventLoop = true;
    nextRoundAt_ = now + kReadingSilenceLimit;
    owed_.clear();
}

void ReadingWatchdog::leaveEventLoop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inEventLoop = false;
}

std::string ReadingWatchdog::next()
{
    for (;;)
    {
        startRoundIfDue();
        queueOwedPaths();
        std::string text;
        if (queue_.tryPop(text))
        {
            return text;
        }
        TimePoint due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            due = nextRoundAt_;
        }
        const TimePoint now = clock_.now();
        if (now < due)
        {
            if (auto arrived = queue_.popFor(clock_, due - now))
            {
                return std::move(*arrived);
            }
        }
    }
}

void ReadingWatchdog::startRoundIfDue()
{
    const TimePoint now = clock_.now();
    bool starting = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now < nextRoundAt_)
        {
            return;
        }
        starting = !state_.fallbackReads;
        state_.fallbackReads = true;
        // The next round on the grid of this one, rounds already past skipped.
        const auto missed = (now - nextRoundAt_) / kFallbackReadInterval;
        nextRoundAt_ += (missed + 1) * kFallbackReadInterval;
        owed_.assign(watchedPaths_.begin(), watchedPaths_.end());
    }
    if (starting)
    {
        protectionHealth().setFallbackReads(true);
        logInfo("no CPU sensor event for 60 secs, reading the watched CPUs every 30 secs");
    }
}

void ReadingWatchdog::queueOwedPaths()
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!owed_.empty() && queue_.tryPush(owed_.front()))
    {
        owed_.pop_front();
    }
}

ReadingWatchdogState ReadingWatchdog::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

} // namespace tg
