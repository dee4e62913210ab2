/*
 * Keeps the highest reading per CPU and time step in fixed rings, and lists the recent ones with
 * their ages. A noted reading gets its step number from stepOf() and is then merged into the
 * newest slot or written to the next one. recent() walks each watched CPU's ring from oldest to
 * newest and turns steps back into ages. Both read the clock under the mutex, so steps enter a
 * ring in strictly ascending order.
 */
#include "status/reading_history.hpp"

#include <algorithm>
#include <limits>

namespace tg
{
namespace
{

constexpr std::int64_t kStepNs = std::chrono::duration_cast<Duration>(kHistoryStep).count();

// The step a time falls in, rounded toward the past.
std::int64_t stepOf(TimePoint t)
{
    const std::int64_t ns = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
    // Plain division rounds toward zero and would make step 0 twice as long: -1 ns must give step
    // -1, not 0.
    return ns >= 0 ? ns / kStepNs : -((-ns + kStepNs - 1) / kStepNs);
}

std::int32_t ageSeconds(TimePoint now, std::int64_t step)
{
    const std::int64_t nowNs = std::chrono::duration_cast<Duration>(now.time_since_epoch()).count();
    // Counted from the start of the step, not from the reading itself: at 47 s, a reading noted at
    // 39 s (step 3, begun at 30 s) has age 17.
    const std::int64_t age = (nowNs - step * kStepNs) / 1'000'000'000;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(age, 0, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

void ReadingHistory::setWatchedCpus(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watchedCpus_ = count >= kMaxCpus ? kMaxCpus : 1;
}

void ReadingHistory::note(int cpu, std::int32_t integerPart)
{
    if (cpu < 1 || cpu > kMaxCpus)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t step = stepOf(clock_->now());
    Ring& ring = rings_[static_cast<std::size_t>(cpu - 1)];
    if (ring.size > 0)
    {
        // Adding kHistoryPoints first keeps the unsigned index from wrapping: with next at 0, the
        // newest slot is 359.
        Slot& last = ring.slots[(ring.next + kHistoryPoints - 1) % kHistoryPoints];
        if (last.step >= step)
        {
            // The same step (a clock never runs back; were it to, the newest
            // point takes the reading rather than the order breaking).
            last.reading = std::max(last.reading, integerPart);
            return;
        }
    }
    // In a full ring, next is the oldest slot, which is overwritten here.
    ring.slots[ring.next] = Slot{step, integerPart};
    ring.next = (ring.next + 1) % kHistoryPoints;
    ring.size = std::min(ring.size + 1, kHistoryPoints);
}

std::vector<CpuHistory> ReadingHistory::recent(Duration span) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const TimePoint now = clock_->now();
    const std::int64_t steps =
        std::clamp<std::int64_t>(span / kHistoryStep, 0, static_cast<std::int64_t>(kHistoryPoints));
    // A 10 minute span is 60 steps: at step 100 this gives 41, so 41 to 100 count. Steps without a
    // reading take no slot, so age must be judged by step, not by position.
    const std::int64_t oldest = stepOf(now) - steps + 1;
    std::vector<CpuHistory> out;
    for (int cpu = 1; cpu <= watchedCpus_; ++cpu)
    {
        const Ring& ring = rings_[static_cast<std::size_t>(cpu - 1)];
        CpuHistory h{cpu, {}};
        h.points.reserve(ring.size);
        for (std::size_t i = 0; i < ring.size; ++i)
        {
            const Slot& s =
                ring.slots[(ring.next + kHistoryPoints - ring.size + i) % kHistoryPoints];
            if (s.step >= oldest)
            {
                h.points.push_back({ageSeconds(now, s.step), s.reading});
            }
        }
        out.push_back(std::move(h));
    }
    return out;
}

void ReadingHistory::reset(Clock& clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = &clock;
    watchedCpus_ = 1;
    rings_ = {};
}

ReadingHistory& readingHistory()
{
    static ReadingHistory history(realClock());
    return history;
}

} // namespace tg
