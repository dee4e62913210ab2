/*
 * Decides which CPU sensors are watched and joins their paths into one logged subscription filter.
 * watchedCpuPaths is the single source for both the filter and watchedCpuOf, so their numbering
 * agrees.
 */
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
    // CPU 1 is listed whatever the count: 0 gives one path, and 8 is capped to 2 and gives two.
    std::vector<std::string> paths{cpuSensorPath(1)};
    for (long long n = 2; n <= cappedCpuCount(cpuCount); ++n)
    {
        paths.push_back(cpuSensorPath(n));
    }
    return paths;
}

int watchedCpuOf(std::string_view path)
{
    // Built once for the full cap, so CPU 2's path yields 2 even on a single-CPU host.
    static const std::vector<std::string> paths = watchedCpuPaths(kMaxWatchedCpus);
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        if (path == paths[i])
        {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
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
