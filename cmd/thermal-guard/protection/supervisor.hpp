#pragma once
// Keeps the sensor event listener going. The listener runs on the
// supervisor's thread; when it ends, the supervisor restarts it after a
// back-off (30 s, doubling up to 5 min, back to 30 s after a run that
// received an event). The temperatures are read meanwhile through the
// reading watchdog, which covers a listener that has ended as it covers a
// silent or refused stream; the supervisor itself writes nothing.
//
// All waits go through the Clock. stop() (also run by the destructor) ends
// the waits and a listener blocked on its stream, then joins the thread.

#include "common/clock.hpp"
#include "protection/listener.hpp"

#include <chrono>
#include <functional>

namespace tg
{

inline constexpr Duration kListenerBackoffInitial = std::chrono::seconds(30);
inline constexpr Duration kListenerBackoffMax = std::chrono::minutes(5);

class ListenerSupervisor
{
  public:
    // One run of the listener; it must end soon after the stop is given.
    using Listen = std::function<ListenOutcome(ListenerStop& stop)>;

    // clock must outlive the supervisor.
    ListenerSupervisor(Listen listen, Clock& clock);
    ~ListenerSupervisor();
    ListenerSupervisor(const ListenerSupervisor&) = delete;
    ListenerSupervisor& operator=(const ListenerSupervisor&) = delete;
    ListenerSupervisor(ListenerSupervisor&&) = delete;
    ListenerSupervisor& operator=(ListenerSupervisor&&) = delete;

    void start();
    // Ends the supervisor and joins its thread. A listener waiting on a full
    // queue ends only once the queue has room or has been stopped.
    void stop();

  private:
    void run();

    Listen listen_;
    Clock& clock_;
    ListenerStop stop_;
    Worker thread_;
};

} // namespace tg
