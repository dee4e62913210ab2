#pragma once
// Decimal integers as the protection settings are written: an optional plus
// or minus sign followed by one or more decimal digits and nothing else, with
// a value inside the signed 32-bit range. Anything else (empty text, blanks,
// separators, fractions, out-of-range values) is an error naming the text.

#include "common/error.hpp"

#include <cstdint>
#include <string_view>

namespace tg
{

Result<std::int32_t> parseDecimalInt(std::string_view text);

} // namespace tg
