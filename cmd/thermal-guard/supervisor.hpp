#pragma once
// Keeps the sensor event listener going. The listener runs on the
// supervisor's thread; when it ends, the supervisor restarts it after a
// back-off (30 s, doubling up to 5 min, back to 30 s after a run that
// received an event). While the listener is down, the supervisor puts the
// watched CPU sensor paths on the event queue every 30 s, so the monitoring
// loop keeps reading the temperatures. Only one of the two writes the queue
// at a time; the supervisor skips a round rather than wait on a full queue.
//
// All waits go through the Clock. stop() (also run by the destructor) ends
// the waits and a listener blocked on its stream, then joins the thread.

#include "common/clock.hpp"
#include "common/event_queue.hpp"
#include "listener.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tg
{

inline constexpr Duration kListenerBackoffInitial = std::chrono::seconds(30);
inline constexpr Duration kListenerBackoffMax = std::chrono::minutes(5);
inline constexpr Duration kStandInInterval = std::chrono::seconds(30);

class ListenerSupervisor
{
  public:
    // One run of the listener; it must end soon after the stop is given.
    using Listen = std::function<ListenOutcome(ListenerStop& stop)>;

    // queue and clock must outlive the supervisor. capacity: the queue's.
    ListenerSupervisor(Listen listen, EventQueue& queue, std::vector<std::string> watchedPaths,
                       Clock& clock, std::size_t capacity = kEventQueueCapacity);
    ~ListenerSupervisor();
    ListenerSupervisor(const ListenerSupervisor&) = delete;
    ListenerSupervisor& operator=(const ListenerSupervisor&) = delete;
    ListenerSupervisor(ListenerSupervisor&&) = delete;
    ListenerSupervisor& operator=(ListenerSupervisor&&) = delete;

    void start();
    // Ends the supervisor and joins its thread. A listener waiting on a full
    // queue ends only once the queue has room.
    void stop();

  private:
    void run();
    // Waits out the back-off, queueing the watched paths every 30 s; false
    // when stopped.
    bool standIn(Duration backoff);

    Listen listen_;
    EventQueue& queue_;
    std::vector<std::string> watchedPaths_;
    Clock& clock_;
    std::size_t capacity_;
    ListenerStop stop_;
    std::thread thread_;
};

} // namespace tg
