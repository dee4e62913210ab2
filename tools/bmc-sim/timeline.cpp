// Timeline entries: readable lines on standard output, JSON lines on disk.
#include "timeline.hpp"

#include "common/json_out.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

namespace tg::bmcsim
{

// Stamps entries with the time and passes each to standard output, a JSON-lines file and an
// in-memory list. request() and note() fill an entry and give it to add(), which renders it
// through readable() and jsonLine() and then writes and stores it. entries() returns a copy taken
// under the same mutex. printable() stands apart and escapes bytes for callers.
std::string printable(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        const auto b = static_cast<unsigned char>(c);
        // A line feed becomes \x0a, while a backslash passes through unchanged.
        out += b >= 0x20 && b < 0x7F ? std::string(1, c) : fmt::format("\\x{:02x}", b);
    }
    return out;
}

Timeline::Timeline(Clock& clock, std::string path, bool quiet) :
    clock_(clock), start_(clock.now()), quiet_(quiet)
{
    if (!path.empty())
    {
        file_ = std::fopen(path.c_str(), "w");
        // A failed open is logged and not fatal: file_ stays null and add() skips the file.
        if (file_ == nullptr)
        {
            stdLog("bmc-sim: cannot open timeline file " + path);
        }
    }
}

Timeline::~Timeline()
{
    if (file_ != nullptr)
    {
        std::fclose(file_);
    }
}

double Timeline::secondsSinceStart() const
{
    return std::chrono::duration<double>(clock_.now() - start_).count();
}

void Timeline::request(const std::string& method, const std::string& target, int status)
{
    TimelineEntry e;
    e.kind = "request";
    e.method = method;
    e.target = target;
    e.status = status;
    add(std::move(e));
}

void Timeline::note(const std::string& kind, const std::string& text)
{
    TimelineEntry e;
    e.kind = kind;
    e.text = text;
    add(std::move(e));
}

void Timeline::add(TimelineEntry e)
{
    e.t = secondsSinceStart();
    const std::string line = readable(e);
    const std::string json = jsonLine(e);
    // Formatting is done before locking; the lock keeps lines whole and the outputs in the same
    // order as entries_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quiet_)
    {
        printLine(line);
    }
    if (file_ != nullptr)
    {
        std::fputs(json.c_str(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }
    entries_.push_back(std::move(e));
}

std::vector<TimelineEntry> Timeline::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::string Timeline::readable(const TimelineEntry& e)
{
    if (e.kind == "request")
    {
        return fmt::format("{:8.3f}  {:<7} {} {} -> {}", e.t, "request", e.method, e.target,
                           e.status);
    }
    return fmt::format("{:8.3f}  {:<7} {}", e.t, e.kind, e.text);
}

std::string Timeline::jsonLine(const TimelineEntry& e)
{
    // Doubled braces are fmt's escape for one literal brace. A mark at 1.5 s starts with
    // {"t":1.500,"kind":"mark".
    std::string out = fmt::format("{{\"t\":{:.3f},\"kind\":{}", e.t, jsonString(e.kind));
    if (e.kind == "request")
    {
        out += fmt::format(",\"method\":{},\"target\":{},\"status\":{}", jsonString(e.method),
                           jsonString(e.target), e.status);
    }
    else
    {
        out += ",\"text\":" + jsonString(e.text);
    }
    out += "}";
    return out;
}

} // namespace tg::bmcsim
