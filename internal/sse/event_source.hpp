#pragma once
// The reconnecting event source: opens a server-sent event stream and keeps
// it going, sending "Last-Event-ID" on every request, retrying server errors
// (500, 502, 503, 504: uncounted) and transport failures (counted against
// MaxRetries; 0 = no limit) after RetryInterval (or the stream's "retry"),
// and handing the end of the stream to the caller unchanged.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "sse/errors.hpp"
#include "sse/read_closer.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace tg::sse
{

// Returns a new request on every call.
using RequestFactory = std::function<Result<HttpRequest>()>;

struct Config
{
    // Sends every request; nullptr means the default client (see below).
    HttpClient* Client = nullptr;
    Duration RetryInterval{};
    std::uint16_t MaxRetries = 0;
    RequestFactory CreateRequest;
    // Where retry waits happen; nullptr means the real clock.
    Clock* Sleeper = nullptr;
};

class EventSource;

// Makes a source and opens its first stream.
Result<std::unique_ptr<EventSource>> Connect(const Config& config);

class EventSource
{
  public:
    // The next event, or an empty Event and an error (ErrSourceClosed(), a
    // BadResponseError, a transport error, or the end-of-stream value).
    Result<Event> Next();
    // Gives the closure signal (once) and closes the current reader so that
    // a Next blocked in a read returns.
    Error Close();

    // (implementation declared by the implementer)
};

} // namespace tg::sse
