#pragma once
// Decoding of one sensor event's data: a JSON object whose "Events" array's
// first record names the sensor in "OriginOfCondition"."@odata.id". Pure: it
// returns the path to queue, or the information-level message explaining why
// nothing is queued (empty for an empty "Events" array).

#include <optional>
#include <string>
#include <string_view>

namespace tg
{

struct DecodedEvent
{
    std::optional<std::string> path; // the first record's "@odata.id"
    std::string message;             // what to log when path is empty; may be empty
};

DecodedEvent decodeEventData(std::string_view data);

} // namespace tg
