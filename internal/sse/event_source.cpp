/*
 * Keeps one event stream readable across broken connections. Connect and Next both open streams
 * through establishConnection, which loops over sending, judging the reply and waiting; Next then
 * reads from the stored reader and, after a read error, drops it and goes round again. Close runs
 * beside this from another task: it gives closed_, which ends retry waits, then closes the stored
 * reader, which ends a blocked read. Only the reader pointer is shared under lock_; the last ID
 * and the retry interval belong to the task that calls Next.
 */
#include "sse/event_source.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "httpclient/https_unix_client.hpp"
#include "sse/messages.hpp"

namespace tg::sse
{
namespace
{

HttpClient& clientFor(const Config& config)
{
    if (config.Client != nullptr)
    {
        return *config.Client;
    }
    return defaultHttpClient();
}

// Calling an empty std::function would throw, so an observer that was not set is skipped.
void tell(const std::function<void(const Error&)>& observer, const Error& err)
{
    if (observer)
    {
        observer(err);
    }
}

bool isRetriedStatus(int status)
{
    return status == 500 || status == 502 || status == 503 || status == 504;
}

} // namespace

// Client and clock are held by reference and must outlive the source; the callbacks are copied, so
// the Config itself need not.
EventSource::EventSource(Key /*unused*/, const Config& config) :
    client_(clientFor(config)), createRequest_(config.CreateRequest),
    sleeper_(config.sleeper != nullptr ? *config.sleeper : realClock()), onRetry_(config.onRetry),
    onOpen_(config.onOpen), retryInterval_(config.RetryInterval), maxRetries_(config.MaxRetries)
{
}

Result<std::unique_ptr<EventSource>> Connect(const Config& config)
{
    auto source = std::make_unique<EventSource>(EventSource::Key{}, config);
    auto [reader, err] = source->establishConnection();
    if (err)
    {
        return {nullptr, err};
    }
    // Nobody else knows the source yet.
    source->currentReadCloser_ = std::move(reader);
    return {std::move(source), Error()};
}

// attempt counts failed sends within one establishConnection call, the latest included. With
// MaxRetries 3, failures 1 to 3 are waited out and the fourth is returned, so four requests go
// out.
bool EventSource::shouldRetry(std::uint32_t attempt) const
{
    return maxRetries_ == 0 || attempt <= maxRetries_;
}

Error EventSource::waitForRetry()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Without this reset, ensureReadCloser would hand the failed reader out again. The lock is
        // released before the wait, so Close is not held up for the whole interval.
        currentReadCloser_.reset();
    }
    if (sleeper_.waitFor(closed_, retryInterval_))
    {
        return ErrSourceClosed();
    }
    return Error();
}

Result<EventSource::Reader> EventSource::establishConnection()
{
    // Wider than MaxRetries so that a budget of 65535 still ends after 65536
    // attempts instead of wrapping round.
    std::uint32_t attempt = 0;
    for (;;)
    {
        auto [request, factoryErr] = createRequest_();
        if (factoryErr)
        {
            return {nullptr, factoryErr};
        }
        request.setHeader(kLastEventIdHeader, lastEventID_);
        // Every request of a source opens a stream: its body may stay silent
        // and runs without the exchange deadline or the reply-body bound.
        request.stream = true;

        auto [response, sendErr] = client_.send(request);
        if (sendErr.is(errRequestNotBuildable()))
        {
            // The same request would be refused again: not a connection
            // failure to wait out.
            return {nullptr, sendErr};
        }
        if (sendErr)
        {
            stdLog(lineStyle(kRetryingConnection, sendErr));
            tell(onRetry_, sendErr);
            ++attempt;
            if (!shouldRetry(attempt))
            {
                return {nullptr, sendErr};
            }
            if (Error err = waitForRetry())
            {
                return {nullptr, err};
            }
            continue;
        }

        stdLog(lineStyle(kGotStatus, response.status));
        if (response.status == 200)
        {
            if (onOpen_)
            {
                onOpen_();
            }
            return {Reader(NewReadCloser(std::move(response.body))), Error()};
        }
        // The body is closed before the response moves into the error, as BadResponseError
        // promises its receivers.
        if (response.body)
        {
            response.body->close();
        }
        // This path leaves attempt alone: a server that keeps answering 503 is asked again until
        // Close, even with MaxRetries 1.
        if (isRetriedStatus(response.status))
        {
            tell(onRetry_, Error(std::make_shared<BadResponseError>(std::move(response))));
            if (Error err = waitForRetry())
            {
                return {nullptr, err};
            }
            continue;
        }
        return {nullptr, Error(std::make_shared<BadResponseError>(std::move(response)))};
    }
}

