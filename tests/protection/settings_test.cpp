/*
 * Checks how stored options turn into a shutdown temperature and a hysteresis, when a set of
 * values is announced, and what holds back monitoring. The first tests cover the decimal parser
 * and the subtraction on their own; the rest call refreshSettings() on a scripted controller and
 * an in-memory store. A hold waits on the fake clock in steps of 30 s, so a test releases it from
 * the clock's onWait callback by changing the store or the controller. Results are read from the
 * settings state, the recorded calls and the process-wide plugin status.
 */
#include "common/decimal_int.hpp"
#include "protection/settings.hpp"
#include "scripted_controller.hpp"
#include "status/plugin_status.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>

namespace tg
{
namespace
{

using testing::FakeClock;
using testing::ScriptedController;
using testing::SettingsMap;
using namespace std::chrono_literals;

// The hold texts are compared character for character, including the two blanks after the comma.
constexpr const char* kHoldNo = "CPU temperature monitoring not started,  ShutdownOpt set to No!";
constexpr const char* kHoldLiquid =
    "CPU temperature monitoring not started,  Liquid Coooling not configured!";

std::string announcement(int temp, int hyst)
{
    return "CPU temperature monitoring started: ShutdownTemperature " + std::to_string(temp) +
           ", Hysteresis " + std::to_string(hyst) + " secs";
}

// The value is compared only when ok is true; the 0 in the failing rows is not checked.
struct DecimalCase
{
    std::string text;
    bool ok;
    std::int32_t value;
};

TEST(DecimalInt, AcceptsOnlySignAndDigitsInInt32Range)
{
    // One optional sign and at least one digit, nothing else: blanks are not trimmed, and
    // fractions, separators and base prefixes fail. The limits are tested on both sides, so
    // 2147483647 passes and 2147483648 fails.
    const DecimalCase cases[] = {
        {"0", true, 0},
        {"5", true, 5},
        {"+7", true, 7},
        {"-12", true, -12},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<std::int32_t>::min()},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"--5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"5.0", false, 0},
        {"1_000", false, 0},
        {"1,000", false, 0},
        {"0x10", false, 0},
        {"five", false, 0},
        {"\xd9\xa5", false, 0}, // a non-ASCII digit
    };
    for (const auto& c : cases)
    {
        auto r = parseDecimalInt(c.text);
        EXPECT_EQ(!r.err, c.ok) << '"' << c.text << '"';
        if (c.ok)
        {
            EXPECT_EQ(r.value, c.value) << c.text;
        }
        else
        {
            // The error must quote the rejected text, so that a log line shows even a blank at its
            // end: for "5 " the message contains the quotes and the blank.
            EXPECT_NE(r.err.text().find('"' + c.text + '"'), std::string::npos) << r.err.text();
        }
    }
}

// The result is base minus offset, held within 32 bits. 97 - (-2147483648) would be 2147483745, so
// it stops at 2147483647; the smallest value minus 5 stays at the smallest value.
TEST(ShutdownTemperature, StaysInRange)
{
    using Limits = std::numeric_limits<std::int32_t>;
    EXPECT_EQ(shutdownTemperatureFor(96, 5), 91);
    EXPECT_EQ(shutdownTemperatureFor(-3, 1), -4);
    EXPECT_EQ(shutdownTemperatureFor(97, Limits::min()), Limits::max());
    EXPECT_EQ(shutdownTemperatureFor(Limits::min(), 5), Limits::min());
}

class SettingsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A known text, so that a test can tell a status that was never written from one that was.
        pluginStatus().set("before");
    }
    // The result refers to the fixture's controller, store and clock, so changes made to them
    // after this call still reach it. The base is the threshold before the offset is taken off.
    ProtectionSettings make(std::string manufacturer, double base)
    {
        return ProtectionSettings(controller, store.lookup(), clock, std::move(manufacturer), base);
    }

    ScriptedController controller;
    SettingsMap store;
    FakeClock clock;
};

// Only the options under test are in stored; the others take their defaults, which are an offset
// of 5 for Intel, 8 for other makers, and a hysteresis of 30.
struct ValuesCase
{
    const char* name;
    std::string manufacturer;
    double base;
    std::map<std::string, std::string> stored;
    std::int32_t temperature;
    std::int32_t hysteresis;
};

