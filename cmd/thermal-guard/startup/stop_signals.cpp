#include "startup/stop_signals.hpp"

#include "common/log.hpp"

#include <csignal>
#include <string>

namespace tg
{
namespace
{

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

StopSignals::StopSignals()
{
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { run(); });
}

StopSignals::~StopSignals()
{
    closing_ = true;
    // Wakes the waiting thread if no signal came: the signal is blocked in
    // every thread, so it goes to the sigwait below.
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
}

void StopSignals::run()
{
    const sigset_t set = stopSet();
    for (;;)
    {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
        {
            continue;
        }
        if (closing_)
        {
            return;
        }
        if (!stopped_.given())
        {
            stdLog(std::string("thermal-guard: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                   " received, stopping");
            stopped_.give();
        }
    }
}

} // namespace tg
