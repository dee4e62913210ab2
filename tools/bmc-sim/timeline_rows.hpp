#pragma once
// The demo's readable timeline table: one row per sample of the host (time,
// CPU readings, power and the plug-in's status, all taken at one moment)
// and one per controller-side entry of the timeline (scenario marks,
// lifecycle-log comments, resets, power changes). Times are seconds since
// an origin (the start of a scenario), on the simulator's timeline clock.

#include "timeline.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tg::bmcsim
{

struct HostSample
{
    double t = 0;             // seconds since the timeline started
    std::vector<double> cpus; // readings, CPU 1 first
    bool powerOn = false;
    std::string pluginStatus; // empty when the plug-in's endpoint did not answer
};

// The table's heading for that many CPUs.
std::string rowsHeading(int cpus);
// A sample's row; cpus pads the CPU columns to the heading's count.
std::string sampleRow(const HostSample& s, double origin, int cpus);
// The row of a controller-side timeline entry; nothing for other kinds.
std::optional<std::string> entryRow(const TimelineEntry& e, double origin, int cpus);

} // namespace tg::bmcsim
