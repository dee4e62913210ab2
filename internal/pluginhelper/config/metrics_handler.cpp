/*
 * Answers a metrics request with the service's state as Prometheus text. getMetrics gathers the
 * current values into one MetricsSources, and metricsText hands them to helpers that append to a
 * single PrometheusText in a fixed order. Each helper declares a family before adding its samples.
 * A value that is not known gets no sample, so a scraper sees a gap and not a false zero. The
 * service's own metrics share one prefix, while the process metrics go without it.
 */
#include "pluginhelper/config/metrics_handler.hpp"

#include "common/log.hpp"
#include "common/prometheus_text.hpp"
#include "pluginhelper/config/shutdown_log.hpp"

#include <string_view>

#ifndef TG_VERSION
#error "TG_VERSION names the version the service reports"
#endif

namespace tg
{
namespace
{

constexpr std::string_view kPrefix = "thermal_guard_";

std::string name(std::string_view suffix)
{
    return std::string(kPrefix) + std::string(suffix);
}

// Labels count from 1 while the arrays count from 0: index 0 is "CPU1".
std::string cpuLabel(int index)
{
    return "CPU" + std::to_string(index + 1);
}

void protectionState(PrometheusText& out, const HealthSnapshot& h)
{
    const std::string n = name("protection_state");
    out.family(n, "gauge",
               "Protection state, as the health document gives it: 1 for the current one, 0 "
               "for the others.");
    // Each listed state gets a sample on every scrape, so a state that has been left drops to 0
    // and does not linger at its last value.
    for (const char* state : kProtectionTexts)
    {
        out.sample(n, {{"state", state}}, std::uint64_t{h.protection == state ? 1U : 0U});
    }
}

// Goes through the CPUs once per family, not once per CPU, because the text format wants the
// samples of a family together under its header. Only the first watchedCpus entries are reported.
void cpus(PrometheusText& out, const HealthSnapshot& h)
{
    const std::string temperature = name("cpu_temperature_celsius");
    out.family(temperature, "gauge",
               "Last temperature the controller answered for the CPU (its integer part, as "
               "compared with the shutdown temperature).");
    for (int i = 0; i < h.watchedCpus; ++i)
    {
        // A CPU that has not answered yet has no reading; writing 0 would look like a real
        // temperature.
        if (h.cpus[i].reading)
        {
            out.sample(temperature, {{"cpu", cpuLabel(i)}}, std::int64_t{*h.cpus[i].reading});
        }
    }
    const std::string age = name("cpu_reading_age_seconds");
    out.family(age, "gauge", "Whole seconds since the CPU's last answered reading.");
    for (int i = 0; i < h.watchedCpus; ++i)
    {
        if (h.cpus[i].ageSeconds)
        {
            out.sample(age, {{"cpu", cpuLabel(i)}}, *h.cpus[i].ageSeconds);
        }
    }
    const std::string readings = name("cpu_readings_total");
    out.family(readings, "counter",
               "Reads of the CPU's sensor, by what asked for them (a stream event or a "
               "fallback poll) and whether a temperature came back.");
    for (int i = 0; i < h.watchedCpus; ++i)
    {
        // Two sources times two outcomes give four series per CPU, so two watched CPUs make 8
        // samples. Counts of zero are written too, which lets a rate start from a known value.
        for (const ReadingSource source : {ReadingSource::event, ReadingSource::poll})
        {
            for (const ReadingOutcome outcome : {ReadingOutcome::answered, ReadingOutcome::failed})
            {
                // The enum values index the readings table directly, so a renumbered or added
                // enumerator must still fit its dimensions.
                out.sample(readings,
                           {{"cpu", cpuLabel(i)},
                            {"source", readingSourceName(source)},
                            {"outcome", readingOutcomeName(outcome)}},
                           h.cpus[i].readings[static_cast<int>(source)][static_cast<int>(outcome)]);
            }
        }
    }
}

void settings(PrometheusText& out, const HealthSnapshot& h)
{
    const std::string limit = name("shutdown_temperature_celsius");
    out.family(limit, "gauge",
               "Shutdown temperature in effect: a CPU at or above it for the hysteresis is "
               "forced off.");
    // Without a limit in effect the family keeps its header but has no sample; the hysteresis
    // below is treated the same way.
    if (h.shutdownTemperature)
    {
        out.sample(limit, {}, std::int64_t{*h.shutdownTemperature});
    }
    const std::string dwell = name("hysteresis_seconds");
    out.family(dwell, "gauge",
               "Dwell in effect between the first reading at or above the shutdown "
               "temperature and the confirming one.");
    if (h.hysteresis)
    {
        out.sample(dwell, {}, std::int64_t{*h.hysteresis});
    }
}

void stream(PrometheusText& out, const HealthSnapshot& h)
{
    const std::string up = name("event_stream_up");
    out.family(up, "gauge", "1 while the controller's event stream is connected.");
    // Any state other than connected reads as 0, a connection attempt under way included.
    out.sample(up, {}, std::uint64_t{h.stream == StreamState::connected ? 1U : 0U});
    const std::string reconnects = name("event_stream_reconnects_total");
    out.family(reconnects, "counter", "Event stream reconnections.");
    out.sample(reconnects, {}, h.reconnects);
    const std::string events = name("event_stream_events_total");
    out.family(events, "counter", "Events received on the event stream.");
    out.sample(events, {}, h.events);
}

void exchanges(PrometheusText& out, const ControllerExchanges& x)
{
    const std::string n = name("controller_exchanges_total");
    out.family(n, "counter",
               "Requests to the controller by kind and outcome (refusals by reply status).");
    for (std::size_t k = 0; k < kExchangeKinds; ++k)
    {
        // The cast relies on the kinds being numbered from 0 to kExchangeKinds - 1 without gaps.
        const auto kind = static_cast<ExchangeKind>(k);
        const std::string kindName = exchangeKindName(kind);
        // These three outcomes are written for each kind even at zero. Refusals are left out here
        // because they carry a further status label and come from forEachRefusal below.
        for (const ExchangeOutcome outcome :
             {ExchangeOutcome::answered, ExchangeOutcome::transportError,
              ExchangeOutcome::deadline})
        {
            out.sample(n, {{"kind", kindName}, {"outcome", exchangeOutcomeName(outcome)}},
                       x.count(kind, outcome));
        }
        x.forEachRefusal(kind,
                         [&](int status, std::uint64_t count)
                         {
                             // Refusals stay in the same family, so a sum over status gives the
                             // refused total of a kind. A reply status of 503 becomes
                             // status="503", and the kOtherStatus bucket becomes status="other".
                             out.sample(n,
                                        {{"kind", kindName},
                                         {"outcome", exchangeOutcomeName(ExchangeOutcome::refused)},
                                         {"status", status == ControllerExchanges::kOtherStatus
                                                        ? std::string("other")
                                                        : std::to_string(status)}},
                                        count);
                         });
    }
}

// These are the conventional names that Prometheus client libraries use for process metrics, so
// they bypass name() and its prefix; common dashboards look for them as they are.
void process(PrometheusText& out, const ProcessStats& p)
{
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch in seconds.");
    if (p.startTimeSeconds)
    {
        out.sample("process_start_time_seconds", {}, *p.startTimeSeconds);
    }
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    if (p.residentBytes)
    {
        out.sample("process_resident_memory_bytes", {}, *p.residentBytes);
    }
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    if (p.openFds)
    {
        out.sample("process_open_fds", {}, *p.openFds);
    }
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    if (p.maxFds)
    {
        out.sample("process_max_fds", {}, *p.maxFds);
    }
}

} // namespace

// Chosen when the code is built, so it names the target of the binary and not the machine's
// kernel: a 32-bit ARM build on a 64-bit kernel still answers "armhf".
const char* buildArchitecture()
{
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "armhf";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

// What varies at run time comes in through sources, so equal sources give equal text.
std::string metricsText(const MetricsSources& sources)
{
    PrometheusText out;
    protectionState(out, sources.health);
    cpus(out, sources.health);
    settings(out, sources.health);

    const std::string shutdowns = name("shutdowns_total");
    out.family(shutdowns, "counter",
               "Forced power-offs this plug-in ever initiated (kept across restarts).");
    out.sample(shutdowns, {}, sources.shutdowns);

    stream(out, sources.health);
    exchanges(out, sources.exchanges);

    const std::string dropped = name("log_lines_dropped_total");
    out.family(dropped, "counter", "Log lines dropped because the log output did not drain.");
    out.sample(dropped, {}, sources.logLinesDropped);

    const std::string build = name("build_info");
    out.family(build, "gauge", "Version and architecture of the service; always 1.");
    // The information sits in the labels and the value stays 1, so a query can multiply another
    // series by this one to attach the version.
    out.sample(build, {{"version", TG_VERSION}, {"architecture", buildArchitecture()}},
               std::uint64_t{1});

    process(out, sources.process);
    return out.text();
}

void getMetrics(Reply& w, const Request& /*r*/)
{
    // One snapshot serves all the protection, CPU, settings and stream series, so they describe
    // the same moment. The counters and process figures are read just after it and may be slightly
    // newer.
    const HealthSnapshot health = protectionHealth().snapshot();
    const MetricsSources sources{health, shutdownLog().count(), controllerExchanges(),
                                 logLinesDropped(), readProcessStats()};
    w.setHeader("Content-Type", kPrometheusTextContentType);
    w.status = 200;
    w.body = metricsText(sources);
}

} // namespace tg
