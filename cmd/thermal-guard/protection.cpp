#include "protection.hpp"

#include "common/event_queue.hpp"
#include "listener.hpp"
#include "monitor.hpp"
#include "subscription.hpp"
#include "supervisor.hpp"

namespace tg
{

void runProtection(HttpClient& client, const TokenProvider& token, Controller& controller,
                   ProtectionSettings& settings, long long cpuCount, Clock& clock)
{
    const std::string sseURI = buildSubscriptionPath(cpuCount);
    EventQueue queue(kEventQueueCapacity);
    ListenerSupervisor supervisor(
        [&client, &token, &queue, &sseURI, &clock](ListenerStop& stop)
        {
            ListenerOptions options;
            options.clock = &clock;
            options.stop = &stop;
            return ListenRTQE(client, token, queue, sseURI, options);
        },
        queue, watchedCpuPaths(cpuCount), clock);
    supervisor.start();
    MonitoringLoop loop(controller, settings, queue, clock);
    loop.run();
}

} // namespace tg
