#pragma once
// The body of an event stream the simulated controller keeps open: the world
// appends event text or ends it; the listener's reads park on the scheduler
// until there is something to read. close() may come from any thread.

#include "httpclient/http_client.hpp"
#include "scheduler.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace tg::sim
{

class StreamBody final : public BodyReader
{
  public:
    explicit StreamBody(Scheduler& scheduler) : scheduler_(scheduler) {}

    Result<std::size_t> read(char* data, std::size_t size) override;
    Error close() override;

    // World side.
    void append(const std::string& text);
    void end(const Error& err);
    [[nodiscard]] bool open() const;

  private:
    Scheduler& scheduler_;
    mutable std::mutex mutex_;
    std::string data_;
    std::size_t pos_ = 0;
    std::optional<Error> end_;
    bool closed_ = false;
    Signal* waiting_ = nullptr;
};

} // namespace tg::sim
