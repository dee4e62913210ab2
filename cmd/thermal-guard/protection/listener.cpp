#include "protection/listener.hpp"

#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "mgmt/messages.hpp"
#include "protection/event_data.hpp"
#include "protection/messages.hpp"
#include "sse/event_source.hpp"
#include "status/plugin_status.hpp"
#include "status/protection_health.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace tg
{

void ListenerStop::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Giving the signal and closing the source under one lock leaves no gap: a source attached
    // earlier is closed here, and one that comes later is refused by attach().
    signal_.give();
    if (source_ != nullptr)
    {
        source_->Close();
    }
}

bool ListenerStop::attach(sse::EventSource* source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (signal_.given())
    {
        return false;
    }
    source_ = source;
    return true;
}

void ListenerStop::detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = nullptr;
}

namespace
{

using SourcePtr = std::unique_ptr<sse::EventSource>;

const Error& errListenerStopped()
{
    static const Error err = makeError("listener stopped");
    return err;
}

class Listener
{
  public:
    Listener(HttpClient& client, const TokenProvider& tokenProvider, EventWriter& queue,
             const std::string& sseURI, const ListenerOptions& options) :
        tokenProvider_(tokenProvider),
        queue_(queue), sseURI_(sseURI), stop_(options.stop),
        clock_(options.clock != nullptr ? *options.clock : realClock())
    {
        config_.Client = &client;
        config_.RetryInterval = options.retryInterval;
        config_.MaxRetries = 0;
        // Passed on as given, possibly null, whereas clock_ has already replaced null with the
        // real clock.
        config_.sleeper = options.clock;
        config_.onRetry = [](const Error& err)
        {
            protectionHealth().streamError(err.text());
            protectionHealth().streamReconnect();
        };
        config_.onOpen = [] { protectionHealth().streamConnected(); };
    }

    ~Listener()
    {
        if (stop_ != nullptr)
        {
            // The body of a destructor runs before the members are destroyed, so stop() can no
            // longer reach source_ when it goes.
            stop_->detach();
        }
    }
    // The request callback in config_ captures this, so the object must stay where it was built.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&&) = delete;
    Listener& operator=(Listener&&) = delete;

    ListenOutcome run()
    {
        protectionHealth().streamConnecting();
        token_ = tokenProvider_(false);
        auto first = connectStep();
        if (first.err)
        {
            if (stopped())
            {
                return outcome_;
            }
            if (first.err.text().find(kUnauthorizedStatus) == std::string::npos)
            {
                protectionHealth().streamDown(first.err.text());
                queue_.push(first.err.text());
                return outcome_;
            }
            if (!waitForOpenSlot())
            {
                return outcome_;
            }
            token_ = tokenProvider_(true);
            first = connectStep();
            if (first.err)
            {
                if (stopped())
                {
                    return outcome_;
                }
                logInfoLine(kListenerReconnectFailed, first.err);
                pluginStatus().set(printStyle(kListenerFailedStatus, first.err));
                protectionHealth().streamDown(first.err.text());
                queue_.push(first.err.text());
                return outcome_;
            }
        }
        if (!setSource(std::move(first.value)))
        {
            return outcome_;
        }
        eventLoop();
        return outcome_;
    }

  private:
    void eventLoop()
    {
        for (;;)
        {
            auto next = source_->Next();
            if (!next.err)
            {
                outcome_.receivedEvent = true;
                eventSinceOpen_ = true;
                pace_ = kStreamOpenGap;
                protectionHealth().streamEvent();
                handleData(next.value.Data);
                continue;
            }
            if (stopped())
            {
                return;
            }
            logInfoLine(kListenerNextFailed, next.err);
            Error failure = next.err;
            if (next.err.is(endOfStream()))
            {
                // A clean end of the stream: connect again, not an error.
                protectionHealth().streamConnecting();
                protectionHealth().streamReconnect();
                slowDownAfterEmptyStream();
                if (!waitForOpenSlot())
                {
                    return;
                }
                token_ = tokenProvider_(true);
                auto again = connectStep();
                if (!again.err)
                {
                    // The finished source is dropped without being closed.
                    if (!setSource(std::move(again.value)))
                    {
                        return;
                    }
                    continue;
                }
                if (stopped())
                {
                    return;
                }
                failure = again.err;
            }
            protectionHealth().streamDown(failure.text());
            queue_.push(failure.text());
            pluginStatus().set(printStyle(kListenerFailedStatus, failure));
            return;
        }
    }

