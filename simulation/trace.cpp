#include "trace.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace tg::sim
{

namespace
{

// Room for the seconds of any time point, a point and three digits.
using SecondsBuffer = std::array<char, 32>;

// secondsText(at), written into buffer.
std::string_view writeSeconds(TimePoint at, SecondsBuffer& buffer)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 4, ms / 1000).ptr;
    const auto fraction = static_cast<int>(ms % 1000);
    *end++ = '.';
    *end++ = static_cast<char>('0' + fraction / 100);
    *end++ = static_cast<char>('0' + fraction / 10 % 10);
    *end++ = static_cast<char>('0' + fraction % 10);
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

} // namespace

std::string secondsText(TimePoint at)
{
    SecondsBuffer buffer{};
    return std::string(writeSeconds(at, buffer));
}

void Trace::add(TimePoint at, std::string_view what)
{
    // The line is secondsText(at) right-aligned in 10 columns, a space and
    // what. A run adds thousands of lines an hour, nearly all only hashed:
    // the parts are hashed where they lie.
    SecondsBuffer seconds{};
    const std::string_view time = writeSeconds(at, seconds);
    const std::size_t pad = time.size() < kTimeColumns ? kTimeColumns - time.size() : 0;
    for (std::size_t i = 0; i < pad; ++i)
    {
        hashByte(' ');
    }
    for (const char c : time)
    {
        hashByte(c);
    }
    hashByte(' ');
    for (const char c : what)
    {
        hashByte(c);
    }
    hashByte('\n');
    ++count_;
    if (keep_)
    {
        std::string line(pad, ' ');
        line.append(time).append(1, ' ').append(what);
        lines_.push_back(std::move(line));
    }
}

std::string Trace::digest() const
{
    return fmt::format("{:016x}", hash_);
}

} // namespace tg::sim
