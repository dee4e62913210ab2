#pragma once
// What counts as a temperature read from the controller: a finite number whose
// integer part (truncation toward zero) fits a signed 32-bit integer. Anything
// else (an infinite value from "1e400", a huge or NaN number) is no
// measurement, and the read that returned it counts as failed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tg
{

// The integer part of v, or nullopt when v is no measurement.
std::optional<std::int32_t> measurementIntegerPart(double v);

// The CPU 1 upper critical threshold assumed when the controller's cannot be
// read: 97 when the CPU maker is exactly "Intel", 100 otherwise.
double defaultBaseThreshold(std::string_view manufacturer);

} // namespace tg
