#pragma once
// The event stream reader: turns one response body carrying a server-sent
// event stream into dispatched events, one per Next().
//
// Line ends are LF and CR LF only (a lone CR is data); a blank line without
// data clears nothing; lastID lives in the reader and starts empty; "retry"
// takes an optional sign and must fit in 32 bits. Lines of any length are
// joined whole; reading goes through a 4096-byte buffer.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"

#include <memory>
#include <string>

namespace tg::sse
{

inline constexpr std::size_t kReadBufferSize = 4096;

struct Event
{
    std::string ID;
    std::string Type;
    std::string Data;
    Duration Retry{};
};

class ReadCloser
{
  public:
    explicit ReadCloser(std::shared_ptr<BodyReader> source);

    // Blocks until one event is dispatched, or returns an empty Event and the
    // read error (the end-of-stream value at the end of the body, unchanged).
    Result<Event> Next();
    // First call: closes the body and returns that close's error; later
    // calls return ErrReadCloserClosed() and touch nothing.
    Error Close();

  private:
    // (implementation state)
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

std::unique_ptr<ReadCloser> NewReadCloser(std::shared_ptr<BodyReader> source);

} // namespace tg::sse
