#pragma once
// The event flood: for a set time, a thread of its own writes server-sent
// events at a given rate to every open event stream, whatever its filter and
// outside the event numbering (flood events carry no "id:" line, so a
// reconnect's Last-Event-ID still names a numbered event). The mix: sensor
// events for the CPU sensors (the service reads them and finds them cool)
// and for other resources, data that is not JSON, JSON of the wrong shape,
// 100 KiB lines, invalid UTF-8, and "@odata.id" values carrying control
// characters through JSON escapes (a CPU sensor path followed by
// "\r\nX-Injected: 1", a NUL, a tab, a DEL).
//
// Promises:
//  - Events go out in batches, one stream write per batch every kFloodStep.
//    A stream that still has kMaxPendingBatches batches waiting gets no new
//    one (its events are counted as dropped), so the memory held for a slow
//    reader stays bounded.
//  - written counts the events of batches that went out without a write
//    error; dropped the events a slow stream was not given; unsent those
//    given to a stream that had not sent them kDrainWait after the end.
//    The counts are final once running() is false; the end is noted in the
//    timeline ("flood over: ...").
//  - start() while a flood runs ends that one first; stop() and the
//    destructor end it and join the thread.

#include "common/clock.hpp"
#include "sse_feed.hpp"
#include "timeline.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tg::bmcsim
{

inline constexpr Duration kFloodStep = std::chrono::milliseconds(10);
inline constexpr std::size_t kMaxPendingBatches = 4;
inline constexpr Duration kDrainWait = std::chrono::seconds(2);
// Every this many events, one is a 100 KiB line.
inline constexpr std::uint64_t kLongLineEvery = 500;

struct FloodCounts
{
    std::uint64_t generated = 0;
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
    std::uint64_t unsent = 0;
};

class EventFlood
{
  public:
    // cpuPaths: the CPU sensors' paths, for the well-formed and the
    // injection-carrying events.
    EventFlood(Clock& clock, SseFeed& feed, Timeline& timeline, std::vector<std::string> cpuPaths);
    ~EventFlood();
    EventFlood(const EventFlood&) = delete;
    EventFlood& operator=(const EventFlood&) = delete;
    EventFlood(EventFlood&&) = delete;
    EventFlood& operator=(EventFlood&&) = delete;

    // rate: events per second.
    void start(double rate, Duration length);
    void stop();
    [[nodiscard]] bool running() const
    {
        return running_.load();
    }
    [[nodiscard]] FloodCounts counts() const;

    // The wire form of every kind of flood event (exposed for tests); the
    // long lines are the last two.
    [[nodiscard]] const std::vector<std::string>& kinds() const
    {
        return kinds_;
    }

  private:
    void run(Signal& stop, double rate, Duration length);

    Clock& clock_;
    SseFeed& feed_;
    Timeline& timeline_;
    std::vector<std::string> kinds_;
    std::size_t shortKinds_ = 0;

    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> generated_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> unsent_{0};
    std::unique_ptr<Signal> stop_;
    std::thread thread_;
};

} // namespace tg::bmcsim
