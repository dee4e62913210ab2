#include "status/shutdown_record.hpp"

#include <boost/json/object.hpp>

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
    o["Reset"] = r.reset;
    o["ShutdownTemperature"] = r.shutdownTemperature;
    o["Time"] = r.time;
    return o;
}

namespace
{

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
    if (v == nullptr || !v->is_int64() || v->get_int64() < Limits::min() ||
        v->get_int64() > Limits::max())
    {
        return false;
    }
    out = static_cast<std::int32_t>(v->get_int64());
    return true;
}

} // namespace

Result<ShutdownRecord> shutdownRecordFromJson(const boost::json::value& v)
{
    const auto* o = v.if_object();
    ShutdownRecord r;
    if (o == nullptr || !readText(*o, "CPU", r.cpu) || !readText(*o, "Comment", r.comment) ||
        !readInt(*o, "ConfirmingReading", r.confirmingReading) ||
        !readInt(*o, "FirstReading", r.firstReading) || !readInt(*o, "Hysteresis", r.hysteresis) ||
        !readText(*o, "Reset", r.reset) ||
        !readInt(*o, "ShutdownTemperature", r.shutdownTemperature) || !readText(*o, "Time", r.time))
    {
        return {{}, makeError("not a shutdown record")};
    }
    return {std::move(r), Error()};
}

} // namespace tg
