#include "common/log.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tg
{
namespace
{

std::atomic<int> gLevel{static_cast<int>(LogLevel::error)};
std::atomic<int> gOutFd{STDOUT_FILENO};
std::atomic<int> gErrFd{STDERR_FILENO};

std::mutex& writeMutex()
{
    static std::mutex m;
    return m;
}

void writeWhole(int fd, std::string_view data)
{
    std::lock_guard<std::mutex> lock(writeMutex());
    while (!data.empty())
    {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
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

} // namespace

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

void logAt(LogLevel level, std::string_view msg)
{
    if (static_cast<int>(level) < gLevel.load())
    {
        return;
    }
    std::string line = "time=" + timestamp() + " level=" + levelName(level) + " msg=";
    line += logValueNeedsQuoting(msg) ? quoteLogValue(msg) : std::string(msg);
    line += '\n';
    writeWhole(gErrFd.load(), line);
}

void printLine(std::string_view text)
{
    std::string line(text);
    line += '\n';
    writeWhole(gOutFd.load(), line);
}

void stdLog(std::string_view text)
{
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

} // namespace tg
