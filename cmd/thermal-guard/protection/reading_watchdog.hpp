#pragma once
// Keeps the temperature readings going while the host is on, whatever stops
// the sensor events: a stream refused or answered 503 that the event source
// retries for ever, a stream open but silent, a listener that has ended and
// waits for its restart.
//
// It sits on both ends of the event queue:
//  - the listener writes through push(), which waits while the queue is full
//    exactly as the queue does; a text that is one of the watched CPU sensor
//    paths is a stream path and restarts the silence clock (other texts, the
//    listener's error texts among them, do not);
//  - the monitoring loop takes its texts through next(), between
//    enterEventLoop() (host power seen on, settings refreshed) and
//    leaveEventLoop(). When no stream path has been queued for 60 s, counted
//    from entering the event loop at the earliest, next() queues the watched
//    CPU sensor paths and then again every 30 s (on a grid from the first
//    round, rounds already past skipped) until a stream path comes.
//
// Its own queue writes never wait: a path that finds the queue full is
// queued at the loop's next take, once there is room, unless a stream path
// or the next round comes first (at most one round is ever owed). They
// happen only on the loop's thread, inside next(), so nothing is queued
// while the loop waits for power, holds in the settings refresh, dwells or
// waits after a power-off, and the listener is never kept waiting by them.
//
// Every wait goes through the Clock. The start of the fallback reads and the
// return of the events are written at information level. state() may be
// read from any thread.

#include "common/clock.hpp"
#include "protection/event_queue.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tg
{

inline constexpr Duration kReadingSilenceLimit = std::chrono::seconds(60);
inline constexpr Duration kFallbackReadInterval = std::chrono::seconds(30);

struct ReadingWatchdogState
{
    // The monitoring loop is in its event loop.
    bool inEventLoop = false;
    // The watched CPUs are being read on the watchdog's schedule because the
    // stream has been silent.
    bool fallbackReads = false;
    // When the listener last queued a watched CPU sensor path; empty before
    // the first.
    std::optional<TimePoint> lastStreamPath;
};

class ReadingWatchdog final : public EventWriter
{
  public:
    // queue and clock must outlive the watchdog. watchedPaths: the CPU sensor
    // paths queued in each fallback round, in order.
    ReadingWatchdog(EventQueue& queue, std::vector<std::string> watchedPaths, Clock& clock);

    // Listener side: queues text, waiting while the queue is full.
    void push(std::string text) override;

    // Loop side, from its own thread only.
    void enterEventLoop();
    void leaveEventLoop();
    // The next text for the loop, waiting as long as needed.
    std::string next();

    [[nodiscard]] ReadingWatchdogState state() const;

  private:
    // Owes the watched paths to the queue when a round is due.
    void startRoundIfDue();
    // Queues what is owed while there is room.
    void queueOwedPaths();

    EventQueue& queue_;
    const std::vector<std::string> watchedPaths_;
    Clock& clock_;

    mutable std::mutex mutex_;
    ReadingWatchdogState state_;
    TimePoint nextRoundAt_;
    std::deque<std::string> owed_;
};

} // namespace tg
