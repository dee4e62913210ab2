#pragma once
// A Unix stream socket for synchronous exchanges that must not hang: every
// connect, read and write waits at most until the socket's deadline, and
// none waits once the owner's stop descriptor has become readable.
//
// The descriptor is non-blocking; a read or write that would block waits in
// poll(2) for the socket or the stop descriptor, with the time left by the
// deadline (taken from the given clock, rechecked at least every
// kDeadlineRecheck so that a clock that jumps is seen). The TLS layer above
// asks for bytes only when it has none buffered, so waiting on the raw socket
// never holds back data that has already arrived.
//
// A wait cut by the deadline fails with asio::error::timed_out and by the
// stop descriptor with asio::error::operation_aborted; expired() and
// stopped() then say which, and stay true. The connection is then unusable
// (a partly written TLS record may have been dropped) and must be closed.

#include "common/clock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <optional>
#include <string>

namespace tg
{

// The longest single wait in poll(2) before the deadline is checked again.
inline constexpr Duration kDeadlineRecheck = std::chrono::milliseconds(100);

class DeadlineSocket
{
  public:
    using Socket = boost::asio::local::stream_protocol::socket;
    using ErrorCode = boost::system::error_code;

    struct Setup
    {
        boost::asio::io_context& io;
        Clock& clock;
        int stopFd; // readable once the owner stops; never closed by this socket
    };

    explicit DeadlineSocket(const Setup& setup);

    // The point after which every wait fails; nullopt: none.
    void setDeadline(std::optional<TimePoint> deadline)
    {
        deadline_ = deadline;
    }
    [[nodiscard]] bool expired() const
    {
        return expired_;
    }
    [[nodiscard]] bool stopped() const
    {
        return stopped_;
    }
    [[nodiscard]] int fd()
    {
        return socket_.native_handle();
    }

    // Connects to the socket file at path. A listener whose backlog is full
    // is tried again until the deadline.
    ErrorCode connect(const std::string& path);

    // What the TLS stream needs of its next layer; Asio's stream
    // requirements fix these names.
    // NOLINTBEGIN(readability-identifier-naming)
    using lowest_layer_type = Socket::lowest_layer_type;
    using executor_type = Socket::executor_type;

    executor_type get_executor()
    {
        return socket_.get_executor();
    }
    lowest_layer_type& lowest_layer()
    {
        return socket_.lowest_layer();
    }
    const lowest_layer_type& lowest_layer() const
    {
        return socket_.lowest_layer();
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, ErrorCode& ec)
    {
        for (;;)
        {
            if (checkStopped(ec))
            {
                return 0;
            }
            const std::size_t n = socket_.read_some(buffers, ec);
            if (ec != boost::asio::error::would_block)
            {
                return n;
            }
            if ((ec = waitReady(kReadable)))
            {
                return 0;
            }
        }
    }

    template <class ConstBuffers> std::size_t write_some(const ConstBuffers& buffers, ErrorCode& ec)
    {
        for (;;)
        {
            if (checkStopped(ec))
            {
                return 0;
            }
            const std::size_t n = socket_.write_some(buffers, ec);
            if (ec != boost::asio::error::would_block)
            {
                return n;
            }
            if ((ec = waitReady(kWritable)))
            {
                return 0;
            }
        }
    }
    // NOLINTEND(readability-identifier-naming)

  private:
    static constexpr short kReadable = 0x001; // POLLIN
    static constexpr short kWritable = 0x004; // POLLOUT

    // True, with ec set, once the stop descriptor is readable.
    bool checkStopped(ErrorCode& ec);
    // Waits until the socket has events, the deadline passes or the owner
    // stops; events 0 waits only for the latter two (at most interval).
    ErrorCode waitReady(short events, std::optional<Duration> interval = std::nullopt);

    Socket socket_;
    Clock& clock_;
    int stopFd_;
    std::optional<TimePoint> deadline_;
    bool expired_ = false;
    bool stopped_ = false;
};

} // namespace tg
