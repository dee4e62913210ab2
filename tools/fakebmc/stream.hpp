#pragma once
// A streamed reply body that the test drives from its own thread: the fake
// controller's connection thread writes the reply head as soon as the reply
// is chosen, then carries out the test's writes, the clean end or the abrupt
// drop, in order. Used for server-sent event streams.
//
//   auto s = std::make_shared<fakebmc::Stream>();
//   bmc.queueReply("/redfish/v1/SSE", fakebmc::Reply::eventStream(s));
//   ... client connects ...
//   s->write("data: 1\n\n");  // one chunk, sent at once
//   s->end();                 // last chunk (or TLS close when close-delimited)
//   s->drop();                // or: cut the connection mid-body

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tg::fakebmc
{

class Stream
{
  public:
    enum class Framing
    {
        Chunked,        // Transfer-Encoding: chunked; end() sends the last chunk
        CloseDelimited, // no length; end() closes the TLS session cleanly
    };

    explicit Stream(Framing framing = Framing::Chunked) : framing_(framing) {}

    [[nodiscard]] Framing framing() const
    {
        return framing_;
    }

    // --- test side
    // Queues a write; returns its place among all actions queued (1, 2, ...),
    // which sent() reaches once it went out.
    std::uint64_t write(std::string data);
    void end();
    void drop();
    // Waits (real time, bounded) until a connection has taken the stream and
    // sent the head.
    bool waitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until every queued action was carried out (or the stream was
    // aborted); true when all went out without a write error.
    bool waitFlushed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Actions queued but not carried out yet (a slow reader makes them pile up).
    [[nodiscard]] std::size_t pending();
    // How many actions, from the first, were carried out without an error.
    [[nodiscard]] std::uint64_t sent();
    // When the connection took the latest write to put it on the wire
    // (nothing before the first write).
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> lastWriteTaken();

    // --- connection side
    enum class ActionKind
    {
        Write,
        End,
        Drop,
        Abort, // the controller is shutting down
    };
    struct Action
    {
        ActionKind kind = ActionKind::Abort;
        std::string data;
    };
    void markStarted();
    // Blocks until the next action (Abort once abort() was called).
    Action next();
    // Reports the outcome of the action returned by next().
    void done(bool ok);
    // Wakes next() with Abort from now on.
    void abort();

  private:
    std::uint64_t push(Action a);

    const Framing framing_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Action> queue_;
    std::size_t pending_ = 0; // pushed but not reported done
    std::uint64_t pushed_ = 0;
    std::uint64_t sent_ = 0;
    bool started_ = false;
    bool aborted_ = false;
    bool failed_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastWriteTaken_;
};

} // namespace tg::fakebmc
