/*
 * Runs the listener on a worker thread and restarts it after a growing wait, until stop_ is given.
 */
#include "protection/supervisor.hpp"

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

ListenerSupervisor::ListenerSupervisor(Listen listen, Clock& clock) :
    listen_(std::move(listen)), clock_(clock)
{
}

ListenerSupervisor::~ListenerSupervisor()
{
    stop();
}

void ListenerSupervisor::start()
{
    // A second start does nothing while the thread is joinable, and a stopped supervisor cannot be
    // started again.
    if (!thread_.joinable() && !stop_.stopped())
    {
        thread_ = clock_.startWorker([this] { run(); });
    }
}

void ListenerSupervisor::stop()
{
    // Given before the join, which would otherwise wait on a loop that has no reason to end.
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
        if (outcome.receivedEvent)
        {
            backoff = kListenerBackoffInitial;
        }
        logInfo(
            lineStyle("sensor event listener ended, restarting in", wholeSeconds(backoff), "secs"));
        if (clock_.waitFor(stop_.signal(), backoff))
        {
            return;
        }
        // Doubled only after the wait, so runs without events are followed by 30, 60, 120, 240 and
        // then 300 seconds.
        backoff = std::min(backoff * 2, kListenerBackoffMax);
    }
}

} // namespace tg
