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
// Every line goes straight to its descriptor (nothing sits in a buffer when
// the process exits at once) under a process-wide lock, so lines never
// interleave, also when standard output and standard error are one pipe.
// No write ever waits for a reader: a line that the output cannot take at
// all (a full pipe, a stalled log collector) is dropped whole and counted;
// a line of which only a first part went out (the rest would wait, or the
// output failed part-way, as a full disk does) is finished before any other
// line starts on that output (lines that come meanwhile are dropped and
// counted). Once the output drains again one line says exactly how many
// were dropped ("log output did not drain: N lines dropped", on standard
// error as a WARN entry whatever the threshold); it is never counted
// itself. A failed write (a reader that has gone) drops the line; the entry
// point ignores SIGPIPE, so it never ends the process. How each kind of
// output is written without waiting is told in log.cpp (writeNoWait).

#include <cstdint>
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
// True when an entry at level would go out: a caller can skip making the
// text of one that would not.
bool logsAt(LogLevel level);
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

// Lines dropped (or cut short) on any output since the process started.
std::uint64_t logLinesDropped();

// Redirects the three sinks to other file descriptors (tests only); -1 keeps.
void setLogFds(int stdoutFd, int stderrFd);
// Drops every line of the three sinks from now on, uncounted: for tools that
// run the service's code in bulk, where the lines would only cost time.
void discardLogs();

} // namespace tg
