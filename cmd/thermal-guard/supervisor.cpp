#include "supervisor.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

#include <algorithm>

namespace tg
{

namespace
{

long long wholeSeconds(Duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

ListenerSupervisor::ListenerSupervisor(Listen listen, EventQueue& queue,
                                       std::vector<std::string> watchedPaths, Clock& clock,
                                       std::size_t capacity) :
    listen_(std::move(listen)),
    queue_(queue), watchedPaths_(std::move(watchedPaths)), clock_(clock), capacity_(capacity)
{
}

ListenerSupervisor::~ListenerSupervisor()
{
    stop();
}

void ListenerSupervisor::start()
{
    // A stopped supervisor cannot be started again, since stop_ stays given.
    if (!thread_.joinable() && !stop_.stopped())
    {
        thread_ = std::thread([this] { run(); });
    }
}

void ListenerSupervisor::stop()
{
    // Given before joining, so that the loop has a reason to end.
    stop_.stop();
    if (thread_.joinable())
    {
        thread_.join();
    }
}

void ListenerSupervisor::run()
{
    Duration backoff = kListenerBackoffInitial;
    while (!stop_.stopped())
    {
        const ListenOutcome outcome = listen_(stop_);
        if (stop_.stopped())
        {
            return;
        }
        // The reset comes before the wait, so a run that received an event is followed by 30
        // seconds even if the back-off had reached 300.
        if (outcome.receivedEvent)
        {
            backoff = kListenerBackoffInitial;
        }
        logInfo(
            lineStyle("sensor event listener ended, restarting in", wholeSeconds(backoff), "secs"));
        if (!standIn(backoff))
        {
            return;
        }
        backoff = std::min(backoff * 2, kListenerBackoffMax);
    }
}

bool ListenerSupervisor::standIn(Duration backoff)
{
    Duration waited{};
    // Each round waits first and queues afterwards, so the first paths arrive one interval after
    // the listener ended. A 120-second back-off makes four rounds, the last just before the
    // restart.
    while (waited < backoff)
    {
        // The final step is cut to what remains, so the total never exceeds the back-off.
        const Duration step = std::min(kStandInInterval, backoff - waited);
        if (clock_.waitFor(stop_.signal(), step))
        {
            return false;
        }
        waited += step;
        // The listener is down, so this is the queue's only writer: a push
        // made while there is room never waits.
        for (const std::string& path : watchedPaths_)
        {
            // Checked before each path, so a round may be queued in part; the rest is dropped and
            // the next round begins again with the first path. capacity_ must not exceed the
            // queue's real limit, or the push could wait.
            if (queue_.size() >= capacity_)
            {
                logInfo("event queue full, watched CPU sensors not queued");
                break;
            }
            queue_.push(path);
        }
    }
    return true;
}

} // namespace tg
