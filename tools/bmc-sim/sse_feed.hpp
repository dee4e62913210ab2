#pragma once
// The controller's server-sent event service: numbered events kept in a
// bounded buffer and written to every open subscription whose filter they
// match.
//
// Promises:
//  - Event ids start at 1 and increase by one per published event; every
//    event goes out as "id: N", then its JSON over several "data:" lines,
//    then an empty line.
//  - subscribe() with a Last-Event-ID first replays the buffered events
//    after that id that match the filter, oldest first; events that fell out
//    of the buffer are gone. An id that is not a decimal number is ignored.
//  - endAll()/dropAll() end every open subscription cleanly or cut it;
//    dropAll() may first wait (real time, bounded) for the writes queued on
//    each stream to go out.
//  - silence() keeps every stream, open or opened meanwhile, silent for a
//    while: nothing is written (no events, no replay), connections stay
//    open, events are still numbered and buffered.
//  - publishSplitId() writes an event whose "id:" line holds a raw byte
//    between two copies of its number; the buffer keeps it with its plain
//    id, so a replay sends the usual form.
//  - A subscription with writes waiting of which none went out for
//    kStaleAfter is taken for a closed connection and forgotten.
//  - streams() hands out the open subscriptions' streams, whatever their
//    filters, for writes that bypass the event numbering (the flood).

#include "common/clock.hpp"
#include "fakebmc/stream.hpp"
#include "sse_filter.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tg::bmcsim
{

inline constexpr std::size_t kEventBufferSize = 256;
inline constexpr Duration kStaleAfter = std::chrono::seconds(10);

class SseFeed
{
  public:
    explicit SseFeed(Clock& clock, std::size_t bufferSize = kEventBufferSize);
    ~SseFeed();
    SseFeed(const SseFeed&) = delete;
    SseFeed& operator=(const SseFeed&) = delete;
    SseFeed(SseFeed&&) = delete;
    SseFeed& operator=(SseFeed&&) = delete;

    std::shared_ptr<fakebmc::Stream> subscribe(EventFilter filter, const std::string* lastEventId);
    // A resource-changed event for origin; returns its id.
    std::uint64_t publish(const std::string& origin);
    // The same, with "id: N<byte>N" on the wire instead of "id: N".
    std::uint64_t publishSplitId(const std::string& origin, char byte);
    void endAll();
    void dropAll(Duration flushFirst = Duration::zero());
    // Nothing is written to any stream until now + length (zero: from now on
    // streams speak again).
    void silence(Duration length);
    [[nodiscard]] bool silent();
    [[nodiscard]] std::size_t subscriptions();
    [[nodiscard]] std::vector<std::shared_ptr<fakebmc::Stream>> streams();

    // The wire form of one event (exposed for tests).
    static std::string wireEvent(std::uint64_t id, const std::string& origin,
                                 const std::string& timestamp);
    // The same with another text on the "id:" line.
    static std::string wireEvent(std::uint64_t id, const std::string& idLine,
                                 const std::string& origin, const std::string& timestamp);

  private:
    struct Buffered
    {
        std::uint64_t id = 0;
        EventFacts facts;
        std::string wire;
    };
    struct Subscription
    {
        EventFilter filter;
        std::shared_ptr<fakebmc::Stream> stream;
        TimePoint lastProgress{};
        std::uint64_t sent = 0; // the stream's sent() when last looked at
    };
    void pruneLocked(TimePoint now);
    std::uint64_t publishWire(const std::string& origin, const std::optional<char>& splitId);

    Clock& clock_;
    const std::size_t bufferSize_;
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::deque<Buffered> buffer_;
    std::vector<Subscription> subs_;
    TimePoint silentUntil_{};
};

// Parses a Last-Event-ID value; nullopt unless it is a plain decimal number.
std::optional<std::uint64_t> parseEventId(const std::string& text);

} // namespace tg::bmcsim
