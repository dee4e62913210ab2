// tg-simulate: runs the protection in the seeded simulated world, seed after
// seed, and checks its invariants all the time.
//
//   tg-simulate --seed S [--hours H] [--trace]
//       one seed; --trace prints every line of its trace
//   tg-simulate --first S --seeds N [--stride K] [--hours H]
//       seeds S, S+K, ... (N of them)
//   tg-simulate --first S --stride K --for SECONDS [--hours H] [--failures FILE]
//       seeds S, S+K, ... until SECONDS of wall time have passed; failing
//       seeds are added to FILE
//   --replay-check runs every seed twice and fails unless both runs give the
//   same digest; --until-broken stops at the first seed that breaks an
//   invariant. --cpu N keeps the run on the N-th CPU it may use (counted
//   round), --cpu current on the one it started on; by default it may move.
//   tg-simulate-mutations also takes --mutation NAME: a fault of an earlier
//   version, put back (see common/mutation.hpp).
//
// Each seed prints one line: its simulated hours, trace digest and power-offs,
// or every broken invariant and the command that replays it. The last line
// sums up: seeds, simulated hours, wall time and simulated hours per second.
// The status is 0 when no invariant broke, 1 when one did, 2 on bad usage.

#include "common/log.hpp"
#include "common/mutation.hpp"
#include "run.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Of the simulated host-on CPU time, the share the oracle must judge.
constexpr double kLeastJudgedShare = 99.0;
constexpr long long kSeedsForShare = 20;

struct Args
{
    std::uint64_t first = 1;
    std::uint64_t stride = 1;
    long long seeds = 1;
    double hours = 1;
    double forSeconds = 0;
    bool trace = false;
    bool replayCheck = false;
    bool untilBroken = false;
    std::string failures;
    std::string mutation = "none";
    std::string cpu = "none";
};

[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(stderr, "tg-simulate: %s\n", why.c_str());
    std::_Exit(2);
}

