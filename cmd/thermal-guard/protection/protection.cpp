#include "protection/protection.hpp"

#include "protection/event_queue.hpp"
#include "protection/listener.hpp"
#include "protection/monitor.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/subscription.hpp"
#include "protection/supervisor.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"

#include <cstdlib>

namespace tg
{

void runProtection(HttpClient& client, const TokenProvider& token, Controller& controller,
                   ProtectionSettings& settings, long long cpuCount, Clock& clock,
                   ShutdownRecorder recorder, Signal& stop)
{
    const std::string sseURI = buildSubscriptionPath(cpuCount);
    EventQueue queue(kEventQueueCapacity);
    // The listener writes through the watchdog, which notes the stream's CPU
    // sensor paths and queues each watched CPU while its paths stop coming.
    const std::vector<std::string> watched = watchedCpuPaths(cpuCount);
    protectionHealth().setWatchedCpus(static_cast<int>(watched.size()));
    readingHistory().setWatchedCpus(static_cast<int>(watched.size()));
    ReadingWatchdog watchdog(queue, watched, clock);
    ListenerSupervisor supervisor(
        [&client, &token, &watchdog, &sseURI, &clock](ListenerStop& listenerStop)
        {
            ListenerOptions options;
            options.clock = &clock;
            options.stop = &listenerStop;
            return ListenRTQE(client, token, watchdog, sseURI, options);
        },
        clock);
    supervisor.start();
    // Passes the stop on to the parts that do not wait on it themselves: the
    // loop's wait for a text, a listener write that waits on a full queue,
    // the listener's read of its stream.
    Worker relay = clock.startWorker(
        [&stop, &watchdog, &supervisor, &clock]
        {
            clock.wait(stop);
            watchdog.stop();
            supervisor.stop();
        });
    MonitoringLoop loop(controller, settings, watchdog, clock);
    loop.setShutdownRecorder(std::move(recorder));
    loop.run(stop);
    // The loop returns only once stop has been given, so the relay ends.
    relay.join();
}

void runProtection(HttpClient& client, const TokenProvider& token, Controller& controller,
                   ProtectionSettings& settings, long long cpuCount, Clock& clock,
                   ShutdownRecorder recorder)
{
    Signal never;
    runProtection(client, token, controller, settings, cpuCount, clock, std::move(recorder), never);
    // Never reached: the stop is never given.
    std::abort();
}

} // namespace tg
