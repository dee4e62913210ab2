/*
 * Wires the protection together and runs it: the supervised listener feeds sensor paths through
 * the watchdog into the queue, and the monitoring loop takes them out and acts on them. The loop
 * does not return, so the objects created here stay alive while both sides use them.
 */
#include "protection.hpp"

#include "common/event_queue.hpp"
#include "common/protection_health.hpp"
#include "listener.hpp"
#include "monitor.hpp"
#include "reading_watchdog.hpp"
#include "subscription.hpp"
#include "supervisor.hpp"

namespace tg
{

void runProtection(HttpClient& client, const TokenProvider& token, Controller& controller,
                   ProtectionSettings& settings, long long cpuCount, Clock& clock,
                   ShutdownRecorder recorder)
{
    const std::string sseURI = buildSubscriptionPath(cpuCount);
    EventQueue queue(kEventQueueCapacity);
    // The listener writes through the watchdog, which notes the stream's CPU
    // sensor paths and queues the watched CPUs while they stop coming.
    const std::vector<std::string> watched = watchedCpuPaths(cpuCount);
    protectionHealth().setWatchedCpus(static_cast<int>(watched.size()));
    ReadingWatchdog watchdog(queue, watched, clock);
    // The listener captures the path and the watchdog by reference, so both must be declared
    // before the supervisor and outlive it.
    ListenerSupervisor supervisor(
        [&client, &token, &watchdog, &sseURI, &clock](ListenerStop& stop)
        {
            ListenerOptions options;
            options.clock = &clock;
            options.stop = &stop;
            return ListenRTQE(client, token, watchdog, sseURI, options);
        },
        clock);
    supervisor.start();
    MonitoringLoop loop(controller, settings, watchdog, clock);
    loop.setShutdownRecorder(std::move(recorder));
    loop.run();
}

} // namespace tg
