#pragma once
// GET .../metrics (getMetrics): what the protection is doing, in the
// Prometheus text exposition format 0.0.4, for a fleet's Prometheus server
// that scrapes it through the controller's web server.
//
// Every value comes from the records the health document reads (the health
// record's snapshot and the shutdown log's count), from the controller
// exchanges record, the log's dropped-line count and /proc: nothing is kept
// twice, so the metrics and the health document never disagree. Making the
// reply takes each record's lock once, briefly, and never waits on the
// protection.
//
// Families (all names in base units; counters end in _total):
//   thermal_guard_protection_state{state}          gauge, 1 for the current state
//   thermal_guard_cpu_temperature_celsius{cpu}     gauge, last answered reading
//   thermal_guard_cpu_reading_age_seconds{cpu}     gauge
//   thermal_guard_cpu_readings_total{cpu,source,outcome}  counter
//   thermal_guard_shutdown_temperature_celsius     gauge
//   thermal_guard_hysteresis_seconds               gauge, the dwell
//   thermal_guard_shutdowns_total                  counter, kept across restarts
//   thermal_guard_event_stream_up                  gauge
//   thermal_guard_event_stream_reconnects_total    counter
//   thermal_guard_event_stream_events_total        counter
//   thermal_guard_controller_exchanges_total{kind,outcome[,status]}  counter
//   thermal_guard_log_lines_dropped_total          counter
//   thermal_guard_build_info{version,architecture} gauge, 1
//   process_start_time_seconds, process_resident_memory_bytes,
//   process_open_fds, process_max_fds              gauges
// A value not known yet (no reading, settings not read) has no sample.

#include "common/process_stats.hpp"
#include "pluginhelper/config/router.hpp"
#include "status/controller_exchanges.hpp"
#include "status/protection_health.hpp"

#include <cstdint>
#include <string>

namespace tg
{

struct MetricsSources
{
    const HealthSnapshot& health;
    std::uint64_t shutdowns = 0;
    const ControllerExchanges& exchanges;
    std::uint64_t logLinesDropped = 0;
    ProcessStats process;
};

// The reply body.
std::string metricsText(const MetricsSources& sources);

// The architecture the service was built for, as Debian names it ("amd64",
// "arm64", "armhf").
const char* buildArchitecture();

void getMetrics(Reply& w, const Request& r);

} // namespace tg
