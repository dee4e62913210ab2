// Noting a reading in the history never allocates, however long the service
// runs: the ring exists from the start and a reading updates or replaces one
// of its slots.

#include "alloc_counter.hpp"
#include "status/reading_history.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

using namespace std::chrono_literals;

// A clock moved by hand (the fake clock of the other tests records its
// waits, which allocates).
class ManualClock final : public Clock
{
  public:
    TimePoint now() override
    {
        return now_;
    }
    void sleepFor(Duration d) override
    {
        now_ += d;
    }
    bool waitFor(Signal& s, Duration d) override
    {
        now_ += d;
        return s.given();
    }

  private:
    TimePoint now_{};
};

TEST(ReadingHistoryAllocTest, NotingReadingsNeverAllocates)
{
    ManualClock clock;
    ReadingHistory history(clock);
    history.setWatchedCpus(2);
    testing::AllocationCount count;
    // Ten hours of two CPUs read four times a step: the ring wraps ten times.
    for (int i = 0; i < 10 * 1440; ++i)
    {
        clock.sleepFor(2500ms);
        history.note(1, 40 + i % 50);
        history.note(2, 90 - i % 50);
    }
    EXPECT_EQ(count.sinceStart(), 0);
    const auto hour = history.recent(kHistorySpan);
    ASSERT_EQ(hour.size(), 2U);
    EXPECT_EQ(hour[0].points.size(), kHistoryPoints);
    EXPECT_EQ(hour[1].points.size(), kHistoryPoints);
}

} // namespace
} // namespace tg
