#pragma once
// What /proc tells about a running process, summed over all its tasks:
// resident memory (VmRSS, VmHWM), thread count, context switches (voluntary
// plus involuntary) and read/write system calls (syscr + syscw from each
// task's io file). VmRSS is split into anonymous and file-backed pages;
// the proportional set size comes from smaps_rollup. Tasks that end between listing and reading are
// skipped.
//
// straceSummary() attaches `strace -f -c` to the process for a while and
// returns the number of system calls seen per name, or nothing when strace
// is missing or could not attach.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tg::bench
{

struct ProcSample
{
    bool ok = false;
    std::uint64_t rssKiB = 0;
    std::uint64_t hwmKiB = 0;
    std::uint64_t rssAnonKiB = 0; // heap, stacks, private data
    std::uint64_t rssFileKiB = 0; // mapped code and data of the binary and its libraries
    std::uint64_t pssKiB = 0;     // shared pages divided among their users (smaps_rollup)
    std::uint64_t threads = 0;
    std::uint64_t contextSwitches = 0;
    std::uint64_t readWriteCalls = 0;
    std::chrono::steady_clock::time_point at;
};

ProcSample sampleProcess(pid_t pid);

struct StraceSummary
{
    std::uint64_t calls = 0;
    std::map<std::string, std::uint64_t> byName;
};

std::optional<StraceSummary> straceSummary(pid_t pid, std::chrono::seconds duration);

} // namespace tg::bench