Args parseArgs(int argc, char** argv)
{
    Args a;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
            {
                usage(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        try
        {
            if (arg == "--seed")
            {
                a.first = std::stoull(value());
                a.seeds = 1;
            }
            else if (arg == "--first")
            {
                a.first = std::stoull(value());
            }
            else if (arg == "--seeds")
            {
                a.seeds = std::stoll(value());
            }
            else if (arg == "--stride")
            {
                a.stride = std::stoull(value());
            }
            else if (arg == "--hours")
            {
                a.hours = std::stod(value());
            }
            else if (arg == "--for")
            {
                a.forSeconds = std::stod(value());
            }
            else if (arg == "--failures")
            {
                a.failures = value();
            }
            else if (arg == "--trace")
            {
                a.trace = true;
            }
            else if (arg == "--cpu")
            {
                a.cpu = value();
                if (a.cpu != "current" && a.cpu != "none")
                {
                    static_cast<void>(std::stoul(a.cpu));
                }
            }
            else if (arg == "--replay-check")
            {
                a.replayCheck = true;
            }
            else if (arg == "--until-broken")
            {
                a.untilBroken = true;
            }
#ifdef TG_MUTATIONS
            else if (arg == "--mutation")
            {
                a.mutation = value();
            }
#endif
            else
            {
                usage("unknown argument " + std::string(arg));
            }
        }
        catch (const std::exception&)
        {
            usage("bad value for " + std::string(arg));
        }
    }
    if (a.hours <= 0 || a.seeds < 1 || a.stride < 1)
    {
        usage("--hours, --seeds and --stride must be positive");
    }
    return a;
}

// The run is one operating system thread (the protection's threads are
// fibers on it): kept on one CPU, it keeps its caches there, and the
// processes simulation/run starts, one per CPU, never trade places.
void keepOnOneCpu(const std::string& which)
{
    if (which == "none")
    {
        return;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    {
        return;
    }
    std::vector<std::size_t> cpus;
    for (std::size_t c = 0; c < CPU_SETSIZE; ++c)
    {
        if (CPU_ISSET(c, &allowed))
        {
            cpus.push_back(c);
        }
    }
    std::size_t cpu = CPU_SETSIZE;
    if (which == "current")
    {
        const int current = ::sched_getcpu();
        if (current >= 0)
        {
            cpu = static_cast<std::size_t>(current);
        }
    }
    else if (!cpus.empty())
    {
        cpu = cpus[std::stoul(which) % cpus.size()];
    }
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
    {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    static_cast<void>(::sched_setaffinity(0, sizeof one, &one));
}

} // namespace

int main(int argc, char** argv)
{
    const Args args = parseArgs(argc, argv);
    keepOnOneCpu(args.cpu);
    tg::sim::RunOptions options;
#ifdef TG_MUTATIONS
    tg::mutation::Mutation mutation{};
    if (!tg::mutation::parse(args.mutation, mutation))
    {
        usage("unknown mutation " + args.mutation);
    }
    tg::mutation::activate(mutation);
    if (mutation == tg::mutation::Mutation::replyWaitedForever)
    {
        options.exchangeDeadline.reset();
    }
    if (mutation == tg::mutation::Mutation::exchangeDeadline20)
    {
        options.exchangeDeadline = std::chrono::seconds(20);
    }
#endif
    // The service's own log lines would only slow the run down.
    tg::discardLogs();
    tg::setLogLevel(tg::LogLevel::error);

    options.length = std::chrono::duration_cast<tg::Duration>(
        std::chrono::duration<double, std::ratio<3600>>(args.hours));
    options.keepTrace = args.trace;

    const auto wallStart = std::chrono::steady_clock::now();
    auto wallSeconds = [&wallStart]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(); };
    double simulatedHours = 0;
    tg::Duration hostOnCpuTime{};
    tg::Duration judgedCpuTime{};
    auto share = [](tg::Duration judged, tg::Duration all)
    {
        return all.count() > 0
                   ? 100.0 * static_cast<double>(judged.count()) / static_cast<double>(all.count())
                   : 100.0;
    };
    long long runs = 0;
    long long broken = 0;
    std::uint64_t seed = args.first;
    for (;; seed += args.stride)
    {
        if (args.forSeconds > 0 ? wallSeconds() >= args.forSeconds : runs >= args.seeds)
        {
            break;
        }
        options.seed = seed;
        const tg::sim::RunResult r = tg::sim::runSeed(options);
        ++runs;
        if (args.replayCheck)
        {
            const tg::sim::RunResult again = tg::sim::runSeed(options);
            if (again.digest != r.digest || again.traceLines != r.traceLines)
            {
                std::printf(
                    "seed %llu: NOT REPLAYED: digest %s (%llu lines), then %s (%llu lines)\n",
                    static_cast<unsigned long long>(seed), r.digest.c_str(),
                    static_cast<unsigned long long>(r.traceLines), again.digest.c_str(),
                    static_cast<unsigned long long>(again.traceLines));
                ++broken;
            }
        }
        const double hours = std::chrono::duration<double, std::ratio<3600>>(r.simulated).count();
        simulatedHours += hours;
        hostOnCpuTime += r.hostOnCpuTime;
        judgedCpuTime += r.judgedCpuTime;
        const double judged = share(r.judgedCpuTime, r.hostOnCpuTime);
        for (const std::string& line : r.trace)
        {
            std::printf("%s\n", line.c_str());
        }
        if (r.violations.empty())
        {
            std::printf("seed %llu: %.2f h, digest %s, %d power-offs, %llu trace lines, judged "
                        "%.2f %%: ok\n",
                        static_cast<unsigned long long>(seed), hours, r.digest.c_str(), r.forceOffs,
                        static_cast<unsigned long long>(r.traceLines), judged);
        }
        else
        {
            ++broken;
            for (const std::string& v : r.violations)
            {
                std::printf("seed %llu: BROKEN at %s\n", static_cast<unsigned long long>(seed),
                            v.c_str());
            }
            const std::string replay = fmt::format(
                "{} --seed {} --hours {}{} --trace", argv[0], seed, args.hours,
                args.mutation == "none" ? std::string() : " --mutation " + args.mutation);
            std::printf("seed %llu: replay with: %s\n", static_cast<unsigned long long>(seed),
                        replay.c_str());
            if (!args.failures.empty())
            {
                std::ofstream(args.failures, std::ios::app) << replay << "\n";
            }
        }
        std::fflush(stdout);
        if (args.untilBroken && broken > 0)
        {
            break;
        }
    }
    const double wall = wallSeconds();
    const double judged = share(judgedCpuTime, hostOnCpuTime);
    std::printf("simulated %lld seeds, %.1f h in %.1f s of wall time: %.0f simulated hours per "
                "second; judged %.2f %% of the host-on CPU time; %lld broken\n",
                runs, simulatedHours, wall, wall > 0 ? simulatedHours / wall : 0.0, judged, broken);
    // One seed may spend much of its time where nothing can be judged; a
    // slice may not.
    const bool shareLow = runs >= kSeedsForShare && judged < kLeastJudgedShare;
    if (shareLow)
    {
        std::printf("JUDGED SHARE TOO LOW: %.2f %% (at least %.0f %%)\n", judged,
                    kLeastJudgedShare);
    }
    return broken == 0 && !shareLow ? 0 : 1;
}
