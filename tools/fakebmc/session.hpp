#pragma once
// One accepted connection of the fake controller: TLS handshake, then HTTP/1.1
// requests read, recorded and answered in a loop on the connection's own
// thread, until the peer closes, a reply ends the connection or the
// controller aborts it. Internal to tools/fakebmc.

#include "fakebmc/fake_controller.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tg::fakebmc::detail
{

// Records the request and chooses its reply.
using Responder = std::function<Reply(RecordedRequest)>;

class Session
{
  public:
    using Socket = boost::asio::local::stream_protocol::socket;

    Session(std::uint64_t id, Socket socket, std::shared_ptr<boost::asio::ssl::context> tls);
    ~Session(); // aborts and joins
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;

    // Called on the connection thread when the TLS handshake failed, with
    // the first byte the client sent (-1: none).
    using HandshakeFailed = std::function<void(int firstByte)>;
    // Called on the connection thread when bytes could not be read as an
    // HTTP/1.1 request: the parser's message and the start of those bytes.
    using RequestRejected = std::function<void(const std::string& error, std::string start)>;

    // Starts the connection thread.
    void start(Responder responder, HandshakeFailed onHandshakeFailure, RequestRejected onRejected);
    // Cuts the connection (shutdown(2) of the socket) and wakes a stream
    // wait; the thread then ends. Safe from any thread, idempotent.
    void abort();
    [[nodiscard]] bool finished() const
    {
        return finished_.load();
    }

  private:
    void run(const Responder& responder, const HandshakeFailed& onHandshakeFailure,
             const RequestRejected& onRejected);
    // The first byte waiting on the raw socket, left in place; -1 when the
    // peer closed first.
    int peekFirstByte() const;
    // false: the connection is over.
    bool answer(const Reply& reply, bool requestKeepAlive);
    bool stream(const Reply& reply, bool requestKeepAlive);
    void cut();
    // Blocks until abort() was called.
    void waitAborted();

    const std::uint64_t id_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ssl::stream<Socket> stream_;
    const int fd_;
    std::mutex mutex_; // guards activeStream_ and aborted_
    std::condition_variable abortedCv_;
    std::shared_ptr<Stream> activeStream_;
    bool aborted_ = false;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace tg::fakebmc::detail
