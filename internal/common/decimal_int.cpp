/*
 * Turns text into a signed 32-bit integer in two layers: scanDecimalInt checks the form and
 * converts, and parseDecimalInt turns its fault into an error that quotes the text.
 */
#include "common/decimal_int.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

namespace tg
{

namespace
{

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

DecimalInt scanDecimalInt(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    {
        digits.remove_prefix(1);
    }
    // Checking the digits first makes a stray character a syntax error even in an overlong number.
    // It also refuses "+-5", whose remainder "-5" from_chars would accept.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    {
        return {0, DecimalIntFault::invalidSyntax};
    }
    // from_chars takes a leading minus but not a plus.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // 2147483648 ends here, while -2147483648 still fits because the minus sign is converted
    // together with the digits.
    if (ec == std::errc::result_out_of_range)
    {
        return {0, DecimalIntFault::outOfRange};
    }
    if (ec != std::errc() || end != number.data() + number.size())
    {
        return {0, DecimalIntFault::invalidSyntax};
    }
    return {value, DecimalIntFault::none};
}

Result<std::int32_t> parseDecimalInt(std::string_view text)
{
    const DecimalInt scanned = scanDecimalInt(text);
    switch (scanned.fault)
    {
        case DecimalIntFault::none:
            return {scanned.value, {}};
        case DecimalIntFault::outOfRange:
            return {0, makeError("parsing \"" + std::string(text) + "\": value out of range")};
        case DecimalIntFault::invalidSyntax:
            break;
    }
    return {0, makeError("parsing \"" + std::string(text) + "\": invalid syntax")};
}

} // namespace tg
