#pragma once
// SIGTERM and SIGINT as a stop request. The constructor blocks both signals
// in the calling thread, so it must run in main before any other thread
// starts: every thread started later inherits the mask, and the signals are
// only ever taken by this object's own thread with sigwait. That works for
// the container's PID 1 too, which the kernel never kills with a signal it
// does not handle. The first of them writes one line and gives stopped();
// later ones are taken and ignored while the service stops. The destructor
// ends the waiting thread and joins it.

#include "common/clock.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace tg
{

class StopSignals
{
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    StopSignals(StopSignals&&) = delete;
    StopSignals& operator=(StopSignals&&) = delete;

    // Given on the first SIGTERM or SIGINT.
    Signal& stopped()
    {
        return stopped_;
    }

  private:
    void run();

    Signal stopped_;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

} // namespace tg
