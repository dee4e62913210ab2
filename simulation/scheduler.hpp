#pragma once
// Deterministic virtual time for the protection's own threads.
//
// The protection's threads (the monitoring loop, the listener's supervisor,
// the stop relay) run here as fibers on the run's one operating system
// thread, each with a stack of its own, and every place where one of them
// waits goes through this clock or through the simulated controller, which
// parks here too. A fiber runs until it parks; the scheduler then picks the
// next one to run among those whose wait is over (its signal given or its
// deadline reached), with the world's random source choosing between ties.
// When none can run, virtual time jumps to the next deadline or world
// event, and the world's events due by then run first. A hand-over is a
// switch of stacks in user space: no system call, and no wait for the
// kernel to schedule another thread when other work shares the machine.
//
// So one seed gives one interleaving, and a run replays exactly. A fiber
// started by another runs to its first park before the next pick, as a
// thread that has just started runs beside the others until it parks.
//
// At the end of a run, release() lets every fiber go: from then on a park
// ends at once (time still moves by the time asked) after letting the other
// fibers run, so the service can be stopped the ordinary way.

#include "common/clock.hpp"

#include <boost/context/fiber.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <random>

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
    // Runs every event due at or before now (with every protection fiber
    // parked).
    virtual void runDue(TimePoint now) = 0;
    // True once the run is over (its end reached or an invariant broken).
    virtual bool finished() = 0;
};

inline constexpr TimePoint kNever = TimePoint::max();

class Scheduler final : public Clock
{
  public:
    Scheduler(WorldEvents& world, std::uint64_t seed);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    Scheduler(Scheduler&&) = delete;
    Scheduler& operator=(Scheduler&&) = delete;

    TimePoint now() override;
    void sleepFor(Duration d) override;
    bool waitFor(Signal& s, Duration d) override;
    void wait(Signal& s) override;
    // A fiber of its own, first run at the calling fiber's next park.
    Worker startWorker(std::function<void()> run) override;

    // Parks the calling fiber until s is given (when not null) or deadline
    // is reached; true when s was given.
    bool park(Signal* s, TimePoint deadline);

    // From the run's driver: runs main and every fiber it starts, one at a
    // time, until the world says the run is finished.
    void runUntilFinished(std::function<void()> main);
    // From the run's driver, once the run is finished: every park from now
    // on ends at once; runs the fibers until each has returned, then
    // rethrows what one of them threw.
    void releaseAndDrain();

    // How many times a fiber was handed the turn.
    [[nodiscard]] std::uint64_t turns() const;

  private:
    struct Fiber
    {
        std::function<void()> run;
        boost::context::fiber context; // where it goes on; empty while it runs
        bool started = false;
        bool done = false;
        Signal finished; // given when run has returned
        Signal* signal = nullptr;
        TimePoint deadline = kNever;
        std::exception_ptr error;
        // The fiber's stack, for the address sanitizer's switch notes.
        const void* stackBottom = nullptr;
        std::size_t stackSize = 0;
        void* fakeStack = nullptr;
    };
    class FiberHandle;
    class Stack;

    // On the driver: picks the fiber the turn goes to, moving time and
    // running the world's events as needed; nothing once the run is over.
    std::optional<std::size_t> handOn();
    // On the driver: runs fiber i until it parks or returns.
    void resume(std::size_t i);
    // On a fiber: back to the driver until it resumes this fiber.
    void yieldToDriver();
    void setNow(TimePoint t);

    WorldEvents& world_;
    // A deque, so that a fiber started while another runs leaves the
    // others where they are.
    std::deque<Fiber> fibers_;
    std::optional<std::size_t> current_;
    boost::context::fiber driver_; // where the driver goes on, while a fiber runs
    const void* driverStackBottom_ = nullptr;
    std::size_t driverStackSize_ = 0;
    void* driverFakeStack_ = nullptr;
    // Atomic, so that a thread outside the run (none is expected) reading the
    // time never sees a torn value.
    std::atomic<Duration::rep> now_{0};
    std::mt19937_64 random_;
    std::vector<std::size_t> ready_; // handOn's pick list, kept for its capacity
    bool released_ = false;
    bool finished_ = false;
    std::uint64_t turns_ = 0;
};

} // namespace tg::sim
