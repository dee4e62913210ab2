// The monitoring loop driving the real management client against the fake
// controller over real TLS: from a queued sensor path to the forced power-off.

#include "fakebmc/fake_controller.hpp"
#include "mgmt/redfish_ops.hpp"
#include "protection/controller.hpp"
#include "protection/event_queue.hpp"
#include "protection/monitor.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/settings.hpp"
#include "protection/subscription.hpp"
#include "sensor_paths.hpp"
#include "status/plugin_status.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tg
{
namespace
{

using namespace std::chrono_literals;
using fakebmc::Reply;

// Runs the real settings, watchdog and monitoring loop against a fake Redfish controller and
// checks the exact requests it receives. Each test sets sensor replies, then calls run(), which
// queues sensor paths, drives the loop until it has nothing left to do and returns the recorded
// requests in order. Time comes from a fake clock, so waits are recorded instead of slept. The
// plugin status is shared by the process and is read after run() to see what the loop reported
// last.
class RedfishProtectionTest : public testing::ControllerFixture
{
  protected:
    RedfishProtectionTest() : ControllerFixture("tg-protection") {}

    void SetUp() override
    {
        // A fatal failure in the base setup ends this one here, before bmc is used.
        ASSERT_NO_FATAL_FAILURE(ControllerFixture::SetUp());
        // The defaults let a run get through its start: the host is on, liquid cooling is enabled,
        // and comment and reset posts are answered with 204. A test then only has to supply
        // readings.
        bmc->setDefaultReply(kPowerStatePath, Reply::json(R"({"PowerState":"On"})"));
        bmc->setDefaultReply(
            kLiquidPath,
            Reply::json(R"({"Attributes":{"ThermalConfig.1.LiquidCoolSetting":"Enabled"}})"));
        bmc->setDefaultReply(kTqCommentPath, Reply::plain(204));
        bmc->setDefaultReply(kResetPath, Reply::plain(204));
    }

    // Runs the loop over the queued texts with hysteresis 1 s; returns the
    // requests the controller saw, as "METHOD target body".
    std::vector<std::string> run(const std::vector<std::string>& texts)
    {
        RedfishController controller(*client, token_);
        // Only Hysteresis is stored, so the offset keeps its default of 5 and the base of 97 gives
        // a threshold of 97 - 5 = 92 in these tests.
        std::map<std::string, std::string> stored{{"Hysteresis", "1"}};
        ProtectionSettings settings(
            controller,
            [&stored](std::string_view, std::string_view key)
            {
                auto it = stored.find(std::string(key));
                return it == stored.end() ? std::string() : it->second;
            },
            clock, "Intel", 97.0);
        // All texts are pushed before the loop starts to take them out, so a test must not pass
        // more than the 16 that fit.
        EventQueue queue(16);
        for (const auto& t : texts)
        {
            queue.push(t);
        }
        ReadingWatchdog watchdog(queue, {}, clock);
        MonitoringLoop loop(controller, settings, watchdog, clock);
        // An empty queue alone is not enough to stop: the last path may have been taken out while
        // its dwell and confirming read are still to come, hence the check on idle() as well.
        loop.runUntil([&queue, &loop] { return queue.size() == 0 && loop.idle(); });
        std::vector<std::string> out;
        for (const auto& r : bmc->requests())
        {
            out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
        }
        return out;
    }

    TokenProvider token_ = [](bool) { return std::string("tok"); };
    testing::FakeClock clock;
};

// Both readings lie over 92, so the second GET confirms the first and the reset follows. The
// shutdown comment must be posted before the reset.
TEST_F(RedfishProtectionTest, HotCpuIsForcedOffAfterTheDwell)
{
    bmc->queueReply(kCpu1, Reply::json(R"({"Reading":95})"));
    bmc->queueReply(kCpu1, Reply::json(R"({"Reading":95.4})"));
    const auto requests = run({kCpu1});
    EXPECT_EQ(
        requests,
        (std::vector<std::string>{
            "GET " + std::string(kPowerStatePath),
            "GET " + kLiquidPath,
            "POST " + std::string(kTqCommentPath) +
                R"( {"Comment":"Kovra SDK plugin monitoring CPU Temperature for DLC cooling limit."})",
            "GET " + kCpu1,
            "GET " + kCpu1,
            "POST " + std::string(kTqCommentPath) +
                R"( {"Comment":"CPU temperature above DLC cooling limit. System shutdown initiated."})",
            "POST " + std::string(kResetPath) + R"( {"ResetType":"ForceOff"})",
        }));
    // The second reading, 95.4, is shown as 95: the fraction is dropped.
    EXPECT_EQ(
        pluginStatus().get(),
        "CPU temperature 95 over the ShutdownTemperature threshold 92, shutdown initiated...");
    // The first wait is the stored hysteresis of 1 s, between the two readings.
    EXPECT_EQ(clock.waits(), (std::vector<Duration>{1s, 30s}));
}

// The confirming reading of 91.9 becomes 91, under the threshold of 92. The five requests are
// power, liquid cooling, the monitoring comment and two readings, so neither a shutdown comment
// nor a reset went out.
TEST_F(RedfishProtectionTest, ConfirmingReadingBelowMeansNoReset)
{
    bmc->queueReply(kCpu1, Reply::json(R"({"Reading":95})"));
    bmc->queueReply(kCpu1, Reply::json(R"({"Reading":91.9})"));
    const auto requests = run({kCpu1});
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_EQ(requests.back(), "GET " + kCpu1);
    EXPECT_EQ(pluginStatus().get(),
              "CPU temperature monitoring in progess, current CPU temperature 91 ");
}

TEST_F(RedfishProtectionTest, ReadingsThatAreNoTemperatureAreDropped)
{
    struct Case
    {
        std::string reading;
        bool forcedOff;
    };
    // 1e400 is beyond a double, while 3e9 and -2147483649 fit a double but not 32 bits. The last
    // case shows that an ordinary fraction is still acted on.
    const std::vector<Case> cases = {
        {"1e400", false}, {"-1e400", false}, {"3e9", false}, {"-2147483649", false}, {"95.7", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reading);
        // The fake controller is shared by the cases, so its record is emptied to count only this
        // case's resets.
        bmc->clearRequests();
        // A default reply, unlike a queued one, also answers the confirming read.
        bmc->setDefaultReply(kCpu1, Reply::json(R"({"Reading":)" + c.reading + "}"));
        const auto requests = run({kCpu1});
        const auto resets =
            std::count(requests.begin(), requests.end(),
                       "POST " + std::string(kResetPath) + R"( {"ResetType":"ForceOff"})");
        EXPECT_EQ(resets, c.forcedOff ? 1 : 0);
        // A dropped reading never reaches the status either.
        if (c.forcedOff)
        {
            EXPECT_EQ(pluginStatus().get(), "CPU temperature 95 over the ShutdownTemperature "
                                            "threshold 92, shutdown initiated...");
        }
        else
        {
            EXPECT_EQ(pluginStatus().get().find("current CPU temperature"), std::string::npos)
                << pluginStatus().get();
        }
    }
}

TEST_F(RedfishProtectionTest, ControllerPathsThatCannotFormARequestAreDropped)
{
    bmc->setDefaultReply(kCpu1, Reply::json(R"({"Reading":40})"));
    // The first text carries a line break with an extra header, the second a control character.
    // With 40 well under the threshold, the good path costs one GET on top of the three requests
    // made at the start, four in all.
    const auto requests = run({kCpu1 + " HTTP/1.1\r\nX-Injected: yes", kCpu1 + "\x01", kCpu1});
    // Only the well-formed path reached the controller.
    EXPECT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests.back(), "GET " + kCpu1);
    for (const auto& r : bmc->requests())
    {
        EXPECT_EQ(r.header("X-Injected"), nullptr);
    }
}

} // namespace
} // namespace tg
