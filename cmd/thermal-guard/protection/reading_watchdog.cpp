#include "protection/reading_watchdog.hpp"

#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/mutation.hpp"
#include "common/text.hpp"
#include "status/protection_health.hpp"

#include <algorithm>

namespace tg
{

namespace
{

// How long a CPU may go without its path from the stream, or without an
// ask, before it is read.
Duration silenceLimit()
{
    return TG_MUTATION(silenceClock70) ? std::chrono::seconds(70) : kReadingSilenceLimit;
}

} // namespace

ReadingWatchdog::ReadingWatchdog(EventQueue& queue, std::vector<std::string> watchedPaths,
                                 Clock& clock) :
    ReadingWatchdog(queue, std::move(watchedPaths), clock, clock)
{
}

ReadingWatchdog::ReadingWatchdog(EventQueue& queue, std::vector<std::string> watchedPaths,
                                 Clock& clock, Clock& writerClock) :
    queue_(queue),
    clock_(clock), writerClock_(writerClock)
{
    const TimePoint firstReadAt = clock.now() + kReadingSilenceLimit;
    for (auto& path : watchedPaths)
    {
        watched_.push_back(Watched{std::move(path), firstReadAt, firstReadAt});
    }
}

void ReadingWatchdog::push(std::string text)
{
    // Only a watched path counts: an error text may quote the subscription
    // address, which names the CPU sensors, and must not pass for an event.
    bool resumed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(watched_.begin(), watched_.end(),
                               [&text](const Watched& w) { return w.path == text; });
        if (it != watched_.end())
        {
            // Noted before the write, which may wait on a full queue: the
            // loop must not read this CPU for a silence that has already
            // ended. The other CPU's clock and owed read are its own.
            const TimePoint now = clock_.now();
            state_.lastStreamPath = now;
            it->nextReadAt = now + silenceLimit();
            it->owed = false;
            if (TG_MUTATION(oneSilenceClock))
            {
                for (Watched& w : watched_)
                {
                    w.nextReadAt = now + kReadingSilenceLimit;
                    w.owed = false;
                }
            }
            resumed = it->fallback;
            it->fallback = false;
            updateFallbackFlag();
        }
    }
    if (resumed)
    {
        logInfoLine("CPU sensor events flow again for", text, "its fallback reads stopped");
    }
    queue_.push(std::move(text), writerClock_);
}

void ReadingWatchdog::enterEventLoop()
{
    // Only the reported state changes here. The read times run on while the loop is away, so the
    // first next() after its return finds the overdue ones.
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inEventLoop = true;
}

void ReadingWatchdog::leaveEventLoop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.inEventLoop = false;
}

std::optional<std::string> ReadingWatchdog::next(std::optional<TimePoint> until)
{
    for (;;)
    {
        const TimePoint now = clock_.now();
        std::vector<std::string> started;
        std::optional<std::string> owedNow;
        TimePoint due = now + kReadingSilenceLimit;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
            {
                return std::nullopt;
            }
            started = oweDueReads(now);
            owedNow = takeOwedPath();
            for (const auto& w : watched_)
            {
                due = std::min(due, w.dueAt());
            }
            if (until)
            {
                due = std::min(due, *until);
            }
        }
        for (const auto& path : started)
        {
            logInfoLine("no CPU sensor event for 60 secs from", path, "reading it every 30 secs");
        }
        if (owedNow)
        {
            return owedNow;
        }
        std::string text;
        if (queue_.tryPop(text))
        {
            return text;
        }
        const TimePoint later = clock_.now();
        if (until && later >= *until)
        {
            return std::nullopt;
        }
        if (later >= due)
        {
            continue;
        }
        Signal wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
            {
                return std::nullopt;
            }
            wake_ = &wake;
        }
        auto arrived = queue_.popFor(clock_, due - later, wake);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_ = nullptr;
        }
        if (arrived)
        {
            return arrived;
        }
    }
}

void ReadingWatchdog::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the signal is given, so that a next() woken without a text sees it on its
        // following pass and returns nothing.
        stopped_ = true;
        if (wake_ != nullptr)
        {
            wake_->give();
        }
    }
    queue_.stop();
}

bool ReadingWatchdog::stopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

std::vector<std::string> ReadingWatchdog::oweDueReads(TimePoint now)
{
    std::vector<std::string> started;
    for (auto& w : watched_)
    {
        if (now >= w.askBy)
        {
            // Its path may still come from the stream (its text waiting in
            // the queue): not a fallback read. Owed until the loop asks for
            // it, whatever the stream brings meanwhile.
            w.owed = true;
        }
        if (now < w.nextReadAt)
        {
            continue;
        }
        if (!w.fallback)
        {
            started.push_back(w.path);
        }
        w.fallback = true;
        w.owed = true;
        // The next read on the grid of this one, reads already past skipped.
        const auto missed = (now - w.nextReadAt) / kFallbackReadInterval;
        w.nextReadAt += (missed + 1) * kFallbackReadInterval;
    }
    if (!started.empty())
    {
        updateFallbackFlag();
    }
    return started;
}

std::optional<std::string> ReadingWatchdog::takeOwedPath()
{
    // The CPU asked for longest ago first: a CPU whose reads keep falling
    // due (each running out its deadline) must not hold the other back.
    Watched* first = nullptr;
    for (auto& w : watched_)
    {
        if (w.owed && (first == nullptr || w.askBy < first->askBy))
        {
            first = &w;
        }
    }
    if (first == nullptr)
    {
        return std::nullopt;
    }
    first->owed = false;
    return first->path;
}

void ReadingWatchdog::updateFallbackFlag()
{
    state_.fallbackReads =
        std::any_of(watched_.begin(), watched_.end(), [](const Watched& w) { return w.fallback; });
    // Under the watchdog's lock: the health record's copy follows every
    // change in the order the changes were made.
    protectionHealth().setFallbackReads(state_.fallbackReads);
}

ReadingWatchdogState ReadingWatchdog::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool ReadingWatchdog::readDue(Duration within) const
{
    const TimePoint by = clock_.now() + within;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(watched_.begin(), watched_.end(),
                       [by](const Watched& w) { return w.owed || by >= w.dueAt(); });
}

bool ReadingWatchdog::askOverdue(const std::string& path) const
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(watched_.begin(), watched_.end(),
                       [now, &path](const Watched& w)
                       { return (path.empty() || w.path == path) && now >= w.askBy; });
}

void ReadingWatchdog::noteAsked(const std::string& path)
{
    const TimePoint askBy = clock_.now() + silenceLimit();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : watched_)
    {
        if (w.path == path || TG_MUTATION(oneSilenceClock))
        {
            w.askBy = askBy;
        }
    }
}

bool ReadingWatchdog::fallbackReadsFor(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(watched_.begin(), watched_.end(),
                       [&path](const Watched& w) { return w.path == path && w.fallback; });
}

} // namespace tg
