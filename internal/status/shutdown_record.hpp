#pragma once
// One forced power-off that this plug-in initiated, as kept in the plug-in's
// secure storage and shown to operators: which CPU, both readings, the limit
// and dwell in effect, and how the controller answered the lifecycle-log
// comment and the reset (its reply status, or the error text).
//
// A record made by this version also carries the flight recorder: each
// watched CPU's readings of the kFlightRecorderSpan before the decision, one
// point per history step (at most kFlightRecorderPoints per CPU), as
//   "Readings":{"CPU1":[{"Reading":95,"SecondsBefore":30},...],"CPU2":[...]}
// oldest first, "SecondsBefore" counted back from the decision. Records kept
// by earlier versions have no "Readings" and still load (readings absent).

#include "common/error.hpp"
#include "status/reading_history.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tg
{

struct ShutdownRecord
{
    std::string cpu; // "CPU1"
    std::int32_t firstReading = 0;
    std::int32_t confirmingReading = 0;
    std::int32_t shutdownTemperature = 0;
    std::int32_t hysteresis = 0;
    std::string comment; // "204", or the error text
    std::string reset;   // "204", or the error text
    std::string time;    // "2026-12-15T03:13:22Z"
    // Ages counted back from the decision; absent in older records.
    std::optional<std::vector<CpuHistory>> readings;

    friend bool operator==(const ShutdownRecord&, const ShutdownRecord&) = default;
};

boost::json::value toJson(const ShutdownRecord& r);
// Every member present with its kind; anything else is an error.
Result<ShutdownRecord> shutdownRecordFromJson(const boost::json::value& v);

} // namespace tg
