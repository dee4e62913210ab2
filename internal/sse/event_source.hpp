#pragma once
// The reconnecting event source: opens a server-sent event stream and keeps
// it going, sending "Last-Event-ID" on every request, retrying server errors
// (500, 502, 503, 504: uncounted) and transport failures (counted against
// MaxRetries; 0 = no limit) after RetryInterval (or the stream's "retry"),
// and handing the end of the stream to the caller unchanged.
//
// Last-Event-ID carries the ID of the last event returned whose ID can be
// sent as a header value; an ID holding CR, LF or NUL (kept byte-exact in
// the Event) leaves the previous one in place, and the first such ID is
// told once at information level. A request the client can never build
// (its error wraps errRequestNotBuildable()) is not retried: Connect or Next
// returns that error.
//
// Every attempt writes a date-prefixed line on standard error:
// "Retrying Connection:  <error>" or "Got Status:  <code>".
//
// A stream that the reader cuts for passing its limits (isStreamCut) is
// closed and connected again as after a read error, sending the same
// Last-Event-ID, with one date-prefixed line on standard error:
// "Reconnecting after event stream cut: <what was too long>".
//
// One task uses a source (Connect, Next, the request factory); Close may be
// called from any task.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "sse/errors.hpp"
#include "sse/read_closer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tg::sse
{

// Returns a new request on every call. A factory error ends the connection
// attempt: Connect or Next returns it unchanged, without retrying.
using RequestFactory = std::function<Result<HttpRequest>()>;

struct Config
{
    // Sends every request; nullptr means tg::defaultHttpClient(), the
    // management client over the controller's socket with no time limit.
    HttpClient* Client = nullptr;
    Duration RetryInterval{};
    std::uint16_t MaxRetries = 0;
    RequestFactory CreateRequest;
    // Where retry waits happen; nullptr means the real clock.
    Clock* sleeper = nullptr;
    // Optional observers, run on the source's task: onRetry with what failed
    // before each retry wait (a transport error, a retried status, a read
    // error), onOpen when a stream was answered 200.
    std::function<void(const Error&)> onRetry;
    std::function<void()> onOpen;
};

class EventSource;

// Makes a source and opens its first stream.
Result<std::unique_ptr<EventSource>> Connect(const Config& config);

class EventSource
{
  public:
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    EventSource(EventSource&&) = delete;
    EventSource& operator=(EventSource&&) = delete;
    ~EventSource() = default;

    // The next event, or an empty Event and an error (ErrSourceClosed(), a
    // BadResponseError, a transport error, a request the client cannot
    // build, a factory error, or the end-of-stream value).
    Result<Event> Next();
    // The first call gives the closure signal and closes the current reader,
    // so that a Next blocked in a read returns (with ErrSourceClosed());
    // it returns that reader's close error, or no error when no reader was
    // open. Later calls touch nothing and return ErrSourceClosed().
    Error Close();

  private:
    // Only Connect makes sources.
    struct Key
    {
    };
    friend Result<std::unique_ptr<EventSource>> Connect(const Config& config);
    using Reader = std::shared_ptr<ReadCloser>;

  public:
    EventSource(Key key, const Config& config);

  private:
    Result<Reader> ensureReadCloser();
    Result<Reader> establishConnection();
    [[nodiscard]] bool shouldRetry(std::uint32_t attempt) const;
    Error waitForRetry();
    // Takes the ID of a returned event as lastEventID_ when it can be sent.
    void keepEventID(const std::string& id);

    HttpClient& client_;
    RequestFactory createRequest_;
    Clock& sleeper_;

    std::mutex lock_; // guards currentReadCloser_ only
    Reader currentReadCloser_;

    // Only IDs that can go out as a header value.
    std::string lastEventID_;
    bool unsendableIDTold_ = false;
    std::once_flag closeOnce_;
    Signal closed_;
    std::function<void(const Error&)> onRetry_;
    std::function<void()> onOpen_;
    Duration retryInterval_;
    std::uint16_t maxRetries_;
};

} // namespace tg::sse
