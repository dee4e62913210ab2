/*
 * Checks which CPU sensors are watched for a given CPU count and the event stream path built from
 * them. The path and the sensor list are tested side by side because they must name the same
 * sensors.
 */
#include "httpclient/http_client.hpp"
#include "protection/subscription.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

constexpr const char* kCpu1Only =
    "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')%20and%20((OriginResource%20eq%20'/"
    "redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp'))";
constexpr const char* kCpu1And2 =
    "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')%20and%20((OriginResource%20eq%20'/"
    "redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp')%20or%20(OriginResource%20eq%20'/"
    "redfish/v1/Chassis/System.Embedded.1/Sensors/CPU2Temp'))";

TEST(Subscription, WatchesCpu1AndAtMostCpu2)
{
    struct Case
    {
        long long count;
        const char* path;
        std::size_t watched;
    };
    // CPU 1 is watched even for a count of 0 or -1, and counts above 2 add nothing: 64 gives the
    // same path as 2.
    const Case cases[] = {
        {-1, kCpu1Only, 1}, {0, kCpu1Only, 1}, {1, kCpu1Only, 1},
        {2, kCpu1And2, 2},  {3, kCpu1And2, 2}, {64, kCpu1And2, 2},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(buildSubscriptionPath(c.count), c.path) << c.count;
        auto watched = watchedCpuPaths(c.count);
        // Fatal on a mismatch, since the lines below index into the list.
        ASSERT_EQ(watched.size(), c.watched) << c.count;
        EXPECT_EQ(watched[0], "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp");
        if (c.watched == 2)
        {
            EXPECT_EQ(watched[1], "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU2Temp");
        }
    }
}

TEST(Subscription, PathIsAValidRequestTarget)
{
    // The listener builds its request from this path: it must pass the
    // request-target check.
    EXPECT_FALSE(newRequest("GET", buildSubscriptionPath(2)).err);
}

} // namespace
} // namespace tg
