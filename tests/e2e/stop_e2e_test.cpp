// The real service stopped by SIGTERM or SIGINT at different points of its
// life: status 0 within 2 s, one line saying so, its socket file gone, and
// the next start serves.

#include "service_world.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>

namespace tg::test
{
namespace
{

using namespace std::chrono_literals;

struct StopCase
{
    const char* name;
    int signal;
    const char* signalName;
    bool storageReady;
    // The point of the service's life at which the signal comes.
    std::function<bool(ServiceWorld&)> reached;
};

bool monitoring(ServiceWorld& world)
{
    return !world.requestsTo("/redfish/v1/SSE").empty();
}

TEST(StopE2E, SignalEndsTheServiceWithStatusZeroAndItsSocketFile)
{
    const StopCase cases[] = {
        {"monitoring, SIGTERM", SIGTERM, "SIGTERM", true, monitoring},
        {"monitoring, SIGINT", SIGINT, "SIGINT", true, monitoring},
        // The endpoint still waits for the storage (12 tries, 5 s apart).
        {"storage wait, SIGTERM", SIGTERM, "SIGTERM", false,
         [](ServiceWorld& w)
         { return w.serviceStdout().find("File not found!! Retry") != std::string::npos; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ModelSettings model;
        model.storageReady = c.storageReady;
        ServiceWorld world(model);
        world.startService();
        ASSERT_TRUE(waitFor([&] { return c.reached(world); }, 20s));

        const auto signalled = std::chrono::steady_clock::now();
        world.killService(c.signal);
        EXPECT_EQ(world.waitExit(2s), 0) << world.serviceStderr();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
        EXPECT_FALSE(std::filesystem::exists(world.endpointSocket()));
        EXPECT_NE(world.serviceStderr().find(std::string("thermal-guard: ") + c.signalName +
                                             " received, stopping\n"),
                  std::string::npos)
            << world.serviceStderr();
        // Every part stopped in order: nothing had to be cut short.
        EXPECT_EQ(world.serviceStderr().find("did not stop in time"), std::string::npos);

        // The next start listens and serves.
        std::ofstream(world.root() / "mnt/storage/ready").flush();
        world.startService();
        EXPECT_TRUE(world.waitForEndpoint());
        EXPECT_EQ(
            world.curl("GET", "/kovra/plugins/Plugin.Integrated.5307-aa103/status").substr(0, 4),
            "200\n");
        world.killService(SIGTERM);
        EXPECT_EQ(world.waitExit(2s), 0) << world.serviceStderr();
    }
}

TEST(StopE2E, SocketLeftByAKilledRunIsTakenOver)
{
    ServiceWorld world;
    world.startService();
    ASSERT_TRUE(world.waitForEndpoint());
    world.killService(SIGKILL);
    world.waitExit(5s);
    ASSERT_TRUE(std::filesystem::exists(world.endpointSocket()));

    world.startService();
    EXPECT_TRUE(world.waitForEndpoint("1", 2s));
    EXPECT_NE(world.serviceStdout().find("removed the leftover socket " +
                                         world.endpointSocket().string() + " of an earlier run\n"),
              std::string::npos)
        << world.serviceStdout();
    world.killService(SIGTERM);
    EXPECT_EQ(world.waitExit(2s), 0);
}

} // namespace
} // namespace tg::test
