/*
 * Drives the monitoring loop against a scripted controller and a virtual clock, checking which
 * requests it makes, how long it waits and which status it leaves. Some tests hand a text straight
 * to the loop through decide(), which plays the part of the event loop; others push to the queue
 * and run the real one with runUntil(). The plugin status, health record and reading history are
 * process-wide, so tests set them to a known state before they act.
 */
#include "protection/event_queue.hpp"
#include "protection/monitor.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/settings.hpp"
#include "protection/subscription.hpp"
#include "scripted_controller.hpp"
#include "sensor_paths.hpp"
#include "status/plugin_status.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

namespace tg
{
namespace
{

using testing::FakeClock;
using testing::ScriptedController;
using testing::SettingsMap;
using namespace std::chrono_literals;

// Fits confirming readings whose whole part is 95; other values need their own text.
const std::string kShutdownText =
    "CPU temperature 95 over the ShutdownTemperature threshold 92, shutdown initiated...";

// The status is compared character by character, so the spelling and the trailing space belong to
// the expected text.
std::string progress(int t)
{
    return "CPU temperature monitoring in progess, current CPU temperature " + std::to_string(t) +
           " ";
}

// Intel, base 97.0: shutdown temperature 92; the first refresh is done and
// its announcement cleared from the record. The watchdog watches no sensor,
// so the loop sees only what a test queues.
class MonitorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The refresh comes first so that the requests it makes are wiped with the record.
        // "before" is a marker: finding it later proves that the loop wrote no status.
        settings.refreshSettings();
        controller.clearRecord();
        pluginStatus().set("before");
    }

