#pragma once
// The byte stream under the management client's HTTP logic: one connection
// to the controller, ready for HTTP (for the service: TLS over a
// DeadlineSocket on the controller's Unix socket), and the dialer that opens
// them. The client's parser, idle pool, exchange deadline and the rule on
// sending a request again sit above this seam and do not depend on what is
// under it.
//
// A connection behaves as DeadlineSocket does: every read and write waits at
// most until the connection's deadline, and none waits once the client has
// stopped. A wait cut by the deadline fails with asio::error::timed_out and
// by the stop with asio::error::operation_aborted; expired() and stopped()
// then say which, and stay true. The connection is then unusable and is
// closed by dropping it.

#include "common/clock.hpp"
#include "common/error.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tg
{

class ClientConnection
{
  public:
    using ErrorCode = boost::system::error_code;

    ClientConnection() = default;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;
    ClientConnection(ClientConnection&&) = delete;
    ClientConnection& operator=(ClientConnection&&) = delete;
    virtual ~ClientConnection() = default;

    // The point after which every wait fails; nullopt: none.
    virtual void setDeadline(std::optional<TimePoint> deadline) = 0;
    [[nodiscard]] virtual bool expired() const = 0;
    [[nodiscard]] virtual bool stopped() const = 0;

    // At least one byte, or 0 with ec set (the end of the stream included).
    virtual std::size_t readSome(char* data, std::size_t size, ErrorCode& ec) = 0;
    // At least one byte, or 0 with ec set.
    virtual std::size_t writeSome(const char* data, std::size_t size, ErrorCode& ec) = 0;

    // Idle in the pool, nothing buffered above: false once the peer has
    // closed the connection or sent anything at all (neither can be reused).
    [[nodiscard]] virtual bool quietAndOpen() = 0;
    // From another thread: ends a read that is blocked (the reader then
    // drops the connection).
    virtual void cut() = 0;
};

class ConnectionDialer
{
  public:
    ConnectionDialer() = default;
    ConnectionDialer(const ConnectionDialer&) = delete;
    ConnectionDialer& operator=(const ConnectionDialer&) = delete;
    ConnectionDialer(ConnectionDialer&&) = delete;
    ConnectionDialer& operator=(ConnectionDialer&&) = delete;
    virtual ~ConnectionDialer() = default;

    // A new connection ready for HTTP, set up by until. The error names the
    // step that failed; when the deadline (deadline is its length, for the
    // text) or the stop cut it, it wraps errExchangeDeadline() or
    // errClientStopped().
    virtual Result<std::unique_ptr<ClientConnection>> dial(TimePoint until, Duration deadline) = 0;
    // The client stops: every wait of every connection ends, now and later.
    // Idempotent; may be called from any thread.
    virtual void stop() = 0;
};

// The error of a step of c that failed with ec: "<step>: <why>", where why
// is the stop's text, overDeadline followed by the deadline when the
// deadline cut it, else the transport's own text. Wraps errClientStopped()
// or errExchangeDeadline() when one of them ended the step.
Error stepFailure(const ClientConnection& c, std::string step,
                  const ClientConnection::ErrorCode& ec, std::string_view overDeadline,
                  Duration deadline);

} // namespace tg
