// bmc-sim: a simulated management controller for trying thermal-guard out
// without a server at hand.
//
//   bmc-sim run ROOT [--scenario FILE] [--instance NAME] [--token-ttl T]
//                    [--storage-delay T] [--power-on-delay T] [--event-period T]
//                    [--manager-delay T]
//                    [--quiet]
//   bmc-sim ctl ROOT COMMAND...      e.g. "set cpu1 96", "power on", "show",
//                                    "fault status 503 5s", "play FILE"
//
// Times are seconds, or a number with "ms", "s" or "m". `run` keeps going
// until SIGINT or SIGTERM and then stops everything it started.
#include "common/clock.hpp"
#include "common/log.hpp"
#include "control.hpp"
#include "scenario.hpp"
#include "simulator.hpp"

#include <pthread.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

using tg::bmcsim::SimOptions;

constexpr int kUsageExit = 2;

void usage()
{
    tg::stdLog("usage: bmc-sim run ROOT [--scenario FILE] [--instance NAME] [--token-ttl T]\n"
               "                        [--storage-delay T] [--power-on-delay T] "
               "[--event-period T] [--manager-delay T] [--quiet]\n"
               "       bmc-sim ctl ROOT COMMAND...");
}

// Fills options from the flags; false (with a message) on a bad flag.
bool parseRunFlags(const std::vector<std::string>& args, SimOptions& o)
{
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& flag = args[i];
        if (flag == "--quiet")
        {
            o.quiet = true;
            continue;
        }
        if (i + 1 >= args.size())
        {
            tg::stdLog("bmc-sim: " + flag + " needs a value");
            return false;
        }
        const std::string& value = args[++i];
        if (flag == "--scenario")
        {
            o.scenarioFile = value;
        }
        else if (flag == "--instance")
        {
            o.instance = value;
        }
        else if (flag == "--token-ttl" || flag == "--storage-delay" || flag == "--power-on-delay" ||
                 flag == "--event-period" || flag == "--manager-delay")
        {
            const bool never = flag == "--power-on-delay" && value == "never";
            auto [d, err] = tg::bmcsim::parseDuration(value);
            if (err && !never)
            {
                tg::stdLog("bmc-sim: " + flag + ": " + err.text());
                return false;
            }
            if (flag == "--token-ttl")
            {
                o.tokenTtl = d;
            }
            else if (flag == "--storage-delay")
            {
                o.storageDelay = d;
            }
            else if (flag == "--manager-delay")
            {
                o.managerDelay = d;
            }
            else if (flag == "--power-on-delay")
            {
                o.host.powerOnDelay = never ? tg::Duration(-1) : d;
            }
            else
            {
                o.eventPeriod = d;
            }
        }
        else
        {
            tg::stdLog("bmc-sim: unknown flag " + flag);
            return false;
        }
    }
    return true;
}

int run(const std::string& root, const std::vector<std::string>& flags)
{
    SimOptions options;
    options.root = root;
    if (!parseRunFlags(flags, options))
    {
        usage();
        return kUsageExit;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_DFL); // a shell's background job starts with SIGINT ignored
    std::signal(SIGTERM, SIG_DFL);
    // Every thread started from here on inherits the blocked stop signals;
    // the main thread takes them with sigwait. (The simulator spawns its
    // dbus-daemon with them unblocked.)
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto [sim, err] = tg::bmcsim::Simulator::start(options, tg::realClock());
    if (err)
    {
        tg::stdLog("bmc-sim: " + err.text());
        return 1;
    }
    tg::printLine("bmc-sim: Redfish on " + sim->controllerSocket());
    tg::printLine("bmc-sim: CA certificate in " + sim->caFile());
    tg::printLine("bmc-sim: system bus at " + sim->busAddress());
    tg::printLine("bmc-sim: control socket " + sim->controlSocket());
    tg::printLine("bmc-sim: ready");
    int signal = 0;
    sigwait(&stopSignals, &signal);
    sim.reset();
    tg::printLine("bmc-sim: stopped");
    return 0;
}

int control(const std::string& root, const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& w : words)
    {
        line += (line.empty() ? "" : " ") + w;
    }
    auto [reply, err] = tg::bmcsim::sendControl(root + "/run/bmc-sim.ctl", line);
    if (err)
    {
        tg::stdLog("bmc-sim: " + err.text());
        return 1;
    }
    if (!reply.empty() && reply.back() == '\n')
    {
        reply.pop_back();
    }
    tg::printLine(reply);
    return reply.starts_with("ok") ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || (args[0] != "run" && args[0] != "ctl"))
    {
        usage();
        return kUsageExit;
    }
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (args[0] == "run")
    {
        return run(args[1], rest);
    }
    if (rest.empty())
    {
        usage();
        return kUsageExit;
    }
    return control(args[1], rest);
}
