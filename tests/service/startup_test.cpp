/*
 * Checks the decisions taken while the service starts: whether the two controller attributes allow
 * it to run, which CPU facts it works with, how it waits for registration and which instance names
 * it accepts. Controller replies come from a scripted client and must be queued in the order the
 * startup code reads them. Registration runs on a fake clock, so its waits take no real time.
 */
#include "common/log.hpp"
#include "startup/startup.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_client.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

using testing::ScriptedHttpClient;

// The value is placed between the quotes without escaping, so it must not contain quotes or
// backslashes. The dotted name becomes one key, not a path.
std::string attrs(const std::string& name, const std::string& value)
{
    return R"({"Attributes":{")" + name + R"(":")" + value + R"("}})";
}

TEST(Gates, OnlyExactEnabledCounts)
{
    const TokenProvider token = [](bool) { return std::string("t"); };
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Enabled", true}, {"enabled", false}, {"Disabled", false}, {"Enabled ", false}};
    for (const auto& [value, want] : cases)
    {
        ScriptedHttpClient cl;
        // The first reply is for the liquid cooling check and the second for the thermal shutdown
        // check, matching the calls below.
        cl.push(200, attrs("PlatformCapability.1.LiquidCoolCapable", value));
        cl.push(200, attrs("ThermalConfig.1.SystemThermalShutdown", value));
        EXPECT_EQ(isLiquidCoolingCapable(cl, token), want) << value;
        EXPECT_EQ(isThermalShutdownCapable(cl, token), want) << value;
        const auto reqs = cl.requests();
        // The two attributes are read from different managers, so the paths are not
        // interchangeable.
        EXPECT_EQ(reqs[0].target, "/redfish/v1/Managers/Kovra.Embedded.1/Attributes?$select="
                                  "PlatformCapability.1.LiquidCoolCapable");
        EXPECT_EQ(reqs[1].target, "/redfish/v1/Managers/System.Embedded.1/Attributes?$select="
                                  "ThermalConfig.1.SystemThermalShutdown");
    }
    // An unreadable controller fails the first gate and passes the second.
    ScriptedHttpClient down;
    // No reply is queued for either call, and both checks return false, as they do for Disabled.
    EXPECT_FALSE(isLiquidCoolingCapable(down, token));
    EXPECT_FALSE(isThermalShutdownCapable(down, token));
}

TEST(CpuFacts, DefaultsTable)
{
    const TokenProvider token = [](bool) { return std::string("t"); };
    struct Case
    {
        std::string manufacturer; // empty: the read fails
        std::string count;        // empty: the read fails
        std::string threshold;    // empty: the read fails
        CpuFacts want;
        bool thresholdDefaulted; // the error line for the threshold is written
    };
    // A failed read falls back to Intel, one CPU, and a threshold of 97 for exactly Intel or 100
    // for another name, lowercase intel included. The large numbers probe the 32-bit integer
    // limits: 2147483648 is refused, while -2147483648.9 passes, since without its fraction it is
    // -2147483648 and still fits. -2147483649.5 does not fit.
    const std::vector<Case> cases = {
        {"Intel", "2", "96.5", {"Intel", 2, 96.5}, false},
        {"", "", "", {"Intel", 1, 97.0}, true},
        {"AMD", "2", "", {"AMD", 2, 100.0}, true},
        {"intel", "4", "", {"intel", 4, 100.0}, true},
        // A threshold that is no temperature is a failed read.
        {"Intel", "1", "1e400", {"Intel", 1, 97.0}, true},
        {"Intel", "1", "-1e400", {"Intel", 1, 97.0}, true},
        {"Intel", "1", "1e300", {"Intel", 1, 97.0}, true},
        {"Intel", "1", "2147483648", {"Intel", 1, 97.0}, true},
        {"AMD", "1", "-2147483649.5", {"AMD", 1, 100.0}, true},
        {"Intel", "1", "97.5", {"Intel", 1, 97.5}, false},
        {"Intel", "1", "-2147483648.9", {"Intel", 1, -2147483648.9}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.manufacturer + " " + c.count + " " + c.threshold);
        ScriptedHttpClient cl;
        if (c.manufacturer.empty())
        {
            cl.push(500);
        }
        else
        {
            cl.push(200, R"({"Manufacturer":")" + c.manufacturer + "\"}");
        }
        // An empty count or threshold leaves malformed JSON in the body, but the 500 sent with it
        // already makes the read fail.
        cl.push(c.count.empty() ? 500 : 200, R"({"ProcessorSummary":{"Count":)" + c.count + "}}");
        cl.push(c.threshold.empty() ? 500 : 200,
                R"({"Thresholds":{"UpperCritical":{"Reading":)" + c.threshold + "}}}");
        // Must exist before the facts are read, or the error line would be missed.
        testing::LogCapture log(testing::LogCapture::Sinks::both);
        const CpuFacts f = learnCpuFacts(cl, token);
        EXPECT_EQ(f.manufacturer, c.want.manufacturer);
        EXPECT_EQ(f.count, c.want.count);
        EXPECT_EQ(f.baseThreshold, c.want.baseThreshold);
        // Checked both ways: the line must appear when the default was used and be absent when the
        // threshold was read.
        EXPECT_EQ(log.text().find("error getting UC value, using default value") !=
                      std::string::npos,
                  c.thresholdDefaulted)
            << log.text();
    }
}

TEST(Registration, RetriesEverySixtySecondsUntilNoError)
{
    testing::FakeClock clock;
    int calls = 0;
    // The first three calls fail and the fourth succeeds, giving four attempts with three waits of
    // 60 seconds between them and none after the success.
    const int attempts = retryUntilRegistered(
        [&]() { return ++calls < 4 ? makeError("connection refused") : Error(); }, clock);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(clock.waits(), std::vector<Duration>(3, std::chrono::seconds(60)));
}

TEST(InstanceName, Validation)
{
    // Refused are the empty name, the two directory names and names containing a slash. Dots are
    // otherwise allowed, so ..x is valid.
    for (const std::string bad : {"", ".", "..", "a/b", "/"})
    {
        EXPECT_FALSE(isValidInstanceName(bad)) << bad;
    }
    for (const std::string good : {"1", "plugin-1", "a.b", "..x"})
    {
        EXPECT_TRUE(isValidInstanceName(good)) << good;
    }
}

} // namespace
} // namespace tg
