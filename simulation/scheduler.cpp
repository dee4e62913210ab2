/*
 * Runs each worker as a stackful fiber on one thread and decides which goes next and when virtual
 * time moves. The driver loop in runUntilFinished starts new fibers first, then asks handOn for a
 * parked one whose wait is over. Control enters a fiber through resume and comes back through
 * yieldToDriver, so fibers never run at the same time and their shared state needs no locks.
 * Sleeps, waits and joins all end in park, which records what the fiber waits for.
 * runUntilFinished comes first and works once per scheduler; releaseAndDrain must follow, because
 * the destructor aborts on a fiber that has started but not returned.
 */
#include "scheduler.hpp"

#include <boost/context/protected_fixedsize_stack.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The nested #if below
// keeps compilers without __has_feature from having to parse its call syntax.
#define TG_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TG_SIM_ASAN 1
#endif
#endif

#if defined(TG_SIM_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tg::sim
{

namespace
{

// As much as an operating system thread gets: only the pages a fiber
// touches are ever backed, and a guard page below ends an overflow.
constexpr std::size_t kFiberStackSize = std::size_t{8} << 20;

[[noreturn]] void misuse(const char* what)
{
    std::fprintf(stderr, "tg-simulate: scheduler: %s\n", what);
    std::abort();
}

// The address sanitizer keeps track of the stack in use: each switch says
// where it goes, and each landing says it has arrived.
void switchStarts([[maybe_unused]] void** fakeStack, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t size)
{
#if defined(TG_SIM_ASAN)
    __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#endif
}

void switchEnds([[maybe_unused]] void* fakeStack, [[maybe_unused]] const void** fromBottom,
                [[maybe_unused]] std::size_t* fromSize)
{
#if defined(TG_SIM_ASAN)
    __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromSize);
#endif
}

} // namespace

// A guarded stack that tells the fiber where it lies.
class Scheduler::Stack
{
  public:
    explicit Stack(Fiber& fiber) : fiber_(&fiber) {}

    boost::context::stack_context allocate()
    {
        boost::context::stack_context s = inner_.allocate();
        // sp is the high end, since stacks grow downwards, while the sanitizer wants the lowest
        // address.
        fiber_->stackBottom = static_cast<const char*>(s.sp) - s.size;
        fiber_->stackSize = s.size;
        return s;
    }
    void deallocate(boost::context::stack_context& s) noexcept
    {
        inner_.deallocate(s);
    }

  private:
    boost::context::protected_fixedsize_stack inner_{kFiberStackSize};
    Fiber* fiber_;
};

// Joining a fiber from another one parks until it has returned.
class Scheduler::FiberHandle final : public Worker::Handle
{
  public:
    FiberHandle(Scheduler& scheduler, Fiber& fiber) : scheduler_(scheduler), fiber_(fiber) {}

    void join() override
    {
        // A fiber that has already returned has given its signal, so joining it late doesn't park.
        scheduler_.wait(fiber_.finished);
    }

  private:
    Scheduler& scheduler_;
    Fiber& fiber_;
};

Scheduler::Scheduler(WorldEvents& world, std::uint64_t seed) : world_(world), random_(seed) {}

Scheduler::~Scheduler()
{
    for (const Fiber& fiber : fibers_)
    {
        if (fiber.started && !fiber.done)
        {
            // Destroying it would unwind a stack still in use by the
            // service's objects.
            misuse("a fiber still runs at the end of the run");
        }
    }
}

TimePoint Scheduler::now()
{
    return TimePoint(Duration(now_.load(std::memory_order_relaxed)));
}