    // The order of these members matters: settings, watchdog and loop are built from the ones
    // above them and are destroyed before them.
    ScriptedController controller;
    SettingsMap store;
    FakeClock clock;
    ProtectionSettings settings{controller, store.lookup(), clock, "Intel", 97.0};
    EventQueue queue;
    ReadingWatchdog watchdog{queue, {}, clock};
    MonitoringLoop loop{controller, settings, watchdog, clock};
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// One text and its dwell as the event loop runs them when nothing else
// comes: true when it ended in a shutdown sequence (and its 30 s wait).
bool decide(MonitoringLoop& loop, FakeClock& clock, const std::string& text)
{
    // A moment already reached adds no wait. With hysteresis 0 the confirmation is due at once, so
    // the clock records just the 30 s after the shutdown.
    const auto sleepUntil = [&clock](TimePoint t)
    {
        if (t > clock.now())
        {
            clock.sleepFor(t - clock.now());
        }
    };
    loop.handleEvent(text);
    // handleEvent() takes the first reading and leaves a confirmation pending if it was over the
    // threshold. A confirmation that ends without a shutdown must leave nothing pending, or this
    // loop would go round again.
    while (auto at = loop.nextConfirmation())
    {
        sleepUntil(*at);
        if (loop.confirmDue())
        {
            // value() throws if a shutdown was reported without setting the end of its wait, which
            // would fail the test.
            sleepUntil(loop.afterShutdownUntil().value());
            return true;
        }
    }
    return false;
}

// One row: the hysteresis setting and CPU 1's scripted readings go in, and the remaining fields
// are the complete expected outcome, so an extra request or wait fails the row as well.
struct EventCase
{
    const char* name;
    std::string hysteresis;
    std::vector<std::optional<double>> readings; // nullopt: the read fails
    bool shutdown;
    std::vector<std::string> calls;
    std::vector<Duration> waits;
    std::string status;
};

TEST_F(MonitorTest, OneEventDecides)
{
    const std::string temp = "temp " + kCpu1;
    const std::string comment = std::string("comment ") + kShutdownComment;
    // The threshold is 92 and the status shows readings cut toward zero: 91.9 gives 91, 92.9 gives
    // 92 and -3.7 gives -3. A failed or unusable confirming read ends the decision without a
    // shutdown and leaves the first reading's progress text, here 95. Zero and negative hysteresis
    // still take a second reading, but without a dwell before it.
    const EventCase cases[] = {
        {"first reading below", "30", {91.9}, false, {temp}, {}, progress(91)},
        {"over then below", "30", {95, 80}, false, {temp, temp}, {30s}, progress(80)},
        {"over then over",
         "30",
         {95, 95.5},
         true,
         {temp, temp, comment, "shutdown"},
         {30s, 30s},
         kShutdownText},
        {"equal counts as over",
         "30",
         {92.0, 92.9},
         true,
         {temp, temp, comment, "shutdown"},
         {30s, 30s},
         "CPU temperature 92 over the ShutdownTemperature threshold 92, shutdown initiated..."},
        {"first read fails", "30", {std::nullopt}, false, {temp}, {}, "before"},
        {"confirming read fails",
         "30",
         {95, std::nullopt},
         false,
         {temp, temp},
         {30s},
         progress(95)},
        {"hysteresis 0",
         "0",
         {95, 95},
         true,
         {temp, temp, comment, "shutdown"},
         {30s},
         kShutdownText},
        {"hysteresis negative",
         "-5",
         {95, 95},
         true,
         {temp, temp, comment, "shutdown"},
         {30s},
         kShutdownText},
        {"hysteresis 1", "1", {95, 91}, false, {temp, temp}, {1s}, progress(91)},
        {"negative fraction toward zero", "30", {-3.7}, false, {temp}, {}, progress(-3)},
        // A reading that is no temperature drops the event.
        {"infinite reading", "30", {kInf}, false, {temp}, {}, "before"},
        {"NaN reading", "30", {std::nan("")}, false, {temp}, {}, "before"},
        {"reading beyond 32 bits", "30", {3e9}, false, {temp}, {}, "before"},
        {"over then infinite", "30", {95, kInf}, false, {temp, temp}, {30s}, progress(95)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // These locals stand in for the fixture's members, so requests, waits and scripted
        // readings of one row cannot leak into the next.
        ScriptedController ctl;
        SettingsMap st;
        st.set("Hysteresis", c.hysteresis);
        FakeClock fc;
        ProtectionSettings ps(ctl, st.lookup(), fc, "Intel", 97.0);
        ps.refreshSettings();
        ctl.clearRecord();
        pluginStatus().set("before");
        for (const auto& r : c.readings)
        {
            r ? ctl.addReading(kCpu1, *r) : ctl.addFailedReading(kCpu1);
        }
        MonitoringLoop ml(ctl, ps, watchdog, fc);
        // decide() does the whole run, so the comparisons below must stay after it.
        EXPECT_EQ(decide(ml, fc, kCpu1), c.shutdown);
        EXPECT_EQ(ctl.calls(), c.calls);
        EXPECT_EQ(fc.waits(), c.waits);
        EXPECT_EQ(pluginStatus().get(), c.status);
        if (c.shutdown)
        {
            // The status was set before the comment went out.
            EXPECT_EQ(ctl.statusAtComment(), std::vector<std::string>{c.status});
        }
    }
}

TEST_F(MonitorTest, TextWithoutCpuPrefixIsSkippedWithoutRequests)
{
    // SetUp's refresh has already read the store, so the test compares with this count and not
    // with zero.
    const int readsBefore = store.reads();
    for (const std::string text : {"bad response from event source: 404 Not Found",
                                   "/redfish/v1/Chassis/System.Embedded.1/Sensors/FanTemp", ""})
    {
        loop.handleEvent(text);
    }
    EXPECT_TRUE(controller.calls().empty());
    EXPECT_EQ(store.reads(), readsBefore) << "no settings refresh";
    EXPECT_EQ(pluginStatus().get(), "before");
}

TEST_F(MonitorTest, PrefixAnywhereCountsAndRefreshesSettings)
{
    const std::string text = "x" + kCpu2;
    // Set after SetUp's refresh, so the loop can know the 7 only by refreshing again for this
    // event. The reading of 95 then starts a 7 s dwell and the 10 ends it without a shutdown.
    store.set("Hysteresis", "7");
    controller.addReading(text, 95);
    controller.addReading(text, 10);
    EXPECT_FALSE(decide(loop, clock, text));
    // The refresh for this event made the new hysteresis the dwell.
    EXPECT_EQ(clock.waits(), std::vector<Duration>{7s});
    EXPECT_EQ(settings.state().announcedHysteresis, 7);
}

TEST_F(MonitorTest, OneCpusDwellLeavesTheOtherReadAndTheShutdownLeadsBackToThePowerGate)
{
    // Traced in virtual time: off at 0 s, on at 30 s, where CPU 1 reads 95 and CPU 2 is read
    // during CPU 1's dwell. At 60 s CPU 1 confirms with 96 and the shutdown goes out; at 90 s the
    // power reads off, and at 120 s the fourth power read ends the run.
    controller.scriptPower({false, true, false, true}, true);
    controller.addReading(kCpu1, 95);
    controller.addReading(kCpu1, 96);
    controller.addReading(kCpu2, 50);
    queue.push(kCpu1);
    queue.push(kCpu2);
    loop.runUntil([this] { return controller.count("power") == 4; });

    const std::string comment = std::string("comment ") + kShutdownComment;
    EXPECT_EQ(controller.calls(),
              (std::vector<std::string>{"power", "power", "temp " + kCpu1, "temp " + kCpu2,
                                        "temp " + kCpu1, comment, "shutdown", "power", "power"}));
    // poll, dwell, after-shutdown wait, poll
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{30s, 30s, 30s, 30s}));
    EXPECT_EQ(
        pluginStatus().get(),
        "CPU temperature 96 over the ShutdownTemperature threshold 92, shutdown initiated...");
}

