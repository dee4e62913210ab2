/*
 * Pins the exact text that numbers and errors take in joined messages, and checks that errors
 * match by identity, not by wording.
 */
#include "common/error.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

TEST(Text, FloatNaturalForm)
{
    // The pairs 1e20/1e21 and 0.0001/0.00001 sit on either side of the switch to exponent form,
    // where a one-digit exponent is padded: 1e-05.
    const std::vector<std::pair<double, std::string>> cases = {
        {97.0, "97"},
        {100.0, "100"},
        {96.9, "96.9"},
        {0.0, "0"},
        {-1.5, "-1.5"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {45.25, "45.25"},
    };
    for (const auto& [v, s] : cases)
    {
        EXPECT_EQ(formatFloat(v), s);
    }
}

TEST(Text, LineAndPrintStyles)
{
    const Error err = makeError("boom");
    EXPECT_EQ(lineStyle("a", 1, err, "b"), "a 1 boom b");
    // Print style: a space only between two neighbouring non-texts.
    EXPECT_EQ(printStyle("a", 1, 2, "b", 3.5), "a1 2b3.5");
    EXPECT_EQ(printStyle("error getting UC value, using default value ", err, 97.0),
              "error getting UC value, using default value boom 97");
    EXPECT_EQ(printStyle(" error getting CPU manufafacturer, default to Intel", err),
              " error getting CPU manufafacturer, default to Intelboom");
    // Two spaces: the text's own trailing one plus the separator lineStyle adds. An empty Error
    // still prints, as <nil>.
    EXPECT_EQ(lineStyle("Invalid config entry ", Error()), "Invalid config entry  <nil>");
}

TEST(Error, IdentityAndCause)
{
    const Error a = makeError("x");
    const Error b = makeError("x");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.is(a));
    // The wrapper's text is just the string passed in; the cause adds nothing to it and is matched
    // through is().
    const Error wrapped = wrapError("outer: x", a);
    EXPECT_TRUE(wrapped.is(a));
    EXPECT_FALSE(wrapped.is(b));
    EXPECT_EQ(wrapped.text(), "outer: x");
    EXPECT_EQ(Error().text(), "<nil>");
}

} // namespace
} // namespace tg
