// The demo's timeline table: fixed-width columns, one row per line.
#include "timeline_rows.hpp"

#include <fmt/format.h>

namespace tg::bmcsim
{

namespace
{

// Builds the table's lines from fixed-width columns, so rows line up under rowsHeading().
// sampleRow() fills the columns from a host sample, while entryRow() picks a text by entry kind
// and has blankRow() pad over the CPU and power columns. The heading and the rows need the same
// cpus, and the rows the same origin, or columns and times disagree.
std::string timeColumn(double t, double origin)
{
    // Six characters plus the "s" match the heading's seven: t 12.5 with origin 10 shows as 2.5s.
    return fmt::format("{:6.1f}s", t - origin);
}

// The time, blank CPU and power columns, then the text.
std::string blankRow(double t, double origin, int cpus, const std::string& text)
{
    std::string row = timeColumn(t, origin);
    for (int cpu = 0; cpu < cpus; ++cpu)
    {
        row += fmt::format("  {:5}", "");
    }
    return row + fmt::format("  {:<5}  {}", "", text);
}

} // namespace

std::string rowsHeading(int cpus)
{
    std::string row = fmt::format("{:>7}", "time");
    for (int cpu = 1; cpu <= cpus; ++cpu)
    {
        row += fmt::format("  {:>5}", fmt::format("CPU{}", cpu));
    }
    return row + fmt::format("  {:<5}  {}", "power", "plugin status / controller action");
}

std::string sampleRow(const HostSample& s, double origin, int cpus)
{
    std::string row = timeColumn(s.t, origin);
    for (int cpu = 0; cpu < cpus; ++cpu)
    {
        const auto i = static_cast<std::size_t>(cpu);
        // Missing readings leave blank cells; readings beyond cpus are not shown.
        row += i < s.cpus.size() ? fmt::format("  {:5.0f}", s.cpus[i]) : fmt::format("  {:5}", "");
    }
    const std::string status = s.pluginStatus.empty() ? "(no answer)" : s.pluginStatus;
    return row + fmt::format("  {:<5}  {}", s.powerOn ? "On" : "Off", status);
}

std::optional<std::string> entryRow(const TimelineEntry& e, double origin, int cpus)
{
    if (e.kind == "mark")
    {
        return blankRow(e.t, origin, cpus, "-- " + e.text + " --");
    }
    if (e.kind == "comment")
    {
        return blankRow(e.t, origin, cpus, "controller: lifecycle-log comment \"" + e.text + "\"");
    }
    if (e.kind == "reset")
    {
        return blankRow(e.t, origin, cpus, "controller: reset, " + e.text);
    }
    if (e.kind == "power")
    {
        return blankRow(e.t, origin, cpus, "controller: " + e.text);
    }
    return std::nullopt;
}

} // namespace tg::bmcsim
