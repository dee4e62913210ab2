// The whole protection path with the real binary: a controller event about a
// hot CPU leads, after the dwell and a confirming reading, to the lifecycle-log
// comment and the forced power-off, in that order; a reading that falls back
// during the dwell leads to nothing.

#include "service_world.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tg::test
{
namespace
{

using namespace std::chrono_literals;

constexpr const char* kConfigPath = "/kovra/plugins/Plugin.Integrated.5307-aa103/config";
constexpr const char* kStatusPath = "/kovra/plugins/Plugin.Integrated.5307-aa103/status";
constexpr const char* kCommentTarget =
    "/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/OrloTQService/Actions/"
    "OrloTQService.InsertCommentInTQLog";

class ProtectionE2E : public ::testing::Test
{
  protected:
    // Returns with the service subscribed, so an event can be sent right away. The reading should
    // be set before this call, as the service may read the sensor as soon as an event arrives.
    void startMonitoring()
    {
        world.startService();
        ASSERT_TRUE(world.waitForEndpoint());
        EXPECT_EQ(world.curl("POST", kConfigPath, R"({"ThermalPlugin":{"Hysteresis":"1"}})"),
                  "201\n{\"ThermalPlugin\":{\"Hysteresis\":\"1\"}}\n");
        ASSERT_TRUE(world.stream()->waitStarted(20s)) << world.serviceStderr();
    }

    void sendCpu1Event()
    {
        world.stream()->write("id: 1\ndata: " + sensorEventData(kCpu1Sensor) + "\n\n");
    }

    // Targets of the requests after the subscription, in order.
    std::vector<fakebmc::RecordedRequest> afterSubscription()
    {
        // Works on the controller's whole request list in arrival order; everything up to the
        // first subscription is start-up traffic and is skipped.
        const auto all = world.bmc().requests();
        std::vector<fakebmc::RecordedRequest> out;
        bool seen = false;
        for (const auto& r : all)
        {
            // rfind with position 0 is a prefix test, so the query of the subscription does not
            // matter. The subscription itself, and any repeated one, is left out of the result.
            if (r.target.rfind("/redfish/v1/SSE", 0) == 0)
            {
                seen = true;
                continue;
            }
            // Reads of the power state and of manager attributes are dropped by a substring of
            // their target, so the expected sequences need not say where they fall.
            if (seen && r.target.find("PowerState") == std::string::npos &&
                r.target.find("Attributes") == std::string::npos)
            {
                out.push_back(r);
            }
        }
        return out;
    }

    ServiceWorld world;
};

TEST_F(ProtectionE2E, SustainedOverTemperatureForcesThePowerOff)
{
    world.setReading(kCpu1Sensor, 95);
    startMonitoring();
    // Taken before the event is sent, so the measured time covers the whole dwell and can only be
    // longer than it.
    const auto start = std::chrono::steady_clock::now();
    sendCpu1Event();
    ASSERT_TRUE(waitFor([&] { return !world.requestsTo(kResetTarget).empty(); }, 20s))
        << world.serviceStderr();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1s); // the dwell of the hysteresis lies between the readings

    const auto reqs = afterSubscription();
    // Comments before the event (the monitoring announcement) are left out.
    std::vector<std::string> seq;
    // Recording starts at the first request for exactly the sensor path. A target with a query,
    // such as the threshold read, does not compare equal and would not start it.
    bool readingSeen = false;
    for (const auto& r : reqs)
    {
        if (r.target == kCpu1Sensor)
        {
            readingSeen = true;
        }
        if (readingSeen)
        {
            // The body is appended only when there is one, so a GET entry has no trailing space.
            seq.push_back(r.method + " " + r.target +
                          (r.body.empty() ? std::string() : " " + r.body));
        }
    }
    // The two GETs are the first and the confirming reading. The log comment has to come before
    // the power-off, and comparing the whole vector also catches an extra request in between.
    const std::vector<std::string> want = {
        std::string("GET ") + kCpu1Sensor,
        std::string("GET ") + kCpu1Sensor,
        std::string("POST ") + kCommentTarget +
            R"( {"Comment":"CPU temperature above DLC cooling limit. System shutdown initiated."})",
        std::string("POST ") + kResetTarget + R"( {"ResetType":"ForceOff"})",
    };
    EXPECT_EQ(seq, want);
    // The status names the reading of 95 and the limit of 92, which is 5 below the model's default
    // threshold of 97.
    EXPECT_EQ(world.curl("GET", kStatusPath),
              "200\n{\"PluginStatus\":\"CPU temperature 95 over the ShutdownTemperature "
              "threshold 92, shutdown initiated...\"}\n");
}

TEST_F(ProtectionE2E, ReadingBackBelowDuringTheDwellDoesNothing)
{
    // The queued 95 answers the first reading and the default 80 the later ones, so the CPU is hot
    // at the event and cool again at the confirmation.
    world.setReading(kCpu1Sensor, 80);
    world.bmc().queueReply(kCpu1Sensor, fakebmc::Reply::json(R"({"Reading":95})"));
    startMonitoring();
    sendCpu1Event();
    ASSERT_TRUE(waitFor([&] { return world.requestsTo(kCpu1Sensor).size() >= 2; }, 20s))
        << world.serviceStderr();
    // The first reading gave 95, so a status with 80 shows that the confirming reading has been
    // taken and evaluated.
    EXPECT_TRUE(waitFor(
        [&]
        {
            return world.curl("GET", kStatusPath) ==
                   "200\n{\"PluginStatus\":\"CPU temperature monitoring in progess, current CPU "
                   "temperature 80 \"}\n";
        },
        5s));
    // An absent request cannot be waited for; the pause gives a wrong power-off time to arrive
    // before the check.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(world.requestsTo(kResetTarget).empty());
}

} // namespace
} // namespace tg::test
