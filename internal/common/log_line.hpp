#pragma once
// A levelled entry made of lineStyle parts, put together only when its level
// goes out: the hot paths log every reading at info, below the default.

#include "common/log.hpp"
#include "common/text.hpp"

namespace tg
{

template <class... Parts> void logInfoLine(const Parts&... parts)
{
    if (logsAt(LogLevel::info))
    {
        logInfo(lineStyle(parts...));
    }
}

} // namespace tg
