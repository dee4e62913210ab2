// One-shot or time-boxed faults.
#include "timed_fault.hpp"

namespace tg::bmcsim
{

// Holds a fault as a state plus a deadline; take() asks active() for the answer before it drops a
// spent fault.
void TimedFault::arm(TimePoint now, Duration length)
{
    if (length <= Duration::zero())
    {
        state_ = State::once;
        return;
    }
    state_ = State::until;
    until_ = now + length;
}

void TimedFault::clear()
{
    state_ = State::off;
}

bool TimedFault::active(TimePoint now) const
{
    // The deadline is exclusive: armed at 10 s for 5 s, it no longer applies at 15 s.
    return state_ == State::once || (state_ == State::until && now < until_);
}

bool TimedFault::take(TimePoint now)
{
    const bool applies = active(now);
    if (state_ == State::once || (state_ == State::until && !applies))
    {
        state_ = State::off;
    }
    return applies;
}

} // namespace tg::bmcsim
