// The subscription $filter: what the service sends must select exactly the
// CPU sensors it names, and malformed filters must be refused, not treated
// as "everything".
#include "sse_filter.hpp"
#include "support/case_name.hpp"

#include <gtest/gtest.h>

namespace tg::bmcsim
{
namespace
{

// Puts filter texts through EventFilter::parse and checks which events the result selects, which
// OriginResource values it lists and which texts come back with an error. The matching rows run as
// separate parameterised cases, and a row whose filter does not parse stops before matches() is
// called. The three paths differ in a single digit, so a comparison looser than the full path
// would show up as a wrong match.
const std::string kCpu1 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp";
const std::string kCpu2 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU2Temp";
const std::string kCpu3 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU3Temp";

// The inner parentheses hold the two OriginResource terms together. Without them "and" would bind
// first, and a CPU 2 event of any EventType would match.
const std::string kTwoCpus = "(EventType eq 'Other') and ((OriginResource eq '" + kCpu1 +
                             "') or (OriginResource eq '" + kCpu2 + "'))";

struct MatchCase
{
    std::string name;
    std::string filter;
    // Filled by position in the rows below: eventType, originResource, messageId.
    EventFacts event;
    bool matches;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// MatchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os)
{
    using tg::testing::printField;
    *os << c.name;
    printField(os, "filter", c.filter);
    printField(os, "eventType", c.event.eventType);
    printField(os, "originResource", c.event.originResource);
    printField(os, "messageId", c.event.messageId);
    printField(os, "matches", c.matches);
}

class FilterMatch : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(FilterMatch, SelectsTheNamedEvents)
{
    const auto& c = GetParam();
    auto [filter, err] = EventFilter::parse(c.filter);
    ASSERT_FALSE(err) << err.text();
    // Take the "precedence" row with an Alert from CPU 2: (false and false) or true gives true. If
    // "or" bound tighter, it would be false and (false or true), which is false, and the row would
    // fail.
    EXPECT_EQ(filter.matches(c.event), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatch,
    ::testing::Values(
        MatchCase{"twoCpusFirst", kTwoCpus, {"Other", kCpu1, ""}, true},
        MatchCase{"twoCpusSecond", kTwoCpus, {"Other", kCpu2, ""}, true},
        MatchCase{"twoCpusNotThird", kTwoCpus, {"Other", kCpu3, ""}, false},
        MatchCase{"twoCpusWrongType", kTwoCpus, {"Alert", kCpu1, ""}, false},
        MatchCase{"oneCpuOnly",
                  "(EventType eq 'Other') and ((OriginResource eq '" + kCpu1 + "'))",
                  {"Other", kCpu2, ""},
                  false},
        // "and" binds tighter than "or": Other-and-CPU1, or any CPU2 event.
        MatchCase{"precedence",
                  "EventType eq 'Other' and OriginResource eq '" + kCpu1 +
                      "' or OriginResource eq '" + kCpu2 + "'",
                  {"Alert", kCpu2, ""},
                  true},
        MatchCase{"precedenceLeft",
                  "EventType eq 'Other' and OriginResource eq '" + kCpu1 +
                      "' or OriginResource eq '" + kCpu2 + "'",
                  {"Alert", kCpu1, ""},
                  false},
        MatchCase{"upperCaseKeywords",
                  "EventType EQ 'Other' AND NOT (OriginResource eq '" + kCpu1 + "')",
                  {"Other", kCpu2, ""},
                  true},
        MatchCase{"ne", "OriginResource ne '" + kCpu1 + "'", {"Other", kCpu1, ""}, false},
        MatchCase{"quotedQuote", "MessageId eq 'it''s'", {"Other", kCpu1, "it's"}, true},
        MatchCase{"empty", "", {"Anything", "/x", ""}, true}),
    tg::testing::CaseName{});

TEST(Filter, ListsTheOriginResourcesInOrder)
{
    auto [filter, err] = EventFilter::parse(kTwoCpus);
    ASSERT_FALSE(err);
    // The vectors are compared element by element, so the resources must come in the order the
    // filter text names them, CPU 1 before CPU 2.
    EXPECT_EQ(filter.originResources(), (std::vector<std::string>{kCpu1, kCpu2}));
}

TEST(Filter, RefusesMalformedText)
{
    for (const std::string text : {
             "(EventType eq 'Other'",                         // missing ")"
             "EventType eq 'Other')",                         // stray ")"
             "OriginResource eq '/redfish/v1/x",              // unterminated quote
             "Origin eq '/x'",                                // unknown property
             "EventType 'Other'",                             // no operator
             "EventType eq",                                  // no value
             "EventType eq 'Other' and",                      // dangling "and"
             "(EventType eq 'Other') (EventType eq 'Other')", // no joining word
         })
    {
        EXPECT_TRUE(EventFilter::parse(text).err) << text;
    }
    // The parentheses balance, 100 open and 100 closed, so the depth alone is the reason for
    // refusal. The test does not pin the exact limit.
    EXPECT_TRUE(
        EventFilter::parse(std::string(100, '(') + "EventType eq 'Other'" + std::string(100, ')'))
            .err)
        << "nesting is bounded";
}

} // namespace
} // namespace tg::bmcsim
