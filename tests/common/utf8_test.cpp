#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tg
{
namespace
{

// The code points the log quoting decides on, and the byte sequences that
// are refused at their first byte.
TEST(Utf8, DecodesShortestFormsOnly)
{
    struct Case
    {
        std::string bytes;
        std::size_t length;
        char32_t codePoint;
    };
    const Case cases[] = {
        {"A", 1, U'A'},
        {"\xC2\x80", 2, 0x80},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xE2\x80\xA8", 3, 0x2028},
        {"\xEF\xBB\xBF", 3, 0xFEFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xC0\xAF", 0, 0},         // overlong
        {"\xE0\x9F\xBF", 0, 0},     // overlong
        {"\xF0\x8F\xBF\xBF", 0, 0}, // overlong
        {"\xED\xA0\x80", 0, 0},     // surrogate
        {"\xF4\x90\x80\x80", 0, 0}, // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},         // a continuation byte alone
        {"\xE2\x80", 0, 0},     // cut short
        {"\xE2\x28\xA1", 0, 0}, // not a continuation byte
    };
    for (const auto& c : cases)
    {
        const Utf8Char got = decodeUtf8(c.bytes, 0);
        EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(c.bytes);
        if (c.length != 0)
        {
            EXPECT_EQ(static_cast<unsigned>(got.codePoint), static_cast<unsigned>(c.codePoint))
                << ::testing::PrintToString(c.bytes);
        }
    }
}

} // namespace
} // namespace tg
