/*
 * ASCII case helpers, and a float formatter that lets std::to_chars find the shortest digits, then
 * picks the notation from the decimal exponent.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tg
{

namespace
{

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

std::string formatFloat(double v)
{
    if (std::isnan(v))
    {
        return "NaN";
    }
    if (std::isinf(v))
    {
        return v > 0 ? "+Inf" : "-Inf";
    }
    // Shortest digits in scientific form: [-]d[.ddd]e[+-]xx
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    (void)ec;
    std::string s(sci, end);
    const auto epos = s.find('e');
    // For "1.5e-07", epos is 3 and atoi reads "-07" as -7.
    const int exp = std::atoi(s.c_str() + epos + 1);
    // 0.0001 has exponent -4 and stays fixed, while 0.00001 becomes "1e-05"; 1e20 is written out
    // in 21 digits and 1e21 is not.
    if (exp < -4 || exp >= 21)
    {
        // The exponent always has at least two digits and a sign: 1e+21, 1e-05.
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        return s.substr(0, epos) + tail;
    }
    char fix[512];
    auto [fend, fec] = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
    (void)fec;
    return {fix, fend};
}

} // namespace tg
