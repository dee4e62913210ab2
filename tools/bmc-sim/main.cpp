// bmc-sim: a simulated management controller for trying thermal-guard out
// without a server at hand.
//
//   bmc-sim run ROOT [--scenario FILE] [--instance NAME] [--token-ttl T]
//                    [--storage-delay T] [--power-on-delay T] [--event-period T]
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

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace
{

using tg::bmcsim::SimOptions;

constexpr int kUsageExit = 2;

// Written by the signal handler, read by the main thread. A handler rather
// than a blocked signal mask, so children (dbus-daemon) keep default
// signal handling.
int gStopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int /*signal*/)
{
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &byte, 1);
}

bool installStopHandlers()
{
    if (::pipe2(gStopPipe, O_CLOEXEC) != 0)
    {
        return false;
    }
    struct sigaction sa
    {
    };
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

void waitForStopSignal()
{
    char byte = 0;
    while (::read(gStopPipe[0], &byte, 1) < 0 && errno == EINTR)
    {
    }
}

void usage()
{
    tg::stdLog("usage: bmc-sim run ROOT [--scenario FILE] [--instance NAME] [--token-ttl T]\n"
               "                        [--storage-delay T] [--power-on-delay T] "
               "[--event-period T] [--quiet]\n"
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
                 flag == "--event-period")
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
    if (!installStopHandlers())
    {
        tg::stdLog("bmc-sim: cannot install signal handlers");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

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
    waitForStopSignal();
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
