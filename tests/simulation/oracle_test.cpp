// The oracle's verdict on a power-off: two unused answers of one CPU at or
// over a limit in effect between them, the dwell apart.
#include "oracle.hpp"
#include "trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tg::sim
{
namespace
{

using namespace std::chrono_literals;

TimePoint at(Duration d)
{
    return TimePoint{} + d;
}

// One settings change, in effect from its offset until the next entry's. The cases use the
// hysteresis as the dwell in seconds: with 10, answers at 100s and 110s justify a power-off, and
// at 100s and 109s they don't.
struct Change
{
    Duration at;
    std::int32_t limit;
    std::int32_t hysteresis;
};

struct Reading
{
    Duration at;
    double temperature;
};

// Each list must ascend in time, because falsePowerOffs() walks it once with a cursor that never
// goes back.
struct Case
{
    const char* name;
    std::vector<Change> settings;
    std::vector<Reading> cpu1;
    std::vector<Duration> forceOffs;
    int falsePowerOffs;
};

// Merges the three lists into one sequence of calls to a new oracle, so a case leaves nothing
// behind for the next.
int falsePowerOffs(const Case& c)
{
    Trace trace(false);
    Oracle oracle(2, trace);
    oracle.hostPower(at(0s), true);
    std::size_t next = 0;
    const auto settleTo = [&](Duration t)
    {
        // Uses <=, so a change at the very time of a reading or power-off is in effect for it.
        for (; next < c.settings.size() && c.settings[next].at <= t; ++next)
        {
            const Change& s = c.settings[next];
            oracle.settings(at(s.at), {s.limit, s.hysteresis, false});
        }
    };
    std::size_t off = 0;
    for (const Reading& r : c.cpu1)
    {
        // Strictly earlier power-offs go first, so one at the same time as a reading follows it.
        // With readings at 100s and 120s and a power-off at 110s, the oracle has seen a single
        // answer when it judges.
        for (; off < c.forceOffs.size() && c.forceOffs[off] < r.at; ++off)
        {
            settleTo(c.forceOffs[off]);
            oracle.forceOffReceived(at(c.forceOffs[off]));
        }
        settleTo(r.at);
        oracle.readAsked(at(r.at - 1ms), 1);
        oracle.readEnded(at(r.at), 1, 200, r.temperature);
    }
    // Power-offs at or after the last reading are still to be delivered; most cases have theirs
    // here.
    for (; off < c.forceOffs.size(); ++off)
    {
        settleTo(c.forceOffs[off]);
        oracle.forceOffReceived(at(c.forceOffs[off]));
    }
    const auto& v = oracle.violations();
    // Other violations are left out of the count. The match is on the message text, so rewording
    // it in the oracle would make every count 0 and fail just the cases that expect 1.
    return static_cast<int>(std::count_if(
        v.begin(), v.end(),
        [](const std::string& s) { return s.find("false power-off") != std::string::npos; }));
}

TEST(OracleJustify, PowerOffNeedsTwoUnusedAnswersOverALimitTheDwellApart)
{
    // The last five cases turn on which settings count. With the limit lowered from 100 to 90 at
    // 200s, 95 at 150s pairs with 95 at 215s. With it raised from 80 to 100 at 300s, 85 at 290s
    // still counts, but 85 at 330s is too late.
    const std::vector<Case> cases = {
        {"the dwell apart", {{0s, 90, 10}}, {{100s, 95}, {110s, 95}}, {111s}, 0},
        {"closer than the dwell", {{0s, 90, 10}}, {{100s, 95}, {109s, 95}}, {110s}, 1},
        {"second under the limit", {{0s, 90, 10}}, {{100s, 95}, {115s, 85}}, {116s}, 1},
        {"first under the limit", {{0s, 90, 10}}, {{100s, 85}, {115s, 95}}, {116s}, 1},
        {"at the limit counts", {{0s, 90, 0}}, {{100s, 90}, {100s, 90}}, {101s}, 0},
        {"an answer after the power-off", {{0s, 90, 10}}, {{100s, 95}, {120s, 95}}, {110s}, 1},
        {"one pair, two power-offs", {{0s, 90, 10}}, {{100s, 95}, {110s, 95}}, {111s, 112s}, 1},
        {"two pairs, two power-offs",
         {{0s, 90, 10}},
         {{100s, 95}, {110s, 95}, {120s, 95}},
         {121s, 122s},
         0},
        {"a lower limit set between the answers",
         {{0s, 100, 10}, {200s, 90, 10}},
         {{150s, 95}, {215s, 95}},
         {216s},
         0},
        {"the first answer's limit, changed within the slack",
         {{0s, 80, 10}, {300s, 100, 10}},
         {{290s, 85}, {400s, 85}},
         {401s},
         0},
        {"a first answer long after the limit went up",
         {{0s, 80, 10}, {300s, 100, 10}},
         {{100s, 70}, {330s, 85}, {400s, 85}},
         {401s},
         1},
        {"a longer dwell set between the answers, the shorter still in effect at the first",
         {{0s, 90, 10}, {105s, 60, 60}},
         {{100s, 95}, {112s, 95}},
         {113s},
         0},
        {"answers older than the answer memory",
         {{0s, 90, 10}},
         {{100s, 95}, {110s, 95}, {2500s, 80}},
         {2501s},
         1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(falsePowerOffs(c), c.falsePowerOffs) << c.name;
    }
}

} // namespace
} // namespace tg::sim
