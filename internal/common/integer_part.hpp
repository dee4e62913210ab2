#pragma once
// The integer part of a double (truncation toward zero) as a signed integer
// type, defined for every input:
//  - integerPart: nothing when the value is NaN or infinite or its integer
//    part lies outside the type's range;
//  - saturatingIntegerPart: NaN gives 0, a value beyond the range gives the
//    type's minimum or maximum.

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace tg
{

template <std::signed_integral Int> std::optional<Int> integerPart(double v)
{
    if (!std::isfinite(v))
    {
        return std::nullopt;
    }
    const double t = std::trunc(v);
    // The range is [-2^n, 2^n); both ends are exact as doubles.
    constexpr auto lowest = static_cast<double>(std::numeric_limits<Int>::min());
    if (t < lowest || t >= -lowest)
    {
        return std::nullopt;
    }
    return static_cast<Int>(t);
}

template <std::signed_integral Int> Int saturatingIntegerPart(double v)
{
    if (std::isnan(v))
    {
        return 0;
    }
    if (const auto part = integerPart<Int>(v))
    {
        return *part;
    }
    return v < 0 ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
}

} // namespace tg
