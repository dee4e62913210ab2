#pragma once
// UTF-8 as the service checks it in log values and JSON input: a sequence is
// valid when it is the shortest form of a code point up to U+10FFFF that is
// no surrogate. Anything else is taken one byte at a time as invalid.

#include <cstddef>
#include <string>
#include <string_view>

namespace tg
{

struct Utf8Char
{
    std::size_t length = 0; // 1 to 4; 0 when the byte at the start is invalid
    char32_t codePoint = 0;
};

// The character that starts at s[at] (at < s.size()).
Utf8Char decodeUtf8(std::string_view s, std::size_t at);

// Replaces each byte that is not part of a valid UTF-8 sequence (surrogate
// encodings and overlong forms included) by U+FFFD.
std::string sanitizeUtf8(std::string_view in);

} // namespace tg
