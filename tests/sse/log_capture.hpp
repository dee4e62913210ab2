#pragma once
// Captures the date-prefixed standard-error lines of the event source through
// a pipe, drained on a thread of its own so that writers never block.

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tg::sse::testing
{

class LogCapture
{
  public:
    LogCapture()
    {
        EXPECT_EQ(::pipe(fds_), 0);
        setLogFds(-1, fds_[1]);
        reader_ = std::thread(
            [this]
            {
                char buf[4096];
                ssize_t n = 0;
                while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
                {
                    out_.append(buf, static_cast<size_t>(n));
                }
            });
    }
    ~LogCapture()
    {
        stop();
        ::close(fds_[0]);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    LogCapture(LogCapture&&) = delete;
    LogCapture& operator=(LogCapture&&) = delete;

    // Stops capturing; the lines written so far with their date prefix
    // checked and removed.
    std::vector<std::string> lines()
    {
        stop();
        static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> result;
        std::istringstream in(out_);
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
    void stop()
    {
        if (reader_.joinable())
        {
            setLogFds(-1, STDERR_FILENO);
            ::close(fds_[1]);
            reader_.join();
        }
    }

    int fds_[2]{-1, -1};
    std::string out_;
    std::thread reader_;
};

} // namespace tg::sse::testing