void Scheduler::setNow(TimePoint t)
{
    now_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

void Scheduler::sleepFor(Duration d)
{
    // A zero or negative duration still parks with the deadline at now, so other ready fibers can
    // get the turn first.
    park(nullptr, now() + std::max(d, Duration::zero()));
}

bool Scheduler::waitFor(Signal& s, Duration d)
{
    // A signal already given costs no turn and draws no random number.
    if (s.given())
    {
        return true;
    }
    return park(&s, now() + std::max(d, Duration::zero()));
}

void Scheduler::wait(Signal& s)
{
    while (!s.given())
    {
        park(&s, kNever);
    }
}

Worker Scheduler::startWorker(std::function<void()> run)
{
    if (!current_)
    {
        misuse("a worker started outside the run's fibers");
    }
    // The deque only grows, so references to a Fiber held by its handle, its stack allocator and
    // its entry function stay valid.
    Fiber& fiber = fibers_.emplace_back();
    fiber.run = std::move(run);
    return Worker(std::make_unique<FiberHandle>(*this, fiber));
}

bool Scheduler::park(Signal* s, TimePoint deadline)
{
    if (released_)
    {
        // After the release, time moves at once instead of through handOn, and world events are no
        // longer run. A park without a deadline leaves the clock alone.
        if (deadline != kNever && deadline > now())
        {
            setNow(deadline);
        }
        // Let the others go on, so that a fiber waiting for another's stop
        // never spins alone.
        if (current_)
        {
            yieldToDriver();
        }
        return s != nullptr && s->given();
    }
    if (!current_)
    {
        misuse("a park outside the run's fibers");
    }
    Fiber& mine = fibers_[*current_];
    mine.signal = s;
    mine.deadline = deadline;
    yieldToDriver();
    // Cleared on waking, because the signal belongs to the caller and may not outlive this wait.
    mine.signal = nullptr;
    mine.deadline = kNever;
    // The signal decides the result even when the deadline was reached too; false means the wait
    // timed out.
    return s != nullptr && s->given();
}

void Scheduler::yieldToDriver()
{
    Fiber& mine = fibers_[*current_];
    switchStarts(&mine.fakeStack, driverStackBottom_, driverStackSize_);
    // Resuming uses up a context, so the driver's new one, handed back when this fiber next runs,
    // has to be stored each time.
    driver_ = std::move(driver_).resume();
    switchEnds(mine.fakeStack, nullptr, nullptr);
}

void Scheduler::resume(std::size_t i)
{
    Fiber& fiber = fibers_[i];
    if (!fiber.started)
    {
        fiber.started = true;
        fiber.context =
            boost::context::fiber(std::allocator_arg, Stack(fiber),
                                  [this, &fiber](boost::context::fiber&& driver)
                                  {
                                      switchEnds(nullptr, &driverStackBottom_, &driverStackSize_);
                                      driver_ = std::move(driver);
                                      try
                                      {
                                          fiber.run();
                                      }
                                      catch (const boost::context::detail::forced_unwind&)
                                      {
                                          // Boost.Context unwinds a destroyed fiber's stack with
                                          // this exception, and it must not be swallowed.
                                          throw;
                                      }
                                      catch (...)
                                      {
                                          // Kept for releaseAndDrain, since an exception can't
                                          // cross to the driver's stack. The fiber still counts as
                                          // finished, so joiners wake.
                                          fiber.error = std::current_exception();
                                      }
                                      // Destroys the callable's captures before any joiner is told
                                      // that the fiber has finished.
                                      fiber.run = nullptr;
                                      fiber.done = true;
                                      fiber.finished.give();
                                      // The fiber's fake stack goes with it.
                                      switchStarts(nullptr, driverStackBottom_, driverStackSize_);
                                      return std::move(driver_);
                                  });
    }
    current_ = i;
    switchStarts(&driverFakeStack_, fiber.stackBottom, fiber.stackSize);
    // Comes back with the fiber's new context when it parked, or an empty one when it returned.
    fiber.context = std::move(fiber.context).resume();
    switchEnds(driverFakeStack_, nullptr, nullptr);
    // An empty current_ means the driver is running; park and startWorker rely on it to reject
    // calls from outside a fiber.
    current_.reset();
}

std::optional<std::size_t> Scheduler::handOn()
{
    std::vector<std::size_t>& ready = ready_;
    for (;;)
    {
        if (world_.finished())
        {
            finished_ = true;
            return std::nullopt;
        }
        ready.clear();
        TimePoint next = world_.nextEventAt();
        for (std::size_t i = 0; i < fibers_.size(); ++i)
        {
            const Fiber& fiber = fibers_[i];
            if (fiber.done)
            {
                continue;
            }
            if ((fiber.signal != nullptr && fiber.signal->given()) || fiber.deadline <= now())
            {
                ready.push_back(i);
            }
            next = std::min(next, fiber.deadline);
        }
        if (!ready.empty())
        {
            // A lone candidate draws nothing, so only ties advance the random source. With fibers
            // 0, 2 and 3 ready and a draw of 7, 7 % 3 = 1 picks fiber 2.
            const std::size_t pick =
                ready.size() == 1 ? ready.front()
                                  : ready[static_cast<std::size_t>(random_() % ready.size())];
            // Counts only these picks: neither a fiber's first start nor the resumes while
            // draining are included.
            ++turns_;
            return pick;
        }
        if (next == kNever)
        {
            // Nothing will ever wake anyone: the run is over.
            finished_ = true;
            return std::nullopt;
        }
        // With now at 5 s, fiber deadlines at 8 s and 12 s and a world event at 7 s, time goes to
        // 7 s and the event runs. The loop then looks again, as the event may have given a signal
        // or ended the run. The max keeps an overdue event from turning time back.
        setNow(std::max(now(), next));
        world_.runDue(now());
    }
}

void Scheduler::runUntilFinished(std::function<void()> main)
{
    if (current_ || !fibers_.empty())
    {
        misuse("a second run on one scheduler");
    }
    fibers_.emplace_back().run = std::move(main);
    while (!finished_)
    {
        // A fiber just started runs to its first park before anyone is
        // picked.
        const auto fresh =
            std::find_if(fibers_.begin(), fibers_.end(), [](const Fiber& f) { return !f.started; });
        if (fresh != fibers_.end())
        {
            resume(static_cast<std::size_t>(fresh - fibers_.begin()));
            continue;
        }
        const std::optional<std::size_t> pick = handOn();
        if (!pick)
        {
            return;
        }
        resume(*pick);
    }
}

void Scheduler::releaseAndDrain()
{
    released_ = true;
    for (;;)
    {
        bool running = false;
        // The size is read on each pass, so a fiber started during the drain is run as well. Going
        // round in index order lets a fiber looping in wait see the signal once another has given
        // it.
        for (std::size_t i = 0; i < fibers_.size(); ++i)
        {
            if (!fibers_[i].done)
            {
                running = true;
                resume(i);
            }
        }
        if (!running)
        {
            break;
        }
    }
    // Only after every fiber has returned, so no stack is in use when the exception leaves. If
    // several threw, the one started first wins.
    for (Fiber& fiber : fibers_)
    {
        if (fiber.error)
        {
            std::rethrow_exception(fiber.error);
        }
    }
}

std::uint64_t Scheduler::turns() const
{
    return turns_;
}

} // namespace tg::sim
