#include "mgmt/measurement.hpp"

#include "mgmt/messages.hpp"

#include <cmath>
#include <limits>

namespace tg
{

std::optional<std::int32_t> measurementIntegerPart(double v)
{
    using Limits = std::numeric_limits<std::int32_t>;
    if (!std::isfinite(v))
    {
        return std::nullopt;
    }
    const double t = std::trunc(v);
    if (t < static_cast<double>(Limits::min()) || t > static_cast<double>(Limits::max()))
    {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(t);
}

double defaultBaseThreshold(std::string_view manufacturer)
{
    return manufacturer == kIntelManufacturer ? 97.0 : 100.0;
}

} // namespace tg
