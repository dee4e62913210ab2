#pragma once
// Which CPU sensors are watched and the filtered event-stream path that
// subscribes to them: CPU 1, and CPU 2 when the (capped) CPU count is 2 or
// more. CPUs above 2 are never watched.

#include "mgmt/messages.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tg
{

inline constexpr long long kMaxWatchedCpus = 2;

// The CPU count capped at 2 (counts of 1 or less stay as they are).
long long cappedCpuCount(long long cpuCount);
// The sensor paths of the watched CPUs: CPU 1, then CPU 2 when capped count is 2.
std::vector<std::string> watchedCpuPaths(long long cpuCount);
// The watched CPU a sensor path names (1 or 2), or 0.
int watchedCpuOf(std::string_view path);
// The filtered stream path (already percent-encoded); logs it at information level.
std::string buildSubscriptionPath(long long cpuCount);

} // namespace tg
