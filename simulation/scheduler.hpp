#pragma once
// Deterministic virtual time for the protection's own threads.
//
// The protection runs on real threads (the monitoring loop, the listener's
// supervisor), and every place where one of them waits goes through this
// clock or through the simulated controller, which parks here too. The
// scheduler lets exactly one of those threads run at a time: a thread runs
// until it parks; once every expected thread is parked, the scheduler picks
// the next one to run among those whose wait is over (its signal given or
// its deadline reached), with the world's random source choosing between
// ties. When none can run, virtual time jumps to the next deadline or world
// event, and the world's events due by then run first.
//
// So one seed gives one interleaving, and a run replays exactly. A thread
// the scheduler has not yet seen joins at its first park; the run's driver
// says how many to expect, so no decision is taken while one is still on
// its way.
//
// At the end of a run, release() lets every thread go: from then on waits
// end at once (time still moves by the time asked), so the service can be
// stopped the ordinary way.

#include "common/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tg::sim
{

// What the scheduler asks of the world it runs in.
class WorldEvents
{
  public:
    WorldEvents() = default;
    WorldEvents(const WorldEvents&) = delete;
    WorldEvents& operator=(const WorldEvents&) = delete;
    WorldEvents(WorldEvents&&) = delete;
    WorldEvents& operator=(WorldEvents&&) = delete;
    virtual ~WorldEvents() = default;

    // When the next event of the world is due.
    virtual TimePoint nextEventAt() = 0;
    // Runs every event due at or before now (with every protection thread
    // parked).
    virtual void runDue(TimePoint now) = 0;
    // True once the run is over (its end reached or an invariant broken).
    virtual bool finished() = 0;
};

inline constexpr TimePoint kNever = TimePoint::max();

class Scheduler final : public Clock
{
  public:
    Scheduler(WorldEvents& world, std::uint64_t seed, int expectedThreads);

    TimePoint now() override;
    void sleepFor(Duration d) override;
    bool waitFor(Signal& s, Duration d) override;

    // Parks the calling thread until s is given (when not null) or deadline
    // is reached; true when s was given.
    bool park(Signal* s, TimePoint deadline);

    // The calling thread is the first of the expected ones.
    void adoptThisThread();
    // From the thread holding the turn: n threads take part from now on (the
    // new ones join at their first park).
    void expectThreads(int n);

    // Blocks the caller (the run's driver, not a protection thread) until
    // the world says the run is finished.
    void waitUntilFinished();
    // Every park from now on returns at once.
    void release();

    // How many times a thread was handed the turn.
    [[nodiscard]] std::uint64_t turns() const;

  private:
    // What a parked thread sleeps on until it is handed the turn (or the
    // run ends). The thread that hands the turn on wakes it alone, with the
    // scheduler's lock already let go, so that the woken thread never waits
    // for that lock. A wait here never spins or yields: with other work on
    // the machine, a yield can give that work a whole time slice.
    class Baton
    {
      public:
        void give();
        void take();

      private:
        std::mutex mutex_;
        std::condition_variable cv_;
        bool given_ = false;
    };

    struct Slot
    {
        std::thread::id id;
        std::shared_ptr<Baton> wake = std::make_shared<Baton>();
        bool parked = false;
        bool go = false;
        Signal* signal = nullptr;
        TimePoint deadline = kNever;
    };

    // Called with the lock held.
    Slot& slotOfThisThread();
    // Called with the lock held by the thread that parked last: picks the
    // thread the turn goes to, moving time and running the world's events
    // as needed; nothing when the turn stays where it is (a thread still
    // runs, or has not come yet, or the run is over).
    std::shared_ptr<Baton> handOn();
    void setNow(TimePoint t);
    // Called with the lock held: the run is over; the driver goes on.
    void finish();

    WorldEvents& world_;
    int expected_;
    mutable std::mutex mutex_;
    std::condition_variable cv_; // the driver's: the run is finished
    std::vector<Slot> slots_;
    int parked_ = 0;
    // Read without the lock, so that the world's checks may ask for the time.
    std::atomic<Duration::rep> now_{0};
    std::mt19937_64 random_;
    bool released_ = false;
    bool finished_ = false;
    std::uint64_t turns_ = 0;
};

} // namespace tg::sim