void EventSource::keepEventID(const std::string& id)
{
    if (isSendableHeaderValue(id))
    {
        lastEventID_ = id;
        return;
    }
    if (!unsendableIDTold_)
    {
        unsendableIDTold_ = true;
        logInfo("event id holds CR, LF or NUL and cannot be sent as Last-Event-ID; "
                "reconnections carry the last id that can: \"" +
                lastEventID_ + "\"");
    }
}

Result<EventSource::Reader> EventSource::ensureReadCloser()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (currentReadCloser_)
        {
            return {currentReadCloser_, Error()};
        }
    }
    // Connecting runs without the lock because it may last through many retry waits, and Close
    // needs the lock to fetch the reader.
    auto [reader, err] = establishConnection();
    if (err)
    {
        return {nullptr, err};
    }
    std::unique_lock<std::mutex> guard(lock_);
    // Close may have come while the stream was being opened and found no reader to close, so the
    // new one is closed here. Close gives the signal before it takes the lock: either this check
    // sees it, or Close finds the reader stored below.
    if (closed_.given())
    {
        guard.unlock();
        reader->Close();
        return {nullptr, ErrSourceClosed()};
    }
    currentReadCloser_ = reader;
    return {std::move(reader), Error()};
}

Result<Event> EventSource::Next()
{
    if (closed_.given())
    {
        return {Event{}, ErrSourceClosed()};
    }
    for (;;)
    {
        auto [reader, err] = ensureReadCloser();
        if (err)
        {
            return {Event{}, err};
        }
        auto [event, readErr] = reader->Next();
        if (!readErr)
        {
            keepEventID(event.ID);
            // A zero Retry leaves the interval as it is; another value replaces the configured one
            // for all later waits of this source.
            if (event.Retry != Duration::zero())
            {
                retryInterval_ = event.Retry;
            }
            return {std::move(event), Error()};
        }
        if (closed_.given())
        {
            // Close ended the read; whatever the closed body reported, the
            // source is closed.
            reader->Close();
            return {Event{}, ErrSourceClosed()};
        }
        // The reader stays stored here, so a further Next asks the same reader again instead of
        // connecting anew.
        if (readErr == endOfStream())
        {
            return {Event{}, readErr};
        }
        if (isStreamCut(readErr))
        {
            // The one sign in the log that the peer sent more than a stream
            // may hold; a plain read error says nothing here.
            stdLog(std::string(kReconnectingAfterCut) + readErr.text());
        }
        reader->Close();
        tell(onRetry_, readErr);
        if (Error waitErr = waitForRetry())
        {
            return {Event{}, waitErr};
        }
    }
}

Error EventSource::Close()
{
    bool first = false;
    std::call_once(closeOnce_,
                   [&]
                   {
                       first = true;
                       // Given before the reader is closed, so that a Next whose read fails
                       // because of that finds closed_ set and does not reconnect.
                       closed_.give();
                   });
    if (!first)
    {
        return ErrSourceClosed();
    }
    Reader reader;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The copied pointer keeps the reader alive while it is closed outside the lock, even if
        // waitForRetry resets the stored one meanwhile.
        reader = currentReadCloser_;
    }
    if (!reader)
    {
        return Error();
    }
    return reader->Close();
}

} // namespace tg::sse
