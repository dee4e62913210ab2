#pragma once
// What the kernel tells about this process, for the endpoint's metrics:
// when it started, its resident memory, its open descriptors and their
// limit. Each is read from /proc (and getrlimit) when asked; a value that
// cannot be read is absent, never a guess.

#include <cstdint>
#include <optional>

namespace tg
{

struct ProcessStats
{
    std::optional<double> startTimeSeconds; // since the Unix epoch
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> openFds;
    std::optional<std::uint64_t> maxFds; // the soft limit
};

ProcessStats readProcessStats();

} // namespace tg
