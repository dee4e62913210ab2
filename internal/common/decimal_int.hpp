#pragma once
// Decimal integers as the service reads them from settings and from the
// event stream's "retry" field: an optional plus or minus sign followed by one
// or more decimal digits and nothing else, with a value inside the signed
// 32-bit range. Anything else (empty text, blanks, separators, fractions,
// non-ASCII digits, out-of-range values) is refused.

#include "common/error.hpp"

#include <cstdint>
#include <string_view>

namespace tg
{

enum class DecimalIntFault
{
    none,
    invalidSyntax,
    outOfRange,
};

struct DecimalInt
{
    std::int32_t value = 0;
    DecimalIntFault fault = DecimalIntFault::none;
};

// The value of text, or why it is none; allocates nothing.
DecimalInt scanDecimalInt(std::string_view text);

// The same as a result whose error names the text:
// parsing "<text>": invalid syntax | value out of range.
Result<std::int32_t> parseDecimalInt(std::string_view text);

} // namespace tg
