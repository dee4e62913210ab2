#include "protection/subscription.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "protection/messages.hpp"

namespace tg
{

std::string cpuSensorPath(long long cpu)
{
    return std::string(kCpuSensorPrefix) + std::to_string(cpu) + kCpuSensorSuffix;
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
    std::string path = kSubscriptionFirstCpu;
    for (long long n = 2; n <= cappedCpuCount(cpuCount); ++n)
    {
        path += kSubscriptionOr;
        path += cpuSensorPath(n);
        path += kSubscriptionTermEnd;
    }
    path += kSubscriptionEnd;
    logInfo(lineStyle(kSubscriptionLine, path));
    return path;
}

} // namespace tg
