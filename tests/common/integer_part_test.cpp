#include "common/integer_part.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace tg
{
namespace
{

// Both forms at the edges of a 32-bit and a 64-bit range, where the double
// that bounds the range is exact and the next integer above it is not held.
TEST(IntegerPart, TruncatesTowardZeroAndKnowsTheRange)
{
    using I32 = std::numeric_limits<std::int32_t>;
    using I64 = std::numeric_limits<std::int64_t>;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double k2to31 = 2147483648.0;
    constexpr double k2to63 = 9223372036854775808.0;
    struct Case
    {
        double v;
        std::optional<std::int32_t> part32;
        std::int64_t saturated64;
    };
    const Case cases[] = {
        {0.0, 0, 0},
        {96.9, 96, 96},
        {-96.9, -96, -96},
        {-0.5, 0, 0},
        {2147483647.9, I32::max(), 2147483647},
        {k2to31, std::nullopt, 2147483648},
        {-k2to31 - 0.5, I32::min(), -2147483648},
        {-k2to31 - 1.0, std::nullopt, -2147483649},
        {k2to63, std::nullopt, I64::max()},
        {-k2to63, std::nullopt, I64::min()},
        {-k2to63 * 2, std::nullopt, I64::min()},
        {1e300, std::nullopt, I64::max()},
        {kInf, std::nullopt, I64::max()},
        {-kInf, std::nullopt, I64::min()},
        {kNaN, std::nullopt, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(integerPart<std::int32_t>(c.v), c.part32) << c.v;
        EXPECT_EQ(saturatingIntegerPart<std::int64_t>(c.v), c.saturated64) << c.v;
    }
}

} // namespace
} // namespace tg
