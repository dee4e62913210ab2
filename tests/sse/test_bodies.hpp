#pragma once
// Response bodies for the SSE tests: a scripted body that hands out its bytes
// a few at a time and then fails with a chosen error (the end-of-stream value
// by default, again on every later read), and a body whose read blocks until
// it is closed.

#include "httpclient/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace tg::sse::testing
{

class ScriptedBody final : public BodyReader
{
  public:
    // chunk: at most this many bytes per read (0 = as many as asked for).
    explicit ScriptedBody(std::string bytes, std::size_t chunk = 0, Error last = endOfStream(),
                          Error closeErr = Error()) :
        bytes_(std::move(bytes)),
        chunk_(chunk), last_(std::move(last)), closeErr_(std::move(closeErr))
    {
    }

    Result<std::size_t> read(char* data, std::size_t size) override
    {
        if (pos_ == bytes_.size())
        {
            return {0, last_};
        }
        std::size_t n = std::min(size, bytes_.size() - pos_);
        if (chunk_ != 0)
        {
            n = std::min(n, chunk_);
        }
        std::memcpy(data, bytes_.data() + pos_, n);
        pos_ += n;
        return {n, Error()};
    }

    Error close() override
    {
        ++closes_;
        return closeErr_;
    }

    [[nodiscard]] int closes() const
    {
        return closes_.load();
    }

  private:
    std::string bytes_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
    Error last_;
    Error closeErr_;
    std::atomic<int> closes_{0};
};

// Hands out its bytes, then blocks in read() until close() is called; the
// blocked read then fails with closedError().
class BlockingBody final : public BodyReader
{
  public:
    explicit BlockingBody(std::string bytes = {}) : bytes_(std::move(bytes)) {}

    static const Error& closedError()
    {
        static const Error err = makeError("use of closed network connection");
        return err;
    }

    Result<std::size_t> read(char* data, std::size_t size) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!bytes_.empty())
        {
            const std::size_t n = std::min(size, bytes_.size());
            std::memcpy(data, bytes_.data(), n);
            bytes_.erase(0, n);
            return {n, Error()};
        }
        blocked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return closed_; });
        return {0, closedError()};
    }

    Error close() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
        return Error();
    }

    // Waits until a read is blocked.
    void waitBlocked()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return blocked_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string bytes_;
    bool blocked_ = false;
    bool closed_ = false;
};

} // namespace tg::sse::testing
