#pragma once
// Keeps the temperature readings of every watched CPU going while the host is
// on, whatever stops its sensor events: a stream refused or answered 503 that
// the event source retries for ever, a stream open but silent, a listener
// that has ended and waits for its restart, an event lost or a read that
// failed while the other CPU's events keep coming.
//
// It sits on both ends of the event queue:
//  - the listener writes through push(), which waits while the queue is full
//    exactly as the queue does; a text that is one of the watched CPU sensor
//    paths is a stream path and restarts that CPU's silence clock (other
//    texts, the listener's error texts among them, do not, and neither does
//    the other CPU's path);
//  - the monitoring loop takes its texts through next(), between
//    enterEventLoop() (host power seen on, settings refreshed) and
//    leaveEventLoop(). Each watched CPU has a clock of its own: when its path
//    has not come from the stream for 60 s (counted from the watchdog's
//    creation before the first), next() queues it, and then again every 30 s
//    (on a grid from that first read, reads already past skipped) until its
//    path comes from the stream. A CPU whose 60 s ran out while the loop was
//    away from the event loop (host off, monitoring held) is handed over as
//    soon as the loop is back.
//  - a path that keeps coming from the stream does not make its CPU read:
//    its text may wait in the queue behind the other CPU's, or behind a
//    hold. The loop tells the watchdog of every read it asks for
//    (noteAsked()), and a CPU not asked for 60 s is handed over ahead of the
//    queue as well, once, without starting its fallback reads.
//
// Its reads never go through the queue: next() hands an owed read to the
// loop ahead of the queued texts, so that a stream that keeps the queue full
// (a backlog of one CPU's events) cannot hold the other CPU's read back; at
// most one read per CPU is ever owed. They happen only on the loop's
// thread, inside next(), so nothing is queued while the loop waits for power
// or holds in the settings refresh, and the listener is never kept waiting
// by them. The loop's own deadlines (a dwell's confirming read, the end of
// the wait after a power-off) end a next() that waits.
//
// Whether fallback reads are on (for any watched CPU) is written to the
// health record under the watchdog's own lock, so the two never disagree.
//
// Every wait goes through the Clock. stop() ends a next() that waits (it then
// returns nothing, as every later call does) and stops the queue, so that a
// listener waiting on a full queue returns too. The start of a CPU's
// fallback reads and the return of its events are written at information
// level. state() may be read from any thread.

#include "common/clock.hpp"
#include "protection/event_queue.hpp"

#include <algorithm>
#include <chrono>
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
    // At least one watched CPU is being read on the watchdog's schedule
    // because its path has stopped coming from the stream.
    bool fallbackReads = false;
    // When the listener last queued a watched CPU sensor path (any CPU);
    // empty before the first.
    std::optional<TimePoint> lastStreamPath;
};

class ReadingWatchdog final : public EventWriter
{
  public:
    // queue and clock must outlive the watchdog. watchedPaths: the CPU sensor
    // paths it keeps read, in the order in which due reads are handed over
    // when they were asked for at the same time.
    ReadingWatchdog(EventQueue& queue, std::vector<std::string> watchedPaths, Clock& clock);
    // The same, with the clock that a write waiting on a full queue waits on
    // (the writer's own; clock keeps the silence and the loop's waits).
    ReadingWatchdog(EventQueue& queue, std::vector<std::string> watchedPaths, Clock& clock,
                    Clock& writerClock);

    // Listener side: queues text, waiting while the queue is full.
    void push(std::string text) override;

    // Loop side, from its own thread only.
    void enterEventLoop();
    void leaveEventLoop();
    // The next text for the loop, waiting as long as needed, or until the
    // given time; nothing once that time has come with no text, and nothing
    // once stop() has been called.
    std::optional<std::string> next(std::optional<TimePoint> until = std::nullopt);

    // From any thread, when the service stops.
    void stop();
    [[nodiscard]] bool stopped() const;

    [[nodiscard]] ReadingWatchdogState state() const;
    // Whether this watched CPU's path is read on the watchdog's schedule.
    [[nodiscard]] bool fallbackReadsFor(const std::string& path) const;
    // Whether a watched CPU's read is due or owed now, or falls due within
    // `within`: once due, next() hands it over at once, ahead of anything
    // queued.
    [[nodiscard]] bool readDue(Duration within = Duration::zero()) const;
    // Loop side: the loop has asked the controller for this watched CPU's
    // sensor (whatever asked for it, whatever came back).
    void noteAsked(const std::string& path);
    // Whether this watched CPU (any, for an empty path) has not been asked
    // for its 60 s: its read goes ahead of everything but a shutdown in
    // progress.
    [[nodiscard]] bool askOverdue(const std::string& path = {}) const;

  private:
    struct Watched
    {
        std::string path;
        TimePoint nextReadAt;
        // When the CPU is owed a read however its path comes from the
        // stream: 60 s after the loop last asked for it.
        TimePoint askBy;
        bool owed = false;     // due, not yet queued
        bool fallback = false; // read on the watchdog's schedule

        // When a read falls due, by either clock.
        [[nodiscard]] TimePoint dueAt() const
        {
            return std::min(nextReadAt, askBy);
        }
    };

    // Called with the lock held: owes every CPU whose read is due (its
    // stream silent, or not asked for too long); the paths whose fallback
    // reads start now.
    std::vector<std::string> oweDueReads(TimePoint now);
    // Called with the lock held: an owed read, handed to the loop ahead of
    // the queue (no longer owed): the CPU asked for longest ago, in the order
    // of the watched paths among equals.
    std::optional<std::string> takeOwedPath();
    // Called with the lock held: the fallback flag and its health copy.
    void updateFallbackFlag();

    EventQueue& queue_;
    Clock& clock_;
    Clock& writerClock_;

    mutable std::mutex mutex_;
    std::vector<Watched> watched_;
    ReadingWatchdogState state_;
    bool stopped_ = false;
    // The signal a next() waits on, while it waits.
    Signal* wake_ = nullptr;
};

} // namespace tg
