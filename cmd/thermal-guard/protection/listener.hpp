#pragma once
// The sensor event listener: subscribes to the controller's filtered stream
// of sensor events and puts each event's sensor path on the event queue.
//
//  - every request carries "Authorization: Bearer <token in force>" and
//    "Accept: */*"; the source retries transport failures and server errors
//    after one second (a "retry" field from the stream still overrides that);
//  - a first connection refused as "401 Unauthorized" is retried once with a
//    fresh token; a clean end of the stream brings a fresh token and a new
//    connection;
//  - any other failure ends the listener, leaving the error's text on the
//    queue and, except for a first connection refused otherwise, the plugin
//    status "SSE request failed, error " + error;
//  - stream opens are paced: at most one a second, whoever asks for it (the
//    listener or the source's own retries); while streams keep ending before
//    any event arrives, the wait from one open to the next doubles up to
//    30 s, and an event brings it back to one second. The fresh token after
//    a clean end or a 401 is fetched once the wait is over.
//
// A queue write waits while the queue is full; meanwhile the stream is not read.

#include "common/clock.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/token_provider.hpp"
#include "protection/event_queue.hpp"

#include <chrono>
#include <mutex>
#include <string>

namespace tg
{

namespace sse
{
class EventSource;
}

inline constexpr Duration kListenerRetryInterval = std::chrono::seconds(1);
inline constexpr Duration kStreamOpenGap = std::chrono::seconds(1);
inline constexpr Duration kStreamOpenGapMax = std::chrono::seconds(30);

// Lets another thread end a running listener: stop() ends a blocked read or
// a retry or pacing wait. It does not end a write that waits on a full
// queue: stopping the queue does.
class ListenerStop
{
  public:
    void stop();
    [[nodiscard]] bool stopped() const
    {
        return signal_.given();
    }
    Signal& signal()
    {
        return signal_;
    }

    // Listener side: the source being read, or nullptr. False when already stopped.
    bool attach(sse::EventSource* source);
    // Listener side: forget the source before it is destroyed.
    void detach();

  private:
    std::mutex mutex_;
    sse::EventSource* source_ = nullptr;
    Signal signal_;
};

struct ListenerOptions
{
    Clock* clock = nullptr;       // retry and pacing waits; nullptr means the real clock
    ListenerStop* stop = nullptr; // optional
    Duration retryInterval = kListenerRetryInterval;
};

struct ListenOutcome
{
    // True when at least one event came from the stream during this run.
    bool receivedEvent = false;
};

// Runs until the listener gives up (or is stopped).
ListenOutcome ListenRTQE(HttpClient& client, const TokenProvider& tokenProvider, EventWriter& queue,
                         const std::string& sseURI, const ListenerOptions& options = {});

} // namespace tg
