#pragma once
// A fault that is armed either for the next occasion only or for a stretch
// of time: an injected status, a dropped action reply. Not thread-safe: its
// owner guards it.
//
// Promises:
//  - arm() with a zero or negative length: the next take() applies the fault
//    and uses it up; with a length: every take() before now + length applies
//    it, and the first take() at or after that moment disarms it.
//  - arm() replaces whatever was armed; clear() disarms.
//  - active() tells whether a take() at that moment would apply the fault,
//    without using up a one-shot fault.

#include "common/clock.hpp"

namespace tg::bmcsim
{

class TimedFault
{
  public:
    void arm(TimePoint now, Duration length);
    void clear();
    bool take(TimePoint now);
    [[nodiscard]] bool active(TimePoint now) const;

  private:
    enum class State : unsigned char
    {
        off,
        once,
        until,
    };
    State state_ = State::off;
    TimePoint until_{};
};

} // namespace tg::bmcsim
