/*
 * Reads a process's figures from its /proc text files and, separately, runs strace on it through
 * the shell. Both paths load a whole file into a string and then pick numbers out of it line by
 * line. Single fields that are absent count as zero, while a failed strace run yields no result at
 * all.
 */
#include "proc_stats.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tg::bench
{
namespace
{

// The number after "name:" in a /proc status-style file, or nothing.
std::optional<std::uint64_t> field(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        // The match is anchored at the line start and includes the colon, so "Pss" does not pick
        // up "Pss_Anon:".
        if (line.rfind(name + ":", 0) == 0)
        {
            return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return std::nullopt;
}

std::optional<std::string> slurp(const std::filesystem::path& p)
{
    std::ifstream in(p);
    if (!in)
    {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// ok stays false when the status file cannot be read, as for a process that is gone; only the time
// is then filled in.
ProcSample sampleProcess(pid_t pid)
{
    ProcSample s;
    s.at = std::chrono::steady_clock::now();
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    const auto status = slurp(dir / "status");
    if (!status)
    {
        return s;
    }
    s.rssKiB = field(*status, "VmRSS").value_or(0);
    s.hwmKiB = field(*status, "VmHWM").value_or(0);
    s.threads = field(*status, "Threads").value_or(0);
    s.rssAnonKiB = field(*status, "RssAnon").value_or(0);
    s.rssFileKiB = field(*status, "RssFile").value_or(0);
    if (const auto rollup = slurp(dir / "smaps_rollup"))
    {
        s.pssKiB = field(*rollup, "Pss").value_or(0);
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec))
    {
        const auto ts = slurp(task.path() / "status");
        const auto io = slurp(task.path() / "io");
        // A task counts only when both its files could be read, so its switches and its calls are
        // added together or not at all.
        if (!ts || !io)
        {
            continue;
        }
        s.contextSwitches += field(*ts, "voluntary_ctxt_switches").value_or(0) +
                             field(*ts, "nonvoluntary_ctxt_switches").value_or(0);
        s.readWriteCalls += field(*io, "syscr").value_or(0) + field(*io, "syscw").value_or(0);
    }
    s.ok = !ec;
    return s;
}

// Blocks for the whole duration.
std::optional<StraceSummary> straceSummary(pid_t pid, std::chrono::seconds duration)
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
    {
        return std::nullopt;
    }
    // A writable array, because mkstemp replaces the X's in place. The descriptor is closed at
    // once, as strace opens the file by name.
    char tmpl[] = "/tmp/tg-bench-strace-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0)
    {
        return std::nullopt;
    }
    ::close(fd);
    const std::string out = tmpl;
    const std::string cmd = "timeout -s INT " + std::to_string(duration.count()) +
                            " strace -f -c -q -o " + out + " -p " + std::to_string(pid) +
                            " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    const auto text = slurp(out);
    std::filesystem::remove(out);
    // timeout ends strace with SIGINT and reports 124: strace stayed attached
    // for the whole time. It writes no summary at all when it saw no call.
    const bool ranFullTime = WIFEXITED(rc) && WEXITSTATUS(rc) == 124;
    if (!ranFullTime || !text)
    {
        return std::nullopt;
    }
    // "% time seconds usecs/call calls [errors] syscall": calls is the fourth
    // column, the name the last; the total line is left out.
    StraceSummary sum;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
        {
            w.push_back(x);
        }
        // Drops the header, the total and, through the test of the first word, the row of dashes.
        if (w.size() < 5 || w.back() == "total" || w.back() == "syscall" ||
            w[0].find_first_not_of("0123456789.") != std::string::npos)
        {
            continue;
        }
        // In "50.00 0.000010 5 2 read" the calls are w[3] = 2 and the name is the last word; an
        // errors column adds a sixth word but moves neither.
        const std::uint64_t calls = std::strtoull(w[3].c_str(), nullptr, 10);
        sum.calls += calls;
        sum.byName[w.back()] += calls;
    }
    return sum;
}

} // namespace tg::bench