TEST_F(SettingsTest, ComputesShutdownTemperatureAndHysteresis)
{
    // The maker must match "Intel" exactly: "intel" with a base of 100 gives 100 - 8 = 92, where
    // the Intel offset would give 95. Fractions are cut toward zero, so -3.7 becomes -3 and then
    // -8. An unusable base falls back to 97 for Intel and 100 for others, so both end at 92. A
    // negative offset raises the threshold: 100 - (-3) = 103.
    const ValuesCase cases[] = {
        {"intel defaults", "Intel", 97.0, {}, 92, 30},
        {"other maker defaults", "AMD", 100.0, {}, 92, 30},
        {"any other text is another maker", "intel", 100.0, {}, 92, 30},
        {"manufacturer with a blank", "Intel ", 100.0, {}, 92, 30},
        {"fraction dropped first", "Intel", 96.9, {}, 91, 30},
        {"negative fraction toward zero", "Intel", -3.7, {}, -8, 30},
        // A base threshold that is no measurement is the maker's default.
        {"infinite base", "Intel", std::numeric_limits<double>::infinity(), {}, 92, 30},
        {"minus infinite base", "AMD", -std::numeric_limits<double>::infinity(), {}, 92, 30},
        {"NaN base", "Intel", std::numeric_limits<double>::quiet_NaN(), {}, 92, 30},
        {"base beyond 32 bits", "Intel", 2147483648.0, {}, 92, 30},
        {"AMD key ignored for Intel", "Intel", 97.0, {{"ShutdownTempOffset-AMD", "1"}}, 92, 30},
        {"Intel key ignored for others", "AMD", 100.0, {{"ShutdownTempOffset-Intel", "1"}}, 92, 30},
        {"Intel offset", "Intel", 97.0, {{"ShutdownTempOffset-Intel", "10"}}, 87, 30},
        {"AMD offset negative", "AMD", 100.0, {{"ShutdownTempOffset-AMD", "-3"}}, 103, 30},
        {"invalid offset", "Intel", 97.0, {{"ShutdownTempOffset-Intel", "4.5"}}, 92, 30},
        {"hysteresis zero", "Intel", 97.0, {{"Hysteresis", "0"}}, 92, 0},
        {"hysteresis negative", "Intel", 97.0, {{"Hysteresis", "-5"}}, 92, -5},
        {"hysteresis with plus", "Intel", 97.0, {{"Hysteresis", "+10"}}, 92, 10},
        {"hysteresis invalid", "Intel", 97.0, {{"Hysteresis", "10s"}}, 92, 30},
        {"ShutdownOpt lower case", "Intel", 97.0, {{"ShutdownOpt", "no"}}, 92, 30},
        {"ShutdownOpt upper case", "Intel", 97.0, {{"ShutdownOpt", "NO"}}, 92, 30},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case gets its own store, controller and clock, so the counts and waits checked
        // below belong to it alone.
        SettingsMap local;
        for (const auto& [k, v] : c.stored)
        {
            local.set(k, v);
        }
        ScriptedController ctl;
        FakeClock fc;
        ProtectionSettings settings(ctl, local.lookup(), fc, c.manufacturer, c.base);
        settings.refreshSettings();
        EXPECT_EQ(settings.state().shutdownTemperature, c.temperature);
        EXPECT_EQ(settings.state().hysteresis, c.hysteresis);
        // The "no" and "NO" rows rely on this: only the exact text "No" switches the shutdown off.
        EXPECT_TRUE(fc.waits().empty()) << "no hold expected";
        EXPECT_EQ(pluginStatus().get(), announcement(c.temperature, c.hysteresis));
        EXPECT_EQ(ctl.count("comment"), 1U);
    }
}

TEST_F(SettingsTest, FirstRefreshAnnouncesOnceInOrder)
{
    auto settings = make("Intel", 97.0);
    settings.refreshSettings();
    // Liquid cooling is read before anything is announced.
    EXPECT_EQ(controller.calls(),
              (std::vector<std::string>{"liquid", std::string("comment ") + kMonitoringComment}));
    // The status was already the announcement when the comment went out.
    EXPECT_EQ(controller.statusAtComment(), std::vector<std::string>{announcement(92, 30)});
    EXPECT_TRUE(settings.state().monitoringStarted);
    EXPECT_EQ(settings.state().announcedShutdownTemperature, 92);
    EXPECT_EQ(settings.state().announcedHysteresis, 30);

    // Unchanged: no status change, no comment, and the controller setting is not read again.
    pluginStatus().set("loop status");
    settings.refreshSettings();
    EXPECT_EQ(pluginStatus().get(), "loop status");
    EXPECT_EQ(controller.calls().size(), 2U);
}

// The base 5.5 becomes 5, and 5 - 5 = 0. With a hysteresis of 0 as well, the first set counts as
// unchanged, so neither status nor comment is written, yet monitoring does start.
TEST_F(SettingsTest, AllZeroFirstSetIsNotAnnounced)
{
    store.set("ShutdownTempOffset-Intel", "5");
    store.set("Hysteresis", "0");
    auto settings = make("Intel", 5.5);
    settings.refreshSettings();
    EXPECT_EQ(settings.state().shutdownTemperature, 0);
    EXPECT_TRUE(settings.state().monitoringStarted);
    EXPECT_EQ(pluginStatus().get(), "before");
    EXPECT_EQ(controller.count("comment"), 0U);
}

