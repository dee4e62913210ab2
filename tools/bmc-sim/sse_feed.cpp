// Event numbering, buffering, replay and fan-out of the event service.
#include "sse_feed.hpp"

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>

namespace tg::bmcsim
{
namespace
{

// JSON over several lines, two spaces per level.
void pretty(const boost::json::value& v, std::string& out, int indent)
{
    // indent is the level of the value itself: at level 1 its closing bracket stands after 2
    // spaces and its members after 4. The caller has already written whatever precedes the opening
    // bracket.
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    const std::string inner(static_cast<std::size_t>(indent + 1) * 2, ' ');
    if (v.is_object())
    {
        const auto& o = v.get_object();
        out += "{\n";
        std::size_t i = 0;
        for (const auto& kv : o)
        {
            // The key goes through the serializer to get its quotes and escapes.
            out += inner + boost::json::serialize(boost::json::value(kv.key())) + ": ";
            pretty(kv.value(), out, indent + 1);
            out += ++i < o.size() ? ",\n" : "\n";
        }
        out += pad + "}";
    }
    else if (v.is_array() && !v.get_array().empty())
    {
        const auto& a = v.get_array();
        out += "[\n";
        std::size_t i = 0;
        for (const auto& e : a)
        {
            out += inner;
            pretty(e, out, indent + 1);
            out += ++i < a.size() ? ",\n" : "\n";
        }
        out += pad + "]";
    }
    else
    {
        // Plain values and empty arrays stay on one line, so MessageArgs comes out as [].
        out += boost::json::serialize(v);
    }
}

// Uses the system clock, not the feed's clock_, so event timestamps show real time even when the
// feed runs on another clock. The cast to whole seconds keeps a fraction out of the text.
std::string utcNow()
{
    return fmt::format(
        "{:%Y-%m-%dT%H:%M:%S}+00:00",
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

} // namespace

// Accepts only a whole decimal number that fits 64 bits; empty text, a sign, other characters or
// overflow give nullopt. An id split by a raw byte, such as 7, carriage return, 7, is therefore no
// id here and brings no replay.
std::optional<std::uint64_t> parseEventId(const std::string& text)
{
    std::uint64_t id = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, id);
    if (text.empty() || ec != std::errc() || p != end)
    {
        return std::nullopt;
    }
    return id;
}

SseFeed::SseFeed(Clock& clock, std::size_t bufferSize) : clock_(clock), bufferSize_(bufferSize) {}

SseFeed::~SseFeed()
{
    // The streams are shared with those who called subscribe(), so dropping our pointers alone
    // would not end them.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : subs_)
    {
        s.stream->abort();
    }
}

std::string SseFeed::wireEvent(std::uint64_t id, const std::string& origin,
                               const std::string& timestamp)
{
    return wireEvent(id, std::to_string(id), origin, timestamp);
}

// idLine goes only into the "id:" line, while the JSON carries the number from id. A split id thus
// leaves the body as it would be for a normal event.
std::string SseFeed::wireEvent(std::uint64_t id, const std::string& idLine,
                               const std::string& origin, const std::string& timestamp)
{
    const std::string ids = std::to_string(id);
    boost::json::object record{
        {"EventType", "Other"},
        {"EventId", ids},
        {"EventTimestamp", timestamp},
        {"MemberId", "0"},
        {"Message", "One or more resource properties have changed."},
        {"MessageId", "ResourceEvent.1.0.ResourceChanged"},
        {"MessageArgs", boost::json::array{}},
        {"MessageSeverity", "OK"},
        {"OriginOfCondition", boost::json::object{{"@odata.id", origin}}},
    };
    boost::json::object event{
        {"@odata.type", "#Event.v1_7_0.Event"},
        {"Id", ids},
        {"Name", "Event Array"},
        {"Events", boost::json::array{record}},
    };
    std::string json;
    pretty(event, json, 0);
    std::string wire = "id: " + idLine + "\n";
    // Every line of the JSON needs its own "data:" prefix, since a bare line would be read as
    // another field. For "{\n}", 3 characters long, start goes 0, 2, 4 and two data lines come
    // out.
    std::size_t start = 0;
    while (start <= json.size())
    {
        std::size_t nl = json.find('\n', start);
        if (nl == std::string::npos)
        {
            nl = json.size();
        }
        wire += "data: " + json.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
    // The blank line ends the event; without it the client would go on collecting fields.
    wire += "\n";
    return wire;
}

std::shared_ptr<fakebmc::Stream> SseFeed::subscribe(EventFilter filter,
                                                    const std::string* lastEventId)
{
    auto stream = std::make_shared<fakebmc::Stream>(fakebmc::Stream::Framing::Chunked);
    const TimePoint now = clock_.now();
    // Replay and registration share one lock with publishWire(), so an event published at the same
    // time is either in the buffer for the replay or written to the new stream, not lost or sent
    // twice.
    std::lock_guard<std::mutex> lock(mutex_);
    pruneLocked(now);
    // No replay while the feed is silent, or a reconnect would get around the silence.
    if (lastEventId != nullptr && now >= silentUntil_)
    {
        if (auto after = parseEventId(*lastEventId))
        {
            for (const auto& b : buffer_)
            {
                // Replays what is newer than the client's id and passes its filter: with "5" and
                // ids 3 to 8 in the buffer, 6, 7 and 8 are candidates. Older events that have left
                // the buffer are not made up for.
                if (b.id > *after && filter.matches(b.facts))
                {
                    stream->write(b.wire);
                }
            }
        }
    }
    subs_.push_back({std::move(filter), stream, now, 0});
    return stream;
}

std::uint64_t SseFeed::publish(const std::string& origin)
{
    return publishWire(origin, std::nullopt);
}

std::uint64_t SseFeed::publishSplitId(const std::string& origin, char byte)
{
    return publishWire(origin, byte);
}

// Numbers, sends and buffers one event. The id is taken under the lock that also covers the
// writes, so each stream sees ids in rising order.
std::uint64_t SseFeed::publishWire(const std::string& origin, const std::optional<char>& splitId)
{
    const TimePoint now = clock_.now();
    const std::string timestamp = utcNow();
    std::lock_guard<std::mutex> lock(mutex_);
    Buffered b;
    b.id = nextId_++;
    b.facts = {"Other", origin, "ResourceEvent.1.0.ResourceChanged"};
    b.wire = wireEvent(b.id, origin, timestamp);
    // Two texts from here on: sent goes to the open streams now and may have the split id, while
    // b.wire keeps the normal id for later replays.
    std::string sent = b.wire;
    if (splitId)
    {
        const std::string n = std::to_string(b.id);
        sent = wireEvent(b.id, n + *splitId + n, origin, timestamp);
    }
    // Before the writes, so that a stream is judged on what it was given earlier and not on the
    // event about to be queued.
    pruneLocked(now);
    // A silent feed still numbers and buffers the event. Open streams do not get it afterwards,
    // but a client that reconnects with an older id can.
    if (now >= silentUntil_)
    {
        for (auto& s : subs_)
        {
            if (s.filter.matches(b.facts))
            {
                s.stream->write(sent);
            }
        }
    }
    buffer_.push_back(std::move(b));
    // The oldest go first: with room for 3, adding id 7 to 4, 5 and 6 drops 4. The size has to be
    // at least 1, as the return below reads the event just added.
    while (buffer_.size() > bufferSize_)
    {
        buffer_.pop_front();
    }
    return buffer_.back().id;
}

// There is one deadline, and each call replaces it, whether the new one is earlier or later. A
// length of zero sets it to now, which ends the silence at once.
void SseFeed::silence(Duration length)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    silentUntil_ = now + length;
}

bool SseFeed::silent()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    return now < silentUntil_;
}

// Drops streams whose client has stopped reading. The caller holds mutex_. A stream counts as
// alive if nothing is waiting to go out or its sent count has changed since the last look;
// otherwise it is dropped once kStaleAfter has passed since its last progress.
void SseFeed::pruneLocked(TimePoint now)
{
    std::erase_if(subs_,
                  [now](Subscription& s)
                  {
                      const std::uint64_t sent = s.stream->sent();
                      // A wait of zero only asks whether the stream is flushed, so one slow client
                      // does not hold up the others.
                      if (s.stream->waitFlushed(std::chrono::milliseconds(0)) || sent != s.sent)
                      {
                          s.sent = sent;
                          s.lastProgress = now;
                          return false;
                      }
                      if (now - s.lastProgress > kStaleAfter)
                      {
                          s.stream->drop();
                          return true;
                      }
                      return false;
                  });
}

void SseFeed::endAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : subs_)
    {
        s.stream->end();
    }
    subs_.clear();
}

// Cuts every stream, after giving each up to flushFirst to send what is queued. The waits run one
// after another under the lock: with 1 s and three stuck streams, publishers can wait about 3 s.
void SseFeed::dropAll(Duration flushFirst)
{
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(flushFirst);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : subs_)
    {
        if (wait.count() > 0)
        {
            s.stream->waitFlushed(wait);
        }
        s.stream->drop();
    }
    subs_.clear();
}

// Hands out shared pointers, so the caller can go on writing after the lock is released, even if
// the feed forgets the stream meanwhile.
std::vector<std::shared_ptr<fakebmc::Stream>> SseFeed::streams()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    pruneLocked(now);
    std::vector<std::shared_ptr<fakebmc::Stream>> out;
    for (const auto& s : subs_)
    {
        out.push_back(s.stream);
    }
    return out;
}

std::size_t SseFeed::subscriptions()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Pruned first, so stale streams are not counted.
    pruneLocked(now);
    return subs_.size();
}

} // namespace tg::bmcsim
