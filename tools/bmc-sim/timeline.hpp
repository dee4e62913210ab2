#pragma once
// The simulator's record of what happened: every request with its status,
// the lifecycle-log comments, the resets, power changes, scenario marks and
// injected faults. Each entry is printed at once as a readable line on
// standard output and appended as one JSON line to the timeline file, so a
// script can follow it while the simulator runs.
//
// Entry times are seconds since the timeline was created, on the clock given.

#include "common/clock.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tg::bmcsim
{

struct TimelineEntry
{
    double t = 0;       // seconds since start
    std::string kind;   // "request", "comment", "reset", "power", "mark", "fault", "info"
    std::string method; // requests only
    std::string target; // requests only
    int status = 0;     // requests only
    std::string text;   // everything else
};

class Timeline
{
  public:
    // path empty: no file; quiet: nothing on standard output.
    Timeline(Clock& clock, std::string path, bool quiet);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;
    Timeline(Timeline&&) = delete;
    Timeline& operator=(Timeline&&) = delete;

    void request(const std::string& method, const std::string& target, int status);
    void note(const std::string& kind, const std::string& text);

    [[nodiscard]] double secondsSinceStart() const;
    [[nodiscard]] std::vector<TimelineEntry> entries() const;

    // The readable line and the JSON line of one entry (without line feed).
    static std::string readable(const TimelineEntry& e);
    static std::string jsonLine(const TimelineEntry& e);

  private:
    void add(TimelineEntry e);

    Clock& clock_;
    const TimePoint start_;
    const bool quiet_;
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::vector<TimelineEntry> entries_;
};

// Bytes outside printable ASCII as \xNN, for notes that quote what a client
// or the simulator sent.
std::string printable(const std::string& text);

} // namespace tg::bmcsim
