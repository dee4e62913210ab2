#pragma once
// The management client: HTTP/1.1 over TLS over the controller's Unix socket.
//
// Promises:
//  - every connection dials the one Unix socket given at creation, whatever
//    the request names; TLS 1.2 or later, server name "localhost" sent and
//    checked, chain verified against the CA file; Host is "localhost";
//  - any certificate of the CA file is a trust anchor: a chain is accepted
//    when it leads to one of them (a root, an intermediate or the
//    controller's own certificate); the name check stays;
//  - the target goes out exactly as written; CR, LF and NUL in header names
//    or values and bytes outside printable ASCII in the target are refused
//    before anything is sent, with an error that wraps
//    errRequestNotBuildable(); bodies go with Content-Length;
//  - keep-alive: a connection goes back to a small idle pool only after its
//    reply body was read to the end and the reply allows it; a pooled
//    connection found closed before use is dropped;
//  - a request is sent at most once, except that it goes out once more on a
//    fresh connection when it cannot have reached the controller (writing it
//    on a pooled connection failed) or when it is a GET or HEAD whose pooled
//    connection failed before any byte of the reply arrived. A POST that
//    was written whole and then lost its connection fails: an action is
//    never delivered twice;
//  - a reply's status line and headers may take up to kMaxReplyHeaderBytes;
//    beyond that the exchange fails with "read response: reply header block
//    over 65536 bytes";
//  - every exchange has a deadline (kExchangeDeadline unless told): dialling,
//    the TLS handshake, writing the request and reading the reply's headers,
//    and for a request that is not a stream reading the whole body, end by
//    then. The event stream's body has no deadline. A step past it fails
//    with a text that says so ("read response: no reply within 10 s"),
//    wrapping errExchangeDeadline(); its connection is closed, never reused,
//    and the request is never sent again;
//  - a body other than the event stream's may take kMaxReplyBodyBytes as
//    sent (chunk framing, extensions and trailers included): a declared
//    length or chunk size over it fails at once, a body that grows past it
//    fails with "read body: reply body over 1048576 bytes"; a chunk's size
//    line or the trailer block over kMaxReplyHeaderBytes fails any body;
//    either way the connection is closed;
//  - send() may be called from several threads at once, each exchange
//    running synchronously on its caller's thread; shutdown() ends them all
//    at once, and every later send, with errors wrapping errClientStopped();
//  - the body is read piece by piece as it arrives; its end is exactly
//    endOfStream(); close() may be called from another thread to end a
//    blocked read; a body closed early discards its connection.

#include "httpclient/http_client.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tg
{

// Idle connections kept for reuse.
inline constexpr std::size_t kMaxIdleConnections = 4;

// The most a reply's status line and header fields may take.
inline constexpr std::uint32_t kMaxReplyHeaderBytes = 64 * 1024;

// read() on a body after close().
const Error& errBodyClosed();

// The cause wrapped by the error of an exchange that ran out its deadline.
const Error& errExchangeDeadline();

// The cause wrapped by the error of an exchange ended by shutdown().
const Error& errClientStopped();

// The cause wrapped by send()'s error for a request that can never be sent
// as it is (an invalid method, target, header name or header value): sending
// it again unchanged fails the same way. Recognised with Error::is.
const Error& errRequestNotBuildable();

// True when value can go out as a header field value: no CR, LF or NUL.
bool isSendableHeaderValue(std::string_view value);

struct HttpsUnixClientOptions
{
    // The most one exchange may take (tests use a short one).
    Duration deadline = kExchangeDeadline;
    // Where the deadline's time comes from; nullptr: realClock().
    Clock* clock = nullptr;
};

class ConnectionDialer;

class HttpsUnixClient final : public HttpClient
{
  public:
    // Fails when the CA file cannot be read or holds no usable certificate.
    static Result<std::unique_ptr<HttpsUnixClient>>
    create(std::string socketPath, std::string caFile, HttpsUnixClientOptions options = {});
    // The same HTTP logic (parser, idle pool, deadline, sending again) over
    // the connections dialer opens instead of TLS on a Unix socket: the
    // seeded simulation's. The promises above on dialling and TLS are then
    // the dialer's.
    static std::unique_ptr<HttpsUnixClient> overDialer(std::unique_ptr<ConnectionDialer> dialer,
                                                       HttpsUnixClientOptions options = {});
    ~HttpsUnixClient() override;

    Result<HttpResponse> send(const HttpRequest& request) override;
    void closeIdleConnections() override;
    void shutdown() override;

    struct Shared; // dialer and idle pool, shared with open bodies

  private:
    struct Passkey
    {
    };

  public:
    // Made only through create().
    HttpsUnixClient(Passkey, std::shared_ptr<Shared> shared);

  private:
    std::shared_ptr<Shared> shared_;
};

// The process-wide client on fixedPath("/run/container/http_client_socket")
// with caFile(), made on first use. When it cannot be made, the returned
// client fails every send() with the reason.
HttpClient& defaultHttpClient();

} // namespace tg
