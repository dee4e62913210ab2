// The flood's event mix, its pacing thread and the count of what went out.
#include "event_flood.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace tg::bmcsim
{
namespace
{

constexpr std::size_t kLongLine = 100 * 1024;

// The blank line ends the event. data must hold no line feed of its own, which would split it into
// a second line.
std::string dataEvent(const std::string& data)
{
    return "data: " + data + "\n\n";
}

// A well-formed resource event, without its "id:" line.
std::string sensorEvent(const std::string& origin)
{
    // The number 0 is cut off with the "id:" line, so it does not reach the wire.
    const std::string wire = SseFeed::wireEvent(0, origin, "2024-01-01T00:00:00+00:00");
    return wire.substr(wire.find('\n') + 1);
}

// One record whose "@odata.id" is the JSON text given (already escaped).
std::string originEvent(const std::string& idJson)
{
    return dataEvent(R"({"Events":[{"EventType":"Other","OriginOfCondition":{"@odata.id":)" +
                     idJson + "}}]}");
}

// The order matters: run() takes the last two kinds as the long lines and cycles through the rest,
// so a new short kind goes before them. With two CPU paths there are 31 short kinds and 2 long
// ones.
std::vector<std::string> makeKinds(const std::vector<std::string>& cpuPaths)
{
    const std::string cpu1 = cpuPaths.empty()
                                 ? "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp"
                                 : cpuPaths.front();
    std::vector<std::string> kinds;
    for (const auto& p : cpuPaths)
    {
        kinds.push_back(sensorEvent(p));
    }
    for (const char* other : {"/redfish/v1/Chassis/System.Embedded.1/Sensors/InletTemp",
                              "/redfish/v1/Chassis/System.Embedded.1/Sensors/Fan1A",
                              "/redfish/v1/Systems/System.Embedded.1"})
    {
        kinds.push_back(sensorEvent(other));
    }
    // Not JSON at all, or cut short; a comment; a line with no field.
    kinds.push_back(dataEvent("this is not JSON"));
    kinds.push_back(dataEvent(R"({"Events":[{"OriginOfCondition":{"@odata.id":")" + cpu1));
    kinds.push_back(": a comment line\n\n");
    kinds.push_back("no field name here\n\n");
    // JSON of the wrong shape.
    for (const char* shape :
         {R"({"Id":"1","Name":"Event Array"})", R"({"Events":[]})", R"({"Events":null})",
          R"({"Events":42})", R"({"Events":["x"]})", R"({"Events":[{"OriginOfCondition":null}]})",
          "null", "7", "[1,2]", R"("text")"})
    {
        kinds.push_back(dataEvent(shape));
    }
    kinds.push_back(dataEvent(R"({"Events":[{"OriginOfCondition":")" + cpu1 + "\"}]}"));
    kinds.push_back(originEvent("12345"));
    kinds.push_back(originEvent("null"));
    // Invalid UTF-8, inside the path and outside any string.
    kinds.push_back(originEvent("\"" + cpu1 + "\xff\xfe\""));
    // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte.
    kinds.push_back(originEvent("\"/redfish/v1/\xc3\x28\""));
    kinds.push_back(dataEvent("\x80\x81\xfe{}"));
    // Control characters in the path through JSON escapes: a header
    // injection, a NUL, a tab, a DEL, a bare line feed.
    for (const char* tail : {R"(\r\nX-Injected: 1)", R"(\u0000)", R"(\t)", R"(\u007f)",
                             R"(\nX-Injected: 1)", R"( HTTP/1.1\r\nX-Injected: 1\r\n\r\n)"})
    {
        // The raw strings keep their backslashes, so on the wire the event is still one line; the
        // control characters appear only once the JSON is decoded.
        kinds.push_back(originEvent("\"" + cpu1 + tail + "\""));
    }
    // The long lines come last: valid JSON with a 100 KiB message, and 100
    // KiB of something else.
    kinds.push_back(dataEvent(R"({"Events":[{"EventType":"Other","Message":")" +
                              std::string(kLongLine, 'x') +
                              R"(","OriginOfCondition":{"@odata.id":")" + cpu1 + "\"}}]}"));
    kinds.push_back(dataEvent(std::string(kLongLine, 'A')));
    return kinds;
}

} // namespace

// shortKinds_ is computed from kinds_, so kinds_ must stay declared before it: members are
// initialised in declaration order.
EventFlood::EventFlood(Clock& clock, SseFeed& feed, Timeline& timeline,
                       std::vector<std::string> cpuPaths) :
    clock_(clock),
    feed_(feed), timeline_(timeline), kinds_(makeKinds(cpuPaths)), shortKinds_(kinds_.size() - 2)
{
}

EventFlood::~EventFlood()
{
    stop();
}

void EventFlood::start(double rate, Duration length)
{
    // The old thread is joined before the counts are reset and its Signal is replaced, since it
    // uses both to its end. No lock guards thread_ or stop_, so start() and stop() must not
    // overlap.
    stop();
    generated_ = 0;
    written_ = 0;
    dropped_ = 0;
    unsent_ = 0;
    // Set before the thread exists, so a caller polling running() right after start() does not
    // take a flood not yet begun for one that is over.
    running_ = true;
    stop_ = std::make_unique<Signal>();
    thread_ = std::thread([this, s = stop_.get(), rate, length] { run(*s, rate, length); });
}

void EventFlood::stop()
{
    if (stop_)
    {
        stop_->give();
    }
    if (thread_.joinable())
    {
        thread_.join();
    }
}

FloodCounts EventFlood::counts() const
{
    return {generated_.load(), written_.load(), dropped_.load(), unsent_.load()};
}

void EventFlood::run(Signal& stop, double rate, Duration length)
{
    struct Tracked
    {
        std::shared_ptr<fakebmc::Stream> stream;
        std::deque<std::pair<std::uint64_t, std::uint64_t>> batches; // (place, events)
    };
    // Streams stay here until the end, so a batch a closed stream still
    // carried out is counted too.
    std::map<const fakebmc::Stream*, Tracked> tracked;
    auto settle = [this](Tracked& t)
    {
        const std::uint64_t sent = t.stream->sent();
        // Batches wait in the order they were written, so the first one beyond sent ends the
        // search. With (7, 10) and (8, 12) waiting and sent at 7, written_ grows by 10 and the
        // second stays.
        while (!t.batches.empty() && t.batches.front().first <= sent)
        {
            written_ += t.batches.front().second;
            t.batches.pop_front();
        }
        return !t.batches.empty();
    };

    const TimePoint start = clock_.now();
    const TimePoint end = start + length;
    std::uint64_t produced = 0;
    std::size_t nextLong = 0;
    std::string batch;
    bool stopped = false;
    for (;;)
    {
        const TimePoint now = clock_.now();
        const double elapsed = std::chrono::duration<double>(std::min(now, end) - start).count();
        // Counted from the start and not per step, so a late wake-up is made up for: at 1000
        // events per second, 10 ms makes 10 due, and a next look at 25 ms adds 15. A fraction of
        // an event waits for a later step. Capping the time at end keeps the total at rate times
        // length.
        const auto due = static_cast<std::uint64_t>(rate * elapsed);
        batch.clear();
        const std::uint64_t n = due > produced ? due - produced : 0;
        for (; produced < due; ++produced)
        {
            // Events 500, 1000 and so on are long, taking the two long kinds in turn.
            if ((produced + 1) % kLongLineEvery == 0)
            {
                batch += kinds_[shortKinds_ + nextLong];
                nextLong = (nextLong + 1) % 2;
            }
            else
            {
                // The remainder is below shortKinds_, a std::size_t.
                batch += kinds_[static_cast<std::size_t>(produced % shortKinds_)];
            }
        }
        // Counted once per event, while written, dropped and unsent count once per stream: 100
        // events for 3 streams are 100 generated and up to 300 written.
        generated_ += n;
        if (n > 0)
        {
            for (const auto& s : feed_.streams())
            {
                Tracked& t = tracked[s.get()];
                // Holding the stream keeps its address from being reused, so the map key stays
                // unique for the whole flood.
                t.stream = s;
                if (s->pending() >= kMaxPendingBatches)
                {
                    dropped_ += n;
                    continue;
                }
                t.batches.emplace_back(s->write(batch), n);
            }
        }
        for (auto& entry : tracked)
        {
            settle(entry.second);
        }
        // Tested after the batch is written, so the events due right up to end still go out.
        if (now >= end)
        {
            break;
        }
        if (clock_.waitFor(stop, kFloodStep))
        {
            stopped = true;
            break;
        }
    }

    const TimePoint drainUntil = clock_.now() + kDrainWait;
    auto waiting = [&]
    {
        bool any = false;
        for (auto& entry : tracked)
        {
            // settle() stands first so that it runs for every stream; after "any ||" it would be
            // skipped once one stream was waiting.
            any = settle(entry.second) || any;
        }
        return any;
    };
    // A flood ended by stop() does not drain; what its streams still hold counts as unsent.
    while (!stopped && waiting() && clock_.now() < drainUntil)
    {
        stopped = clock_.waitFor(stop, kFloodStep);
    }
    for (auto& entry : tracked)
    {
        // Settled once more, so a batch sent since the last look does not count as unsent.
        settle(entry.second);
        for (const auto& b : entry.second.batches)
        {
            unsent_ += b.second;
        }
    }
    const FloodCounts c = counts();
    timeline_.note("flood",
                   fmt::format("flood over: {} events, {} written, {} dropped for slow "
                               "readers, {} not sent, {} streams",
                               c.generated, c.written, c.dropped, c.unsent, tracked.size()));
    // Cleared last, so whoever sees running() false finds the final counts and the timeline note
    // in place.
    running_ = false;
}

} // namespace tg::bmcsim
