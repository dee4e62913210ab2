/*
 * Decodes single UTF-8 characters and repairs whole strings. sanitizeUtf8() copies ASCII runs
 * itself and asks decodeUtf8() only about bytes from 0x80 up, taking length 0 as the sign of an
 * invalid byte. Each round moves at least one byte on, so the walk ends on any input.
 */
#include "common/utf8.hpp"

namespace tg
{

Utf8Char decodeUtf8(std::string_view s, std::size_t at)
{
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80)
    {
        return {1, b0};
    }
    // The lead byte gives the length and the payload bits; the range of the
    // second byte rules out overlong forms, surrogates and values beyond
    // U+10FFFF.
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. Like stray
    // continuation bytes, they leave length at 0.
    if (b0 >= 0xC2 && b0 <= 0xDF)
    {
        length = 2;
        cp = b0 & 0x1FU;
    }
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        length = 3;
        cp = b0 & 0x0FU;
        if (b0 == 0xE0)
        {
            lo = 0xA0;
        }
        else if (b0 == 0xED)
        {
            hi = 0x9F;
        }
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        length = 4;
        cp = b0 & 0x07U;
        if (b0 == 0xF0)
        {
            lo = 0x90;
        }
        else if (b0 == 0xF4)
        {
            hi = 0x8F;
        }
    }
    // The subtraction cannot wrap since at is below s.size(). A sequence cut off by the end of the
    // text is invalid.
    if (length == 0 || s.size() - at < length)
    {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k)
    {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
        {
            return {};
        }
        // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, six bits a step.
        cp = (cp << 6) | (b & 0x3FU);
    }
    return {length, cp};
}

std::string sanitizeUtf8(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n)
    {
        if (static_cast<unsigned char>(in[i]) < 0x80)
        {
            // Copy the ASCII run at once.
            std::size_t j = i + 1;
            while (j < n && static_cast<unsigned char>(in[j]) < 0x80)
            {
                ++j;
            }
            out.append(in.data() + i, j - i);
            i = j;
            continue;
        }
        const Utf8Char c = decodeUtf8(in, i);
        if (c.length != 0)
        {
            out.append(in.data() + i, c.length);
            i += c.length;
        }
        else
        {
            // Only one byte is skipped, so a valid character right after a broken lead byte
            // survives; ED A0 80 gives three replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

} // namespace tg
