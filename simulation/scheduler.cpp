#include "scheduler.hpp"

#include <algorithm>
#include <cstdlib>

namespace tg::sim
{

void Scheduler::Baton::give()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        given_ = true;
    }
    cv_.notify_one();
}

void Scheduler::Baton::take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return given_; });
    given_ = false;
}

Scheduler::Scheduler(WorldEvents& world, std::uint64_t seed, int expectedThreads) :
    world_(world), expected_(expectedThreads), random_(seed)
{
}

TimePoint Scheduler::now()
{
    return TimePoint(Duration(now_.load()));
}

void Scheduler::setNow(TimePoint t)
{
    now_.store(t.time_since_epoch().count());
}

void Scheduler::sleepFor(Duration d)
{
    park(nullptr, now() + std::max(d, Duration::zero()));
}

bool Scheduler::waitFor(Signal& s, Duration d)
{
    if (s.given())
    {
        return true;
    }
    return park(&s, now() + std::max(d, Duration::zero()));
}

void Scheduler::adoptThisThread()
{
    std::lock_guard<std::mutex> lock(mutex_);
    slotOfThisThread();
}

void Scheduler::expectThreads(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = n;
}

Scheduler::Slot& Scheduler::slotOfThisThread()
{
    const auto id = std::this_thread::get_id();
    for (Slot& slot : slots_)
    {
        if (slot.id == id)
        {
            return slot;
        }
    }
    if (static_cast<int>(slots_.size()) >= expected_)
    {
        // A thread the run did not expect would make the interleaving depend
        // on the host's scheduler: the run cannot be replayed.
        std::abort();
    }
    slots_.push_back(Slot{id});
    return slots_.back();
}

bool Scheduler::park(Signal* s, TimePoint deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_)
    {
        if (deadline != kNever && deadline > now())
        {
            setNow(deadline);
        }
        return s != nullptr && s->given();
    }
    Slot& mine = slotOfThisThread();
    const auto index = static_cast<std::size_t>(&mine - slots_.data());
    mine.parked = true;
    mine.go = false;
    mine.signal = s;
    mine.deadline = deadline;
    ++parked_;
    const std::shared_ptr<Baton> wake = mine.wake;
    const std::shared_ptr<Baton> next = handOn();
    if (!slots_[index].go && !released_)
    {
        lock.unlock();
        if (next)
        {
            next->give();
        }
        wake->take();
        lock.lock();
    }
    Slot& slot = slots_[index];
    slot.parked = false;
    slot.go = false;
    slot.signal = nullptr;
    --parked_;
    return s != nullptr && s->given();
}

std::shared_ptr<Scheduler::Baton> Scheduler::handOn()
{
    if (parked_ < expected_)
    {
        return nullptr; // a thread still runs, or has not come yet
    }
    std::vector<std::size_t> ready;
    for (;;)
    {
        if (world_.finished())
        {
            finish();
            return nullptr;
        }
        ready.clear();
        TimePoint next = world_.nextEventAt();
        for (std::size_t i = 0; i < slots_.size(); ++i)
        {
            const Slot& slot = slots_[i];
            if ((slot.signal != nullptr && slot.signal->given()) || slot.deadline <= now())
            {
                ready.push_back(i);
            }
            next = std::min(next, slot.deadline);
        }
        if (!ready.empty())
        {
            const std::size_t pick =
                ready.size() == 1 ? ready.front()
                                  : ready[static_cast<std::size_t>(random_() % ready.size())];
            slots_[pick].go = true;
            ++turns_;
            return slots_[pick].wake;
        }
        if (next == kNever)
        {
            // Nothing will ever wake anyone: the run is over.
            finish();
            return nullptr;
        }
        setNow(std::max(now(), next));
        world_.runDue(now());
    }
}

void Scheduler::waitUntilFinished()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return finished_; });
}

void Scheduler::finish()
{
    finished_ = true;
    cv_.notify_all();
}

void Scheduler::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    for (const Slot& slot : slots_)
    {
        slot.wake->give();
    }
}

std::uint64_t Scheduler::turns() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return turns_;
}

} // namespace tg::sim
