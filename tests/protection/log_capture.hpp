/*
 * Points the logger at a fresh file on construction, hands it back to standard error with the
 * saved level on destruction, and lets a test read what has arrived so far.
 */
#pragma once
// Captures the levelled logger's lines (at information level) in a temporary
// file for the life of the object.

#include "common/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tg::testing
{

class LogCapture
{
  public:
    LogCapture()
    {
        // mkstemp writes the chosen name into this array, so path_ is copied afterwards.
        char name[] = "/tmp/tg_log_XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        previous_ = logLevel();
        setLogLevel(LogLevel::info);
        setLogFds(-1, fd_);
    }
    ~LogCapture()
    {
        // The logger must let go of fd_ before it is closed.
        setLogFds(-1, STDERR_FILENO);
        setLogLevel(previous_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    LogCapture(LogCapture&&) = delete;
    LogCapture& operator=(LogCapture&&) = delete;

    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    int fd_ = -1;
    std::string path_;
    LogLevel previous_ = LogLevel::error;
};

} // namespace tg::testing
