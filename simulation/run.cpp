#include "run.hpp"

#include "bus_token.hpp"
#include "httpclient/https_unix_client.hpp"
#include "mgmt/messages.hpp"
#include "mgmt/token_provider.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "protection/controller.hpp"
#include "protection/messages.hpp"
#include "protection/protection.hpp"
#include "protection/settings.hpp"
#include "scheduler.hpp"
#include "sim_connection.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"
#include "world.hpp"

namespace tg::sim
{

namespace
{

// The scheduler's choices come from a stream of their own, so that a change
// in how often the world draws does not change every interleaving.
constexpr std::uint64_t kSchedulerStream = 0x9e3779b97f4a7c15ULL;

} // namespace

RunResult runSeed(const RunOptions& options)
{
    Trace trace(options.keepTrace);
    Oracle oracle(kCpus, trace);
    World world(WorldOptions{options.seed, options.length}, trace, oracle);
    Scheduler scheduler(world, options.seed ^ kSchedulerStream);
    world.attach(scheduler);
    protectionHealth().reset(scheduler);
    readingHistory().reset(scheduler);
    world.start();

    // The service's own client over simulated connections; with no
    // exchange deadline (a mutation) it waits longer than any run.
    HttpsUnixClientOptions clientOptions;
    clientOptions.deadline = options.exchangeDeadline.value_or(std::chrono::hours(24 * 365));
    clientOptions.clock = &scheduler;
    const std::unique_ptr<HttpsUnixClient> real =
        HttpsUnixClient::overDialer(std::make_unique<SimDialer>(world, scheduler), clientOptions);
    TurnTakingClient client(*real, scheduler);
    BusTokenProvider provider([&world, &scheduler] { return simTokenCall(world, scheduler); });
    const TokenProvider token = [&provider](bool refresh) { return provider(refresh); };
    RedfishController controller(client, token);
    ProtectionSettings settings(
        controller,
        [&oracle, &world, &scheduler](std::string_view section, std::string_view key)
        {
            // Each settings read looks the shutdown option up: the oracle
            // learns what the service decides with.
            if (key == kShutdownOptionKey && !world.released())
            {
                oracle.settingsRead(scheduler.now());
            }
            return GetConfigValue(std::string(section), std::string(key));
        },
        scheduler, kIntelManufacturer, kBaseThreshold);

    RunResult result;
    result.seed = options.seed;
    Signal stop;
    // The first fiber fetches the token and runs the protection, which
    // starts the others (the listener's supervisor, the stop relay).
    scheduler.runUntilFinished(
        [&]
        {
            token(true);
            runProtection(
                client, token, controller, settings, kCpus, scheduler,
                [&trace, &scheduler, &result, &world](const ShutdownRecord& record)
                {
                    // After the run's end: what the fibers still record
                    // on their way out is no part of the run.
                    if (world.released())
                    {
                        return;
                    }
                    ++result.forceOffs;
                    trace.add(scheduler.now(), "shutdown record: " + record.cpu + " " +
                                                   std::to_string(record.firstReading) + " " +
                                                   std::to_string(record.confirmingReading) +
                                                   " comment " + record.comment + " reset " +
                                                   record.reset);
                },
                stop);
        });
    result.simulated = scheduler.now() - TimePoint{};
    world.release();
    stop.give();
    scheduler.releaseAndDrain();

    result.digest = trace.digest();
    result.violations = oracle.violations();
    result.trace = trace.lines();
    result.traceLines = trace.count();
    result.turns = scheduler.turns();
    result.hostOnCpuTime = oracle.hostOnCpuTime();
    result.judgedCpuTime = oracle.judgedCpuTime();
    return result;
}

} // namespace tg::sim
