#include "protection/protection.hpp"

#include "protection/event_queue.hpp"
#include "protection/listener.hpp"
#include "protection/monitor.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/subscription.hpp"
#include "protection/supervisor.hpp"
#include "status/protection_health.hpp"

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