TEST_F(MonitorTest, QueueHoldsFourWhileTheHostIsOff)
{
    // Atomic because the test thread sets it while the clock's hook reads it during the loop's
    // waits.
    std::atomic<bool> powerOn{false};
    controller.setPowerDefault(false);
    clock.onWait(
        [&](Duration)
        {
            if (powerOn.load())
            {
                controller.setPowerDefault(true);
            }
            // Give the writer a chance; virtual time runs meanwhile.
            std::this_thread::sleep_for(1ms);
        });
    // Two more than the queue holds, so the fifth push has to block until the loop takes an event.
    // The readings run from 40 to 45, which makes 45 the last status.
    constexpr int kEvents = 6;
    for (int i = 0; i < kEvents; ++i)
    {
        controller.addReading(kCpu1, 40 + i);
    }
    std::atomic<int> pushed{0};
    std::thread writer(
        [&]
        {
            for (int i = 0; i < kEvents; ++i)
            {
                queue.push(kCpu1);
                // Counted after push() returns, so a blocked push is not included.
                ++pushed;
            }
        });
    std::thread reader([&] { loop.runUntil([&] { return controller.count("temp") == kEvents; }); });

    for (int i = 0; i < 2000 && pushed.load() < 4; ++i)
    {
        std::this_thread::sleep_for(1ms);
    }
    // Leaves time for a fifth push to get through, which would show that the queue has no limit at
    // four.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pushed.load(), 4) << "the writer waits behind a full queue";
    EXPECT_EQ(queue.size(), 4U);
    EXPECT_EQ(controller.count("temp"), 0U);

    // Must come before the joins: the writer finishes only once the loop takes events, and the
    // loop does that only with the power on.
    powerOn = true;
    writer.join();
    reader.join();
    EXPECT_EQ(controller.count("temp"), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(pluginStatus().get(), progress(45));
}

TEST_F(MonitorTest, ForcedPowerOffIsRecordedAndTheHealthFollows)
{
    protectionHealth().reset(clock);
    protectionHealth().streamConnected();
    readingHistory().reset(clock);
    readingHistory().setWatchedCpus(2);
    // CPU 2 read 11 minutes before the decision (outside the flight
    // recorder) and 30 s before it (inside).
    readingHistory().note(2, 50);
    clock.sleepFor(11min);
    readingHistory().note(2, 60);
    std::vector<ShutdownRecord> records;
    loop.setShutdownRecorder([&records](const ShutdownRecord& r) { records.push_back(r); });
    // The request to power off fails here, yet decide() still reports a shutdown, and the record
    // keeps the error text in place of a status.
    controller.setShutdownReply({0, makeError("read response: end of stream")});
    controller.addReading(kCpu1, 95.2);
    controller.addReading(kCpu1, 96.7);
    EXPECT_TRUE(decide(loop, clock, kCpu1));

    // ASSERT stops the test here, since front() on an empty vector is undefined.
    ASSERT_EQ(records.size(), 1U);
    const ShutdownRecord& r = records.front();
    EXPECT_EQ(r.cpu, "CPU1");
    // Cut, not rounded: 95.2 is recorded as 95 and 96.7 as 96.
    EXPECT_EQ(r.firstReading, 95);
    EXPECT_EQ(r.confirmingReading, 96);
    EXPECT_EQ(r.shutdownTemperature, 92);
    EXPECT_EQ(r.hysteresis, 30);
    EXPECT_EQ(r.comment, "204");
    EXPECT_EQ(r.reset, "read response: end of stream");
    // Twenty characters with T at index 10 and Z as the last one fit an ISO 8601 UTC time in whole
    // seconds, without fixing its value.
    EXPECT_EQ(r.time.size(), 20U) << r.time;
    EXPECT_EQ(r.time.substr(10, 1) + r.time.substr(19), "TZ") << r.time;
    // The flight recorder: both CPUs up to the decision (the confirming
    // reading), counted back from it.
    const std::vector<CpuHistory> flight = {{1, {{30, 95}, {0, 96}}}, {2, {{30, 60}}}};
    EXPECT_EQ(r.readings, flight);

    // Taken after the 30 s wait in decide(), so CPU 1's confirming reading is 30 s old and
    // protection still counts as active despite the failed power-off.
    const auto doc = protectionHealth().document();
    EXPECT_EQ(doc.at("Protection").as_string(), "active");
    const auto& cpu1 = doc.at("CPUs").at("CPU1").as_object();
    EXPECT_EQ(cpu1.at("Reading").as_int64(), 96);
    EXPECT_EQ(cpu1.at("Source").as_string(), "event");
    // The fixture's clock ends with the test, so the process-wide records go back to the real one.
    protectionHealth().reset(realClock());
    readingHistory().reset(realClock());
}

} // namespace
} // namespace tg
