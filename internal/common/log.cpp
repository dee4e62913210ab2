#include "common/log.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tg
{
namespace
{

std::atomic<int> gLevel{static_cast<int>(LogLevel::error)};
std::atomic<int> gOutFd{STDOUT_FILENO};
std::atomic<int> gErrFd{STDERR_FILENO};
std::atomic<bool> gDiscard{false};
// Every line dropped or cut short since the start, on any output.
std::atomic<std::uint64_t> gDroppedTotal{0};

// What the sinks owe their readers, per output. An output is the file the
// descriptor leads to (device and inode), not the descriptor number:
// standard output and standard error are often one pipe (a container
// engine's, a log collector's), and a line on either must never start while
// the other's line is still unfinished there. Per output: the lines dropped
// while it did not drain, and the rest of a line cut short, which goes out
// before anything else does there. Guarded by sinkMutex(), which is never
// held across a write that can wait.
struct SinkState
{
    bool used = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1; // only when the descriptor could not be asked about its file
    std::uint64_t dropped = 0;
    std::string rest;
};

std::mutex& sinkMutex()
{
    static std::mutex m;
    return m;
}

bool sameOutput(const SinkState& s, int fd, const struct stat* st)
{
    if (!s.used)
    {
        return false;
    }
    return st != nullptr ? s.fd < 0 && s.dev == st->st_dev && s.ino == st->st_ino : s.fd == fd;
}

SinkState& sinkState(int fd, const struct stat* st)
{
    // Two outputs at most (standard output and error, or their stand-ins).
    static std::array<SinkState, 4> states;
    for (auto& s : states)
    {
        if (sameOutput(s, fd, st))
        {
            return s;
        }
    }
    for (auto& s : states)
    {
        if (!s.used || (s.dropped == 0 && s.rest.empty()))
        {
            s = SinkState{};
            s.used = true;
            if (st != nullptr)
            {
                s.dev = st->st_dev;
                s.ino = st->st_ino;
            }
            else
            {
                s.fd = fd;
            }
            return s;
        }
    }
    return states.back();
}

enum class Outcome
{
    written,   // every byte went out
    cut,       // the first bytes went out, the rest would have waited
    wouldWait, // nothing went out: the output is not draining
    failed,    // the output is gone or broken; nothing more is tried
};

struct Attempt
{
    Outcome outcome;
    std::size_t bytes; // how many went out
};

// True when a write to fd of up to PIPE_BUF bytes goes through without
// waiting: a pipe or FIFO with a free buffer slot, a terminal ready to take
// output. Closed readers show as writable; the write then fails at once.
bool readyForWrite(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;)
    {
        const int n = ::poll(&p, 1, 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        return n > 0;
    }
}

// One attempt to write data without ever waiting for the reader.
//  - A socket (a journal's stream, a collector's socket): send with
//    MSG_DONTWAIT, so nothing is changed on the descriptor that other
//    processes share.
//  - A regular file or block device: a plain write; it never waits for a
//    reader.
//  - Anything else (pipe, FIFO, terminal): poll with a zero timeout, then
//    write at most PIPE_BUF bytes, which a pipe with a free slot takes
//    whole; longer lines go in PIPE_BUF pieces, each polled first.
// O_NONBLOCK is never set: it belongs to the open file description that
// standard output shares with the process that started us.
Attempt writeNoWait(int fd, const struct stat* st, std::string_view data)
{
    const bool socket = st != nullptr && S_ISSOCK(st->st_mode);
    const bool neverWaits = st != nullptr && (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode));
    const std::size_t total = data.size();
    while (!data.empty())
    {
        ssize_t n = 0;
        if (socket)
        {
            n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        else if (neverWaits)
        {
            n = ::write(fd, data.data(), data.size());
        }
        else if (readyForWrite(fd))
        {
            n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
        }
        else
        {
            n = -1;
            errno = EAGAIN;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        const std::size_t done = total - data.size();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            return {done == 0 ? Outcome::wouldWait : Outcome::cut, done};
        }
        if (n <= 0)
        {
            // A file that fails part-way (a full disk) has the line's first
            // bytes: its end is owed as that of a line cut short.
            return {done == 0 ? Outcome::failed : Outcome::cut, done};
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {Outcome::written, total};
}

std::string droppedReport(std::uint64_t dropped, bool toStderr);

// Writes one whole line, or drops it whole when the output does not drain.
// Lines never interleave: every write happens under sinkMutex(), and none of
// them waits. A line cut short (a line longer than the pipe could take at
// once) is finished before any other line starts on that output, from
// either descriptor; lines that come meanwhile are dropped and counted.
// Before the first line that goes out after a drop, one line tells exactly
// how many were dropped; that report is never counted itself, and should it
// be cut short it is finished like any other line.
void writeWhole(int fd, std::string_view data)
{
    std::lock_guard<std::mutex> lock(sinkMutex());
    struct stat st
    {
    };
    const struct stat* stp = ::fstat(fd, &st) == 0 ? &st : nullptr;
    SinkState& state = sinkState(fd, stp);
    if (!state.rest.empty())
    {
        // The end of a line cut short stays owed until it goes out, whether
        // the output would wait or failed: nothing else may start after the
        // line's first bytes.
        const Attempt a = writeNoWait(fd, stp, state.rest);
        state.rest.erase(0, a.bytes);
        if (a.outcome != Outcome::written)
        {
            ++state.dropped;
            gDroppedTotal.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (state.dropped > 0)
    {
        const std::string report = droppedReport(state.dropped, fd == gErrFd.load());
        const Attempt a = writeNoWait(fd, stp, report);
        if (a.outcome == Outcome::written || a.outcome == Outcome::cut)
        {
            // Reported (its end follows before anything else).
            state.dropped = 0;
        }
        if (a.outcome == Outcome::cut)
        {
            state.rest = report.substr(a.bytes);
        }
        if (a.outcome != Outcome::written)
        {
            ++state.dropped;
            gDroppedTotal.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    const Attempt a = writeNoWait(fd, stp, data);
    switch (a.outcome)
    {
        case Outcome::written:
            break;
        case Outcome::cut:
            state.rest.assign(data.substr(a.bytes));
            break;
        case Outcome::wouldWait:
        case Outcome::failed:
            ++state.dropped;
            gDroppedTotal.fetch_add(1, std::memory_order_relaxed);
            break;
    }
}

const char* levelName(LogLevel level)
{
    switch (level)
    {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warn:
            return "WARN";
        case LogLevel::error:
            return "ERROR";
    }
    return "ERROR";
}

bool isPrintableNonAscii(char32_t cp)
{
    // Control characters, separators other than the plain space, and the
    // byte-order mark are not printable.
    if (cp >= 0x80 && cp <= 0xA0)
    {
        return false;
    }
    return cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF && cp != 0xAD &&
           !(cp >= 0x2000 && cp <= 0x200F) && cp != 0x3000 && cp != 0x1680 && cp != 0x205F &&
           cp != 0x202F && cp != 0x180E;
}

// Time stamps after January 2038 need a 64-bit time_t; 32-bit targets get
// one from _TIME_BITS=64 (CMakeLists.txt).
static_assert(sizeof(std::time_t) >= 8, "log time stamps need a 64-bit time_t");

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    const auto ms = duration_cast<milliseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
    const long off = tm.tm_gmtoff;
    if (off == 0)
    {
        out += 'Z';
    }
    else
    {
        char z[32];
        const long a = off < 0 ? -off : off;
        std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
        out += z;
    }
    return out;
}

std::string entry(LogLevel level, std::string_view msg)
{
    std::string line = "time=" + timestamp() + " level=" + levelName(level) + " msg=";
    line += logValueNeedsQuoting(msg) ? quoteLogValue(msg) : std::string(msg);
    line += '\n';
    return line;
}

std::string droppedReport(std::uint64_t dropped, bool toStderr)
{
    const std::string text =
        "log output did not drain: " + std::to_string(dropped) + " lines dropped";
    // On standard error in the levelled form, whatever the threshold: the
    // reader must learn that lines are missing.
    return toStderr ? entry(LogLevel::warn, text) : text + "\n";
}

} // namespace

std::uint64_t logLinesDropped()
{
    return gDroppedTotal.load(std::memory_order_relaxed);
}

void setLogLevel(LogLevel level)
{
    gLevel.store(static_cast<int>(level));
}

LogLevel logLevel()
{
    return static_cast<LogLevel>(gLevel.load());
}

bool parseLogLevel(std::string_view text, LogLevel& out)
{
    const std::string lower = asciiLower(text);
    if (lower == "debug")
    {
        out = LogLevel::debug;
    }
    else if (lower == "info")
    {
        out = LogLevel::info;
    }
    else if (lower == "warn")
    {
        out = LogLevel::warn;
    }
    else if (lower == "error")
    {
        out = LogLevel::error;
    }
    else
    {
        return false;
    }
    return true;
}

bool logValueNeedsQuoting(std::string_view value)
{
    if (value.empty())
    {
        return true;
    }
    for (std::size_t i = 0; i < value.size();)
    {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b < 0x80)
        {
            if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F)
            {
                return true;
            }
            ++i;
            continue;
        }
        const Utf8Char c = decodeUtf8(value, i);
        if (c.length == 0 || !isPrintableNonAscii(c.codePoint))
        {
            return true;
        }
        i += c.length;
    }
    return false;
}

std::string quoteLogValue(std::string_view value)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();)
    {
        const auto b = static_cast<unsigned char>(value[i]);
        if (b >= 0x80)
        {
            const Utf8Char c = decodeUtf8(value, i);
            if (c.length == 0)
            {
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xF];
                ++i;
                continue;
            }
            if (isPrintableNonAscii(c.codePoint))
            {
                out.append(value.substr(i, c.length));
            }
            else
            {
                char buf[16];
                std::snprintf(buf, sizeof buf, c.codePoint > 0xFFFF ? "\\U%08x" : "\\u%04x",
                              static_cast<unsigned>(c.codePoint));
                out += buf;
            }
            i += c.length;
            continue;
        }
        switch (b)
        {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            case 0x7F:
                out += "\\u007f";
                break;
            default:
                if (b < 0x20)
                {
                    out += "\\x";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                }
                else
                {
                    out += static_cast<char>(b);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

bool logsAt(LogLevel level)
{
    return static_cast<int>(level) >= gLevel.load() && !gDiscard.load(std::memory_order_relaxed);
}

void logAt(LogLevel level, std::string_view msg)
{
    if (!logsAt(level))
    {
        return;
    }
    writeWhole(gErrFd.load(), entry(level, msg));
}

void printLine(std::string_view text)
{
    if (gDiscard.load(std::memory_order_relaxed))
    {
        return;
    }
    std::string line(text);
    line += '\n';
    writeWhole(gOutFd.load(), line);
}

void stdLog(std::string_view text)
{
    if (gDiscard.load(std::memory_order_relaxed))
    {
        return;
    }
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = buf;
    line += text;
    if (line.back() != '\n')
    {
        line += '\n';
    }
    writeWhole(gErrFd.load(), line);
}

void setLogFds(int stdoutFd, int stderrFd)
{
    if (stdoutFd >= 0)
    {
        gOutFd.store(stdoutFd);
    }
    if (stderrFd >= 0)
    {
        gErrFd.store(stderrFd);
    }
}

void discardLogs()
{
    gDiscard.store(true, std::memory_order_relaxed);
}

} // namespace tg