// The option text is compared along with the two numbers. "Yes" holds nothing and changes no
// number, but still brings a second comment.
TEST_F(SettingsTest, ChangesAreAnnounced)
{
    auto settings = make("Intel", 97.0);
    settings.refreshSettings();

    // The option alone changes.
    store.set("ShutdownOpt", "Yes");
    settings.refreshSettings();
    EXPECT_EQ(controller.count("comment"), 2U);
    EXPECT_EQ(settings.state().announcedShutdownOption, "Yes");

    // A number changes.
    store.set("Hysteresis", "1");
    settings.refreshSettings();
    EXPECT_EQ(controller.count("comment"), 3U);
    EXPECT_EQ(pluginStatus().get(), announcement(92, 1));
    EXPECT_TRUE(clock.waits().empty());
}

TEST_F(SettingsTest, SwitchedOffHoldsUntilRemoved)
{
    auto settings = make("Intel", 97.0);
    settings.refreshSettings();
    store.set("ShutdownOpt", "No");
    std::vector<std::string> statusAtWait;
    // The callback gets the virtual time of the wait. The status is noted before the option is
    // removed, so the third entry, at 90 s, still shows the hold.
    clock.onWait(
        [&](Duration at)
        {
            statusAtWait.push_back(pluginStatus().get());
            if (at >= 90s)
            {
                store.erase("ShutdownOpt");
            }
        });
    settings.refreshSettings();
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{30s, 30s, 30s}));
    EXPECT_EQ(statusAtWait, (std::vector<std::string>{kHoldNo, kHoldNo, kHoldNo}));
    // The announced set is unchanged: the hold text stays.
    EXPECT_EQ(pluginStatus().get(), kHoldNo);
    // The single comment and the single liquid read both come from the first refresh: after the
    // hold the values equal the announced ones, and monitoring had already started.
    EXPECT_EQ(controller.count("comment"), 1U);
    EXPECT_EQ(controller.count("liquid"), 1U);
}

// The option is checked before the controller is asked. One liquid read in total, after a wait of
// 30 s, shows that none was made during the hold.
TEST_F(SettingsTest, SwitchedOffBeforeStartHoldsWithoutReadingTheController)
{
    store.set("ShutdownOpt", "No");
    clock.onWait([&](Duration) { store.set("ShutdownOpt", ""); });
    auto settings = make("Intel", 97.0);
    settings.refreshSettings();
    EXPECT_EQ(clock.waits(), std::vector<Duration>{30s});
    EXPECT_EQ(controller.calls().front(), "liquid");
    EXPECT_EQ(controller.count("liquid"), 1U);
}

TEST_F(SettingsTest, LiquidCoolingReadOnlyUntilStarted)
{
    controller.setLiquid(false);
    std::vector<std::string> statusAtWait;
    clock.onWait(
        [&](Duration at)
        {
            statusAtWait.push_back(pluginStatus().get());
            if (at >= 60s)
            {
                controller.setLiquid(true);
            }
        });
    auto settings = make("Intel", 97.0);
    settings.refreshSettings();
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{30s, 30s}));
    EXPECT_EQ(statusAtWait, (std::vector<std::string>{kHoldLiquid, kHoldLiquid}));
    // Read once per pass, at 0 s, 30 s and 60 s. The setting is turned on during the second wait,
    // so the third read ends the hold.
    EXPECT_EQ(controller.count("liquid"), 3U);
    EXPECT_EQ(pluginStatus().get(), announcement(92, 30));

    // Turned off later: no effect, not even read.
    controller.setLiquid(false);
    // A changed number makes the refresh announce again, which proves that it ran through without
    // reading liquid cooling.
    store.set("Hysteresis", "5");
    settings.refreshSettings();
    EXPECT_EQ(controller.count("liquid"), 3U);
    EXPECT_EQ(clock.waits().size(), 2U);
    EXPECT_EQ(pluginStatus().get(), announcement(92, 5));
}

TEST_F(SettingsTest, InvalidValuesWriteTheirInformationLines)
{
    store.set("ShutdownTempOffset-Intel", "abc");
    store.set("Hysteresis", "");
    // Captures at info level, because these lines are written as INFO and a stricter level would
    // leave them out.
    testing::LogCapture log(testing::LogCapture::Sinks::stderrOnly, LogLevel::info);
    {
        auto settings = make("Intel", 97.0);
        settings.refreshSettings();
    }
    // The bad Intel offset is still stored, but with maker AMD only the AMD key is used.
    store.set("ShutdownTempOffset-AMD", "1.5");
    {
        auto settings = make("AMD", 100.0);
        settings.refreshSettings();
    }
    const std::string text = log.text();
    for (const std::string msg : {
             "Invalid ShutdownTempOffset-Intel  value, using default value parsing \"abc\": "
             "invalid syntax",
             "Invalid Hysteresis  value, using default value  parsing \"\": invalid syntax",
             "Invalid ShutdownTempOffset-AMD  value, using default value  parsing \"1.5\": "
             "invalid syntax",
             "CPU temperature monitoring started: UC 92, dwellTime 30 secs\n",
         })
    {
        // The messages hold quotes and a line break, so they are put through the log's own quoting
        // before the search; the raw text would not be found.
        EXPECT_NE(text.find("level=INFO msg=" + quoteLogValue(msg)), std::string::npos)
            << msg << "\n"
            << text;
    }
}

} // namespace
} // namespace tg
