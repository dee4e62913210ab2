#pragma once
// The service's three log sinks.
//
//  - The levelled logger: one key=value entry per line on standard error,
//    "time=<RFC 3339, ms> level=<LEVEL> msg=<text>", msg quoted when needed.
//    Entries below the threshold are dropped. The threshold starts at error
//    and is set from THERMAL_GUARD_LOG_LEVEL by the entry point.
//  - printLine: a plain line on standard output.
//  - stdLog: a line on standard error prefixed with the local date and time
//    "2006/01/02 15:04:05 ".
//
// Every line is written whole with a single write(2) while a process-wide
// lock is held, so lines never interleave and nothing sits in a buffer when
// the process exits at once.

#include <string>
#include <string_view>

namespace tg
{

enum class LogLevel
{
    debug = -4,
    info = 0,
    warn = 4,
    error = 8,
};

void setLogLevel(LogLevel level);
LogLevel logLevel();
// Parses "debug", "info", "warn" or "error" (any letter case); false otherwise.
bool parseLogLevel(std::string_view text, LogLevel& out);

void logAt(LogLevel level, std::string_view msg);
inline void logDebug(std::string_view msg)
{
    logAt(LogLevel::debug, msg);
}
inline void logInfo(std::string_view msg)
{
    logAt(LogLevel::info, msg);
}
inline void logWarn(std::string_view msg)
{
    logAt(LogLevel::warn, msg);
}
inline void logError(std::string_view msg)
{
    logAt(LogLevel::error, msg);
}

// Plain line on standard output; a line feed is added.
void printLine(std::string_view text);
// Date-prefixed line on standard error; a line feed is added when missing.
void stdLog(std::string_view text);

// The pieces of a logger entry, exposed for tests.
std::string quoteLogValue(std::string_view value);
bool logValueNeedsQuoting(std::string_view value);

// Redirects the three sinks to other file descriptors (tests only); -1 keeps.
void setLogFds(int stdoutFd, int stderrFd);

} // namespace tg
