#pragma once
// The watched CPUs' answered readings of the last hour, for the history
// document, the status page's chart and the flight recorder that every new
// shutdown record carries: one process-wide record, each read and write
// under its own lock (never held together with another lock of the
// service).
//
// Time is cut into steps of kHistoryStep on the record's clock. Each CPU
// keeps at most one point per step, the highest reading answered in it, in a
// ring of kHistoryPoints slots that exists from the start: noting a reading
// never allocates, and the record's size never changes. A point counts as
// recent while its step is one of the last kHistoryPoints steps, the current
// one included (the hour up to now). Only answered temperatures are noted:
// a failed read leaves a gap.

#include "common/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tg
{

inline constexpr Duration kHistoryStep = std::chrono::seconds(10);
inline constexpr Duration kHistorySpan = std::chrono::hours(1);
inline constexpr std::size_t kHistoryPoints = kHistorySpan / kHistoryStep;
// What a shutdown record keeps of the time before its decision.
inline constexpr Duration kFlightRecorderSpan = std::chrono::minutes(10);
inline constexpr std::size_t kFlightRecorderPoints = kFlightRecorderSpan / kHistoryStep;

struct HistoryPoint
{
    std::int32_t ageSeconds = 0; // how long before "now" its step began, whole seconds
    std::int32_t reading = 0;    // the highest integer part answered in the step

    friend bool operator==(const HistoryPoint&, const HistoryPoint&) = default;
};

struct CpuHistory
{
    int cpu = 1;
    std::vector<HistoryPoint> points; // oldest first

    friend bool operator==(const CpuHistory&, const CpuHistory&) = default;
};

class ReadingHistory
{
  public:
    static constexpr int kMaxCpus = 2;

    explicit ReadingHistory(Clock& clock) : clock_(&clock) {}

    // The CPUs that recent() lists: 1, or 2 for two or more.
    void setWatchedCpus(int count);
    // An answered reading of cpu (1 or 2; other numbers are ignored), now.
    void note(int cpu, std::int32_t integerPart);
    // Each watched CPU's points whose step is one of the last span /
    // kHistoryStep steps (at most kHistoryPoints), oldest first.
    [[nodiscard]] std::vector<CpuHistory> recent(Duration span) const;

    // For tests: forget everything and take times from clock.
    void reset(Clock& clock);

  private:
    struct Slot
    {
        std::int64_t step = 0;
        std::int32_t reading = 0;
    };
    struct Ring
    {
        std::array<Slot, kHistoryPoints> slots{};
        std::size_t next = 0; // where the next step goes
        std::size_t size = 0;
    };

    mutable std::mutex mutex_;
    Clock* clock_;
    int watchedCpus_ = 1;
    std::array<Ring, kMaxCpus> rings_{};
};

// The process-wide record.
ReadingHistory& readingHistory();

} // namespace tg
