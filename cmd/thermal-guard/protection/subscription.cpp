#include "protection/subscription.hpp"

#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "protection/messages.hpp"

namespace tg
{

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
    std::string path = kSubscriptionStart;
    const std::vector<std::string> sensors = watchedCpuPaths(cpuCount);
    for (std::size_t i = 0; i < sensors.size(); ++i)
    {
        if (i > 0)
        {
            path += kSubscriptionOr;
        }
        path += kSubscriptionTermStart;
        path += sensors[i];
        path += kSubscriptionTermEnd;
    }
    path += kSubscriptionEnd;
    logInfoLine(kSubscriptionLine, path);
    return path;
}

} // namespace tg
