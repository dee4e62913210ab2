#pragma once
// A wait or deadline as people read it in an error text: whole seconds as
// "10 s", anything finer in milliseconds ("300 ms").

#include "common/clock.hpp"

#include <chrono>
#include <string>

namespace tg
{

inline std::string durationText(Duration d)
{
    if (d % std::chrono::seconds(1) == Duration::zero())
    {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
    }
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace tg
