/*
 * Checks the sign and digits by hand before std::from_chars converts the text, so the conversion
 * sees only an optional minus and digits. Errors quote the whole text as given, sign included.
 */
#include "protection/decimal_int.hpp"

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

Error parseError(std::string_view text, std::string_view why)
{
    return makeError("parsing \"" + std::string(text) + "\": " + std::string(why));
}

} // namespace

Result<std::int32_t> parseDecimalInt(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    {
        digits.remove_prefix(1);
    }
    // A lone "-" leaves digits empty, and "+-5" leaves "-5", whose minus is no digit. Past this
    // check text is not empty, which text.front() below needs.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    {
        return {0, parseError(text, "invalid syntax")};
    }
    // from_chars takes a leading minus but not a plus.
    std::string_view number = text.front() == '+' ? digits : text;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range)
    {
        return {0, parseError(text, "value out of range")};
    }
    if (ec != std::errc() || end != number.data() + number.size())
    {
        return {0, parseError(text, "invalid syntax")};
    }
    return {value, {}};
}

} // namespace tg
