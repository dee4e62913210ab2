/*
 * Gathers the start time, resident memory and descriptor figures of the running process from Linux
 * procfs and system limits. Each figure comes from its own helper and is empty when its source
 * cannot be read, so one failure leaves the others intact. Nothing is cached: every
 * readProcessStats call reads the sources anew.
 */
#include "common/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tg
{
namespace
{

std::optional<std::string> readSmallFile(const char* path)
{
    std::ifstream in(path);
    if (!in)
    {
        return std::nullopt;
    }
    std::ostringstream text;
    // Reads to the end of the stream instead of asking for a size first, since procfs files such
    // as these report a size of zero.
    text << in.rdbuf();
    return text.str();
}

// Field 22 of /proc/self/stat (1-based), counted after the command name,
// which is in parentheses and may hold spaces and parentheses itself.
std::optional<unsigned long long> startTicks()
{
    const auto stat = readSmallFile("/proc/self/stat");
    if (!stat)
    {
        return std::nullopt;
    }
    // The last parenthesis ends the name: in "42 (a) b) S 1" the rest begins at S, which is field
    // 3.
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
    {
        return std::nullopt;
    }
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Fields 3 to 21 come before the start time.
    for (int i = 3; i <= 21; ++i)
    {
        if (!(fields >> field))
        {
            return std::nullopt;
        }
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks))
    {
        return std::nullopt;
    }
    return ticks;
}

std::optional<unsigned long long> bootTime()
{
    const auto stat = readSmallFile("/proc/stat");
    if (!stat)
    {
        return std::nullopt;
    }
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line))
    {
        unsigned long long btime = 0;
        // Lines with another first word fail at the literal and convert nothing, so the scan moves
        // on.
        if (std::sscanf(line.c_str(), "btime %llu", &btime) == 1)
        {
            return btime;
        }
    }
    return std::nullopt;
}

std::optional<double> startTime()
{
    const auto ticks = startTicks();
    const auto boot = bootTime();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0)
    {
        return std::nullopt;
    }
    // Ticks count from boot: a boot time of 1700000000 and 12345 ticks at 100 per second give
    // 1700000123.45 seconds since the Unix epoch.
    return static_cast<double>(*boot) + static_cast<double>(*ticks) / static_cast<double>(hz);
}

std::optional<std::uint64_t> residentBytes()
{
    const auto statm = readSmallFile("/proc/self/statm");
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!statm || page <= 0 || std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2)
    {
        return std::nullopt;
    }
    // statm counts pages: 2500 resident pages of 4096 bytes are 10240000 bytes.
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

// The entries of /proc/self/fd, the one this listing holds open included.
std::optional<std::uint64_t> openFds()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(dir))
    {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        {
            ++n;
        }
    }
    ::closedir(dir);
    return n;
}

std::optional<std::uint64_t> maxFds()
{
    rlimit limit{};
    // rlim_cur is the soft limit, the one the kernel enforces; an unlimited one has no number to
    // report.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace

ProcessStats readProcessStats()
{
    return ProcessStats{startTime(), residentBytes(), openFds(), maxFds()};
}

} // namespace tg
