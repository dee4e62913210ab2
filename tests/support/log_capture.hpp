#pragma once
// Sends the log sinks into an in-memory file while alive; text() reads what
// came so far, datedLines() the date-prefixed lines with the prefix checked
// and removed. Which sinks: standard output (plain lines), standard error
// (levelled entries and date-prefixed lines), or both. Optionally lowers the
// logger's threshold for the capture's life. Writers never block.

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tg::testing
{

class LogCapture
{
  public:
    enum class Sinks
    {
        stdoutOnly,
        stderrOnly,
        both,
    };

    explicit LogCapture(Sinks sinks = Sinks::both, std::optional<LogLevel> level = std::nullopt) :
        fd_(::memfd_create("tg-log-capture", MFD_CLOEXEC)), sinks_(sinks),
        previousLevel_(logLevel())
    {
        if (level)
        {
            setLogLevel(*level);
        }
        setLogFds(sinks_ != Sinks::stderrOnly ? fd_ : -1, sinks_ != Sinks::stdoutOnly ? fd_ : -1);
    }
    ~LogCapture()
    {
        setLogFds(sinks_ != Sinks::stderrOnly ? STDOUT_FILENO : -1,
                  sinks_ != Sinks::stdoutOnly ? STDERR_FILENO : -1);
        setLogLevel(previousLevel_);
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    LogCapture(LogCapture&&) = delete;
    LogCapture& operator=(LogCapture&&) = delete;

    [[nodiscard]] std::string text() const
    {
        std::string out;
        std::array<char, 4096> buf{};
        off_t at = 0;
        for (;;)
        {
            const ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
            if (n <= 0)
            {
                return out;
            }
            out.append(buf.data(), static_cast<std::size_t>(n));
            at += n;
        }
    }

    // The lines so far, each with its "2006/01/02 15:04:05 " prefix checked
    // (a line without one fails the test) and removed.
    [[nodiscard]] std::vector<std::string> datedLines() const
    {
        static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> result;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line))
        {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
            result.push_back(m.empty() ? line : m.suffix().str());
        }
        return result;
    }

  private:
    int fd_;
    Sinks sinks_;
    LogLevel previousLevel_;
};

} // namespace tg::testing
