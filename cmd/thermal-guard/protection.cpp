#include "protection.hpp"

#include "common/event_queue.hpp"
#include "listener.hpp"
#include "monitor.hpp"
#include "reading_watchdog.hpp"
#include "subscription.hpp"
#include "supervisor.hpp"

namespace tg
{

void runProtection(HttpClient& client, const TokenProvider& token, Controller& controller,
                   ProtectionSettings& settings, long long cpuCount, Clock& clock)
{
    const std::string sseURI = buildSubscriptionPath(cpuCount);
    EventQueue queue(kEventQueueCapacity);
    // The listener writes through the watchdog, which notes the stream's CPU
    // sensor paths and queues the watched CPUs while they stop coming.
    ReadingWatchdog watchdog(queue, watchedCpuPaths(cpuCount), clock);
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
    loop.run();
}

} // namespace tg
