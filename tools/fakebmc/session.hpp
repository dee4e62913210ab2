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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

    // Starts the connection thread. onHandshakeFailure runs on it.
    void start(Responder responder, std::function<void()> onHandshakeFailure);
    // Cuts the connection (shutdown(2) of the socket) and wakes a stream
    // wait; the thread then ends. Safe from any thread, idempotent.
    void abort();
    [[nodiscard]] bool finished() const
    {
        return finished_.load();
    }

  private:
    void run(const Responder& responder, const std::function<void()>& onHandshakeFailure);
    // false: the connection is over.
    bool answer(const Reply& reply, bool requestKeepAlive);
    bool stream(const Reply& reply, bool requestKeepAlive);
    void cut();

    const std::uint64_t id_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ssl::stream<Socket> stream_;
    const int fd_;
    std::mutex mutex_; // guards activeStream_ and aborted_
    std::shared_ptr<Stream> activeStream_;
    bool aborted_ = false;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace tg::fakebmc::detail
