/*
 * Turns a shutdown record into JSON and back, checking the kind and range of what it reads. The
 * flight recorder's readings are written only when the record holds them, and a document without
 * them loads with the optional empty. The helpers report a bad value by returning false, which
 * shutdownRecordFromJson() turns into one and the same error whatever the cause.
 */
#include "status/shutdown_record.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tg
{

boost::json::value toJson(const ShutdownRecord& r)
{
    boost::json::object o;
    o["CPU"] = r.cpu;
    o["Comment"] = r.comment;
    o["ConfirmingReading"] = r.confirmingReading;
    o["FirstReading"] = r.firstReading;
    o["Hysteresis"] = r.hysteresis;
    // A present but empty list is still written, as an empty object, so it stays distinct from an
    // absent one after loading.
    if (r.readings)
    {
        boost::json::object cpus;
        for (const auto& h : *r.readings)
        {
            boost::json::array points;
            for (const auto& p : h.points)
            {
                points.push_back(
                    boost::json::object{{"Reading", p.reading}, {"SecondsBefore", p.ageSeconds}});
            }
            cpus["CPU" + std::to_string(h.cpu)] = std::move(points);
        }
        o["Readings"] = std::move(cpus);
    }
    o["Reset"] = r.reset;
    o["ShutdownTemperature"] = r.shutdownTemperature;
    o["Time"] = r.time;
    return o;
}

namespace
{

// On failure out keeps its old value; the caller drops the whole record then.
bool readText(const boost::json::object& o, const char* name, std::string& out)
{
    const auto* v = o.if_contains(name);
    if (v == nullptr || !v->is_string())
    {
        return false;
    }
    out = std::string(v->get_string());
    return true;
}

bool readInt(const boost::json::object& o, const char* name, std::int32_t& out)
{
    using Limits = std::numeric_limits<std::int32_t>;
    const auto* v = o.if_contains(name);
    // The kind is tested before get_int64() may be used, so a number such as 95.0, parsed as a
    // double, is refused. The range is tested before the cast: 2147483648 fails here instead of
    // changing its value.
    if (v == nullptr || !v->is_int64() || v->get_int64() < Limits::min() ||
        v->get_int64() > Limits::max())
    {
        return false;
    }
    out = static_cast<std::int32_t>(v->get_int64());
    return true;
}

// "Readings": at most kMaxCpus CPUs named "CPU1" or "CPU2", each at most
// kFlightRecorderPoints points within the flight recorder's span.
bool readReadings(const boost::json::value& v, std::vector<CpuHistory>& out)
{
    const auto* cpus = v.if_object();
    // Keys in a JSON object are unique, so with the name check below no CPU can be listed twice.
    if (cpus == nullptr || cpus->size() > static_cast<std::size_t>(ReadingHistory::kMaxCpus))
    {
        return false;
    }
    constexpr auto kSpanSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(kFlightRecorderSpan).count();
    for (const auto& [name, list] : *cpus)
    {
        CpuHistory h;
        if (name == "CPU1" || name == "CPU2")
        {
            h.cpu = name == "CPU1" ? 1 : 2;
        }
        else
        {
            return false;
        }
        const auto* points = list.if_array();
        if (points == nullptr || points->size() > kFlightRecorderPoints)
        {
            return false;
        }
        for (const auto& p : *points)
        {
            const auto* o = p.if_object();
            HistoryPoint point;
            // The span's end is included: 600 seconds is accepted, 601 and -1 are not. The order
            // of the points is not checked; they are kept as they come.
            if (o == nullptr || !readInt(*o, "Reading", point.reading) ||
                !readInt(*o, "SecondsBefore", point.ageSeconds) || point.ageSeconds < 0 ||
                point.ageSeconds > kSpanSeconds)
            {
                return false;
            }
            h.points.push_back(point);
        }
        out.push_back(std::move(h));
    }
    // Members may come with CPU2 first. Sorting restores the ascending order that recent() gives,
    // so comparing two records does not depend on the order in the text.
    std::sort(out.begin(), out.end(),
              [](const CpuHistory& a, const CpuHistory& b) { return a.cpu < b.cpu; });
    return true;
}

} // namespace

Result<ShutdownRecord> shutdownRecordFromJson(const boost::json::value& v)
{
    const auto* o = v.if_object();
    ShutdownRecord r;
    // The null test must stay first: the later operands dereference o and run only if it passed.
    if (o == nullptr || !readText(*o, "CPU", r.cpu) || !readText(*o, "Comment", r.comment) ||
        !readInt(*o, "ConfirmingReading", r.confirmingReading) ||
        !readInt(*o, "FirstReading", r.firstReading) || !readInt(*o, "Hysteresis", r.hysteresis) ||
        !readText(*o, "Reset", r.reset) ||
        !readInt(*o, "ShutdownTemperature", r.shutdownTemperature) || !readText(*o, "Time", r.time))
    {
        return {{}, makeError("not a shutdown record")};
    }
    if (const auto* readings = o->if_contains("Readings"))
    {
        // Set before reading, so that an empty "Readings" object loads as an empty list, not as
        // absent.
        r.readings.emplace();
        if (!readReadings(*readings, *r.readings))
        {
            return {{}, makeError("not a shutdown record")};
        }
    }
    return {std::move(r), Error()};
}

} // namespace tg
