// The operator's view with the real binary: the health document follows the
// protection, a forced power-off leaves one shutdown record that a restart of
// the service keeps, and an unreadable record file is kept aside without
// touching the settings.

#include "service_world.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tg::test
{
namespace
{

using namespace std::chrono_literals;

constexpr const char* kPrefix = "/kovra/plugins/Plugin.Integrated.5307-aa103";

std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class OperatorE2E : public ::testing::Test
{
  protected:
    void start()
    {
        world.startService();
        ASSERT_TRUE(world.waitForEndpoint());
    }
    // The order matters: the old process is gone before its socket file is removed, and the new
    // stream is in place before the next process can subscribe.
    void restart()
    {
        // waitExit reaps the child and resets pid_, which startService would otherwise overwrite
        // while the old process is still unreaped.
        world.killService(SIGKILL);
        world.waitExit(10s);
        // A killed service leaves its socket file; the host clears it.
        std::filesystem::remove(world.endpointSocket());
        // From here on stream() means the one the restarted process will subscribe to, so later
        // waits and writes concern that process and not the killed one.
        world.newStream();
        start();
    }
    std::string health()
    {
        return world.curl("GET", std::string(kPrefix) + "/health");
    }
    // Writes one server-sent event; the blank line at the end completes it. The event only names
    // the sensor, so the service has to fetch the value, and setReading must come first to decide
    // what it finds.
    void sendCpu1Event()
    {
        world.stream()->write("id: 1\ndata: " + sensorEventData(kCpu1Sensor) + "\n\n");
    }
    std::filesystem::path storage() const
    {
        return world.root() / "mnt/storage";
    }

    ServiceWorld world;
};

TEST_F(OperatorE2E, HealthAndOneShutdownRecordThatARestartKeeps)
{
    world.setReading(kCpu1Sensor, 40);
    start();
    EXPECT_EQ(world
                  .curl("POST", std::string(kPrefix) + "/config",
                        R"({"ThermalPlugin":{"Hysteresis":"1"}})")
                  .substr(0, 4),
              "201\n");
    // The event may only be written once the service has subscribed.
    ASSERT_TRUE(world.stream()->waitStarted(20s)) << world.serviceStderr();
    sendCpu1Event();
    ASSERT_TRUE(
        waitFor([&] { return contains(health(), R"("Reading":40,"Source":"event")"); }, 20s))
        << health();
    const std::string healthy = health();
    EXPECT_TRUE(contains(healthy, R"("Protection":"active")")) << healthy;
    // The setting was posted as the string "1" and is shown here as a number.
    EXPECT_TRUE(contains(healthy, R"("Hysteresis":1,)")) << healthy;
    // The model's critical threshold is 97 by default, and the shutdown is expected 5 below it, at
    // 92.
    EXPECT_TRUE(contains(healthy, R"("ShutdownTemperature":92)")) << healthy;
    EXPECT_TRUE(contains(healthy, R"("State":"connected")")) << healthy;
    EXPECT_TRUE(contains(healthy, R"("Shutdowns":{"Count":0,"Last":null})")) << healthy;

    // 96 is above 92 and stays in place, so the first and the confirming reading both see it.
    world.setReading(kCpu1Sensor, 96);
    sendCpu1Event();
    ASSERT_TRUE(waitFor([&] { return !world.requestsTo(kResetTarget).empty(); }, 20s))
        << world.serviceStderr();
    // A separate wait, because the controller has recorded the reset request before the service
    // has handled the reply, and the record contains that reply's status.
    ASSERT_TRUE(waitFor([&] { return contains(health(), R"("Count":1)"); }, 10s)) << health();
    // "Comment" and, further on, "Reset" hold the status codes the fake controller gave: 200 for
    // the log comment and 204 for the power-off.
    const std::string record =
        R"({"CPU":"CPU1","Comment":"200","ConfirmingReading":96,"FirstReading":96,)"
        R"("Hysteresis":1,"Readings":{"CPU1":[)";
    const std::string listed = world.curl("GET", std::string(kPrefix) + "/shutdowns");
    // The 5 is the length of "200\n[". Only the beginning is compared, because the list of
    // readings that follows depends on timing.
    EXPECT_EQ(listed.substr(0, 5 + record.size()), "200\n[" + record) << listed;
    // The flight recorder ends with the confirming reading, in the step of
    // the decision.
    EXPECT_TRUE(
        std::regex_search(listed, std::regex(R"(\{"Reading":96,"SecondsBefore":[0-9]\}\])")))
        << listed;
    EXPECT_TRUE(contains(listed, R"(]},"Reset":"204","ShutdownTemperature":92,"Time":")"))
        << listed;
    EXPECT_TRUE(contains(readFile(storage() / "shutdowns.json"), R"({"Count":1,"Records":[)"));

    restart();
    // The new process can only know this count from the file in the storage directory.
    ASSERT_TRUE(waitFor([&] { return contains(health(), R"("Shutdowns":{"Count":1,)"); }, 10s))
        << health();
    // The fake controller outlives the restart and keeps its request list, so one entry means that
    // the restarted service sent no second power-off.
    EXPECT_EQ(world.requestsTo(kResetTarget).size(), 1U);

    // ShutdownOpt "No" holds monitoring at the next event.
    EXPECT_EQ(world
                  .curl("POST", std::string(kPrefix) + "/config",
                        R"({"ThermalPlugin":{"ShutdownOpt":"No"}})")
                  .substr(0, 4),
              "201\n");
    // Back below 92, so the event that brings the held state to light is not about a hot CPU.
    world.setReading(kCpu1Sensor, 40);
    ASSERT_TRUE(world.stream()->waitStarted(20s)) << world.serviceStderr();
    sendCpu1Event();
    EXPECT_TRUE(
        waitFor([&] { return contains(health(), R"("Protection":"held-shutdown-opt")"); }, 20s))
        << health();
}

TEST_F(OperatorE2E, UnreadableRecordsAreKeptAsideAndTheSettingsStay)
{
    const std::string settings = R"({"ThermalPlugin":{"Hysteresis":"7"}})";
    {
        // Both files must exist before the service starts. Each temporary stream is closed at the
        // end of its statement, which puts the content on disk.
        std::ofstream(storage() / "items.json", std::ios::binary) << settings;
        std::ofstream(storage() / "shutdowns.json", std::ios::binary) << "{\"Count\":";
    }
    start();
    const std::string h = health();
    EXPECT_TRUE(contains(h, R"("Shutdowns":{"Count":0,"Last":null})")) << h;
    // The cut-off text has to survive byte for byte under the new name.
    EXPECT_EQ(readFile(storage() / "shutdowns.json.corrupt"), "{\"Count\":");
    EXPECT_EQ(readFile(storage() / "items.json"), settings);
    // The reply body ends with a newline that the stored file does not have.
    EXPECT_EQ(world.curl("GET", std::string(kPrefix) + "/config"), "200\n" + settings + "\n");
}

} // namespace
} // namespace tg::test