    void handleData(const std::string& data)
    {
        DecodedEvent decoded = decodeEventData(data);
        if (decoded.path)
        {
            queue_.push(std::move(*decoded.path));
        }
        else if (!decoded.message.empty())
        {
            logInfo(decoded.message);
        }
    }

    Result<SourcePtr> connectStep()
    {
        config_.CreateRequest = [this]() -> Result<HttpRequest> { return makeRequest(); };
        auto source = sse::Connect(config_);
        if (source.err)
        {
            logInfoLine(kListenerConnectFailed, source.err);
        }
        return source;
    }

    // A stream that ended before any event arrived: the next open waits the
    // current pace from the last one, and the pace doubles.
    void slowDownAfterEmptyStream()
    {
        // After an event, the next open stays due one kStreamOpenGap after the last, as
        // makeRequest() set it.
        if (eventSinceOpen_)
        {
            return;
        }
        // With streams that all end empty, the gaps between opens run 1, 2, 4, 8, 16 and then 30
        // s, since doubling 16 gives 32 and the cap cuts it.
        nextOpenAt_ = lastOpenAt_ + pace_;
        pace_ = std::min(pace_ * 2, kStreamOpenGapMax);
    }

    // Waits until the next stream open is due; false when stopped.
    bool waitForOpenSlot()
    {
        // Empty until the first request is made, so the first open does not wait.
        if (nextOpenAt_)
        {
            const TimePoint now = clock_.now();
            // A true result from waitFor() means that the stop signal ended the wait, not that the
            // time ran out.
            if (now < *nextOpenAt_ && clock_.waitFor(stopSignal(), *nextOpenAt_ - now))
            {
                return false;
            }
        }
        return !stopped();
    }

    // Every stream open, the source's retries included, goes through here.
    Result<HttpRequest> makeRequest()
    {
        if (!waitForOpenSlot())
        {
            return {{}, errListenerStopped()};
        }
        // The open is counted before the request is built, so a request that cannot be built uses
        // up its slot too.
        lastOpenAt_ = clock_.now();
        nextOpenAt_ = lastOpenAt_ + kStreamOpenGap;
        eventSinceOpen_ = false;
        auto request = newRequest("GET", sseURI_);
        if (request.err)
        {
            return request;
        }
        request.value.stream = true;
        request.value.setHeader(kAuthorizationHeader, std::string(kBearerPrefix) + token_);
        request.value.setHeader(kAcceptHeader, kAnyMediaType);
        return request;
    }

    // Replaces the current source, making it reachable by stop(); false when
    // the listener has been stopped meanwhile.
    bool setSource(SourcePtr source)
    {
        // Attaching first points stop() at the new source before the assignment below destroys the
        // old one. In the other order, stop() could close a source that no longer exists. When
        // refused, the new source is destroyed on return and the old one stays attached until the
        // destructor.
        if (stop_ != nullptr && !stop_->attach(source.get()))
        {
            return false;
        }
        source_ = std::move(source);
        // A null source counts as a failure, so eventLoop() never reads through a null pointer.
        return source_ != nullptr;
    }

    [[nodiscard]] bool stopped() const
    {
        return stop_ != nullptr && stop_->stopped();
    }

    Signal& stopSignal()
    {
        // Without a ListenerStop, waits use a signal that nobody gives and so last their full
        // time.
        return stop_ != nullptr ? stop_->signal() : noStop_;
    }

    const TokenProvider& tokenProvider_;
    EventWriter& queue_;
    const std::string& sseURI_;
    ListenerStop* stop_;
    Clock& clock_;
    Signal noStop_; // never given
    // Pacing of the stream opens.
    TimePoint lastOpenAt_{};
    std::optional<TimePoint> nextOpenAt_;
    Duration pace_ = kStreamOpenGap;
    bool eventSinceOpen_ = false;
    sse::Config config_;
    std::string token_;
    // Declared after config_ and token_, so it is destroyed before them.
    SourcePtr source_;
    ListenOutcome outcome_;
};

} // namespace

ListenOutcome ListenRTQE(HttpClient& client, const TokenProvider& tokenProvider, EventWriter& queue,
                         const std::string& sseURI, const ListenerOptions& options)
{
    // The listener lives only for this call, so the references it holds need to last no longer
    // than that.
    Listener listener(client, tokenProvider, queue, sseURI, options);
    return listener.run();
}

} // namespace tg
