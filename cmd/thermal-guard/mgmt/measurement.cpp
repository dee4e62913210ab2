/*
 * Tests and picks the temperature values that the reading code and the CPU defaults rely on.
 */
#include "mgmt/measurement.hpp"

#include "common/integer_part.hpp"
#include "mgmt/messages.hpp"

namespace tg
{

std::optional<std::int32_t> measurementIntegerPart(double v)
{
    return integerPart<std::int32_t>(v);
}

double defaultBaseThreshold(std::string_view manufacturer)
{
    return manufacturer == kIntelManufacturer ? 97.0 : 100.0;
}

} // namespace tg
