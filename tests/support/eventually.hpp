#pragma once
// Waiting in real time, bounded, for what another thread or process does on
// its own once it is let go.

#include <chrono>
#include <thread>

namespace tg::testing
{

// Polls cond every millisecond for at most 10 s; true when it became true.
template <class Cond> bool eventually(Cond cond)
{
    for (int i = 0; i < 10000; ++i)
    {
        if (cond())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

} // namespace tg::testing
