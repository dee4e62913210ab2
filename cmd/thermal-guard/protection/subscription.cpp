#include "protection/subscription.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "protection/messages.hpp"

namespace tg
{

std::string cpuSensorPath(long long cpu)
{
    return std::string(kCpuSensorPrefix) + std::to_string(cpu) + "Temp";
}

long long cappedCpuCount(long long cpuCount)
{
    return cpuCount <= kMaxWatchedCpus ? cpuCount : kMaxWatchedCpus;
}

std::vector<std::string> watchedCpuPaths(long long cpuCount)
{
    std::vector<std::string> paths{cpuSensorPath(1)};
    for (long long n = 2; n <= cappedCpuCount(cpuCount); ++n)
    {
        paths.push_back(cpuSensorPath(n));
    }
    return paths;
}

std::string buildSubscriptionPath(long long cpuCount)
{
    std::string path = "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')%20and%20("
                       "(OriginResource%20eq%20'/redfish/v1/Chassis/System.Embedded.1/Sensors/"
                       "CPU1Temp')";
    for (long long n = 2; n <= cappedCpuCount(cpuCount); ++n)
    {
        path += "%20or%20(OriginResource%20eq%20'";
        path += cpuSensorPath(n);
        path += "')";
    }
    path += ")";
    logInfo(lineStyle(kSubscriptionLine, path));
    return path;
}

} // namespace tg
