#pragma once
// What happened in a simulated run, as one line per event of the world
// ("  812.350 GET cpu1 -> 200 94.25"), folded into a digest as it goes so that
// two runs of one seed can be compared, and kept whole only when asked.

#include "common/clock.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tg::sim
{

class Trace
{
  public:
    explicit Trace(bool keepLines) : keep_(keepLines) {}

    void add(TimePoint at, std::string_view what);

    // FNV-1a over every line, in hexadecimal.
    [[nodiscard]] std::string digest() const;
    [[nodiscard]] const std::vector<std::string>& lines() const
    {
        return lines_;
    }
    [[nodiscard]] std::uint64_t count() const
    {
        return count_;
    }

  private:
    static constexpr std::size_t kTimeColumns = 10;

    void hashByte(char c)
    {
        hash_ ^= static_cast<unsigned char>(c);
        hash_ *= 1099511628211ULL;
    }

    bool keep_;
    std::uint64_t hash_ = 14695981039346656037ULL;
    std::uint64_t count_ = 0;
    std::vector<std::string> lines_;
};

// Seconds since the start of the run, to the millisecond: "812.350".
std::string secondsText(TimePoint at);

} // namespace tg::sim
