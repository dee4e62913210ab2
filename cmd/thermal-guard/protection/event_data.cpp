#include "protection/event_data.hpp"

#include "common/json_in.hpp"
#include "common/text.hpp"
#include "protection/messages.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <array>

namespace tg
{

namespace
{

DecodedEvent message(std::string text)
{
    return {std::nullopt, std::move(text)};
}

} // namespace

DecodedEvent decodeEventData(std::string_view data)
{
    // The event's members are needed only here: they are parsed into a
    // buffer on the stack (a larger event takes more from the heap, all of
    // it given back on return).
    std::array<unsigned char, 4096> buffer;
    boost::json::monotonic_resource arena(buffer.data(), buffer.size());
    auto parsed = parseJson(data, &arena);
    if (parsed.err)
    {
        return message(lineStyle(kEventDataNotParsed, parsed.err));
    }
    // The data is read into a map of members: null leaves it empty.
    const auto [members, membersErr] = readIntoObject(std::move(parsed.value));
    if (membersErr)
    {
        return message(lineStyle(kEventDataNotParsed, membersErr));
    }

    const auto* events = members.if_contains(kEventsMember);
    if (events == nullptr || !events->is_array())
    {
        return message(kEventDataExpectingArray);
    }
    const auto& records = events->get_array();
    if (records.empty())
    {
        return {};
    }
    if (!records.front().is_object())
    {
        return message(kEventDataExpectingObject);
    }
    const auto* origin = records.front().get_object().if_contains(kOriginMember);
    if (origin == nullptr || !origin->is_object())
    {
        return message(kEventDataExpectingObject);
    }
    const auto* id = origin->get_object().if_contains(kOdataIdMember);
    if (id == nullptr || !id->is_string())
    {
        return message(kEventDataExpectingString);
    }
    return {std::string(id->get_string()), {}};
}

} // namespace tg
