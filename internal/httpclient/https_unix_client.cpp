// The management client: synchronous Beast exchanges over TLS streams on the
// controller's Unix socket, with a small pool of idle keep-alive connections.
// The HTTP logic reaches the bytes only through ClientConnection, so that it
// also runs over other connections (the seeded simulation's).
#include "httpclient/https_unix_client.hpp"

#include "common/duration_text.hpp"
#include "common/env.hpp"
#include "common/mutation.hpp"
#include "common/text.hpp"
#include "httpclient/client_connection.hpp"
#include "httpclient/deadline_socket.hpp"
#include "httpclient/messages.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace tg
{
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace
{

constexpr const char* kServerName = kControllerHost;

// The most reply bytes held before the parser takes them: a header block,
// a chunk's size line with its extensions, or the trailer block must fit.
constexpr std::size_t kMaxUnparsedBytes = kMaxReplyHeaderBytes;

// The first non-empty buffer of a sequence, or an empty one.
template <class Buffer, class Buffers> Buffer firstNonEmpty(const Buffers& buffers)
{
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it)
    {
        const Buffer b(*it);
        if (b.size() > 0)
        {
            return b;
        }
    }
    return Buffer();
}

// At most this much of a buffer sequence is gathered for one write.
constexpr std::size_t kGatheredWriteBytes = 8192;

// What Beast's synchronous reads and writes need of a stream, over a
// ClientConnection. As Asio's TLS stream does, a read fills the first
// non-empty buffer of the sequence, and a write gathers the sequence into
// one block (up to kGatheredWriteBytes; a larger first buffer goes alone),
// so that a request's header goes out in one TLS record.
class LinkStream
{
  public:
    explicit LinkStream(ClientConnection& link) : link_(link) {}

    // Beast's stream requirements fix these names.
    // NOLINTBEGIN(readability-identifier-naming)
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec)
    {
        const auto b = firstNonEmpty<asio::mutable_buffer>(buffers);
        ec = {};
        return b.size() > 0 ? link_.readSome(static_cast<char*>(b.data()), b.size(), ec) : 0;
    }
    template <class MutableBuffers> std::size_t read_some(const MutableBuffers& buffers)
    {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        return orThrow(n, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec)
    {
        const auto b = firstNonEmpty<asio::const_buffer>(buffers);
        ec = {};
        if (b.size() == 0)
        {
            return 0;
        }
        if (b.size() >= kGatheredWriteBytes)
        {
            return link_.writeSome(static_cast<const char*>(b.data()), b.size(), ec);
        }
        std::array<char, kGatheredWriteBytes> gathered;
        const std::size_t n = asio::buffer_copy(asio::buffer(gathered), buffers);
        return link_.writeSome(gathered.data(), n, ec);
    }
    template <class ConstBuffers> std::size_t write_some(const ConstBuffers& buffers)
    {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        return orThrow(n, ec);
    }
    // NOLINTEND(readability-identifier-naming)

  private:
    // The throwing forms, which Beast's stream checks ask for.
    static std::size_t orThrow(std::size_t n, const error_code& ec)
    {
        if (ec)
        {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    ClientConnection& link_;
};

struct Connection
{
    explicit Connection(std::unique_ptr<ClientConnection> l) :
        link(std::move(l)), stream(*link), buffer(kMaxUnparsedBytes)
    {
    }
    std::unique_ptr<ClientConnection> link;
    LinkStream stream;
    boost::beast::flat_buffer buffer;
};

using ConnectionPtr = std::unique_ptr<Connection>;
using Parser = http::response_parser<http::buffer_body>;

bool isToken(std::string_view s)
{
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    if (s.empty())
    {
        return false;
    }
    for (char c : s)
    {
        if (!isAsciiAlnum(c) && kSpecials.find(c) == std::string_view::npos)
        {
            return false;
        }
    }
    return true;
}

// Refuses what would change the request's framing on the wire. The text
// names what is wrong; the caller wraps it with errRequestNotBuildable().
std::string invalidPart(const HttpRequest& r)
{
    if (!isToken(r.method))
    {
        return "invalid request method \"" + r.method + "\": not an HTTP token";
    }
    if (r.target.empty() || r.target.front() != '/')
    {
        return "invalid request path: must begin with \"/\"";
    }
    if (!isPrintableAsciiTarget(r.target))
    {
        return "invalid request path: byte outside printable ASCII";
    }
    for (const auto& h : r.headers)
    {
        if (!isToken(h.name))
        {
            return "invalid header name \"" + h.name + "\": not an HTTP token";
        }
        if (!isSendableHeaderValue(h.value))
        {
            return "invalid value for header \"" + h.name + "\": holds CR, LF or NUL";
        }
    }
    return {};
}

// Methods that a controller answers without acting, so that sending one
// again after a lost reply does no harm.
bool isIdempotentRead(const HttpRequest& r)
{
    return r.method == "GET" || r.method == "HEAD";
}

bool bodyAllowed(const HttpRequest& r)
{
    return r.hasBody || !r.body.empty() || r.method == "POST" || r.method == "PUT" ||
           r.method == "PATCH";
}

http::request<http::string_body> buildRequest(const HttpRequest& r)
{
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(r.method);
    req.target(r.target);
    req.set(http::field::host, kServerName);
    for (const auto& h : r.headers)
    {
        if (boost::beast::iequals(h.name, "Host"))
        {
            req.set(http::field::host, h.value);
        }
        else if (!boost::beast::iequals(h.name, "Content-Length") &&
                 !boost::beast::iequals(h.name, "Transfer-Encoding"))
        {
            req.insert(h.name, h.value);
        }
    }
    if (bodyAllowed(r))
    {
        req.body() = r.body;
        req.content_length(r.body.size());
    }
    return req;
}

bool requestWantsClose(const HttpRequest& r)
{
    const std::string* c = r.header("Connection");
    return c != nullptr && boost::beast::iequals(*c, "close");
}

// An idle connection whose peer has closed it, or sent anything at all, is
// not reused: for the TLS connection a readable socket means close_notify,
// EOF or stray bytes.
bool looksAlive(const Connection& c)
{
    return c.buffer.size() == 0 && c.link->quietAndOpen();
}

// One connection: TLS over a DeadlineSocket on the controller's socket.
class TlsConnection final : public ClientConnection
{
  public:
    TlsConnection(const DeadlineSocket::Setup& setup, ssl::context& tls) : stream_(setup, tls) {}

    DeadlineSocket& socket()
    {
        return stream_.next_layer();
    }
    ssl::stream<DeadlineSocket>& stream()
    {
        return stream_;
    }
    void connected()
    {
        fd_ = socket().fd();
    }

    void setDeadline(std::optional<TimePoint> deadline) override
    {
        socket().setDeadline(deadline);
    }
    [[nodiscard]] bool expired() const override
    {
        return stream_.next_layer().expired();
    }
    [[nodiscard]] bool stopped() const override
    {
        return stream_.next_layer().stopped();
    }
    std::size_t readSome(char* data, std::size_t size, ErrorCode& ec) override
    {
        return stream_.read_some(asio::buffer(data, size), ec);
    }
    std::size_t writeSome(const char* data, std::size_t size, ErrorCode& ec) override
    {
        return stream_.write_some(asio::buffer(data, size), ec);
    }
    [[nodiscard]] bool quietAndOpen() override
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    void cut() override
    {
        ::shutdown(fd_, SHUT_RDWR);
    }

  private:
    ssl::stream<DeadlineSocket> stream_;
    int fd_ = -1;
};

// Dials the controller's Unix socket and makes the TLS handshake.
class TlsUnixDialer final : public ConnectionDialer
{
  public:
    TlsUnixDialer() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    TlsUnixDialer(const TlsUnixDialer&) = delete;
    TlsUnixDialer& operator=(const TlsUnixDialer&) = delete;
    TlsUnixDialer(TlsUnixDialer&&) = delete;
    TlsUnixDialer& operator=(TlsUnixDialer&&) = delete;
    ~TlsUnixDialer() override
    {
        if (stopFd_ >= 0)
        {
            ::close(stopFd_);
        }
    }

    [[nodiscard]] bool usable() const
    {
        return stopFd_ >= 0;
    }

    Result<std::unique_ptr<ClientConnection>> dial(TimePoint until, Duration deadline) override
    {
        auto c = std::make_unique<TlsConnection>(DeadlineSocket::Setup{io_, *clock, stopFd_}, tls);
        c->setDeadline(until);
        error_code ec = c->socket().connect(socketPath);
        if (ec)
        {
            return {nullptr, stepFailure(*c, "dial unix " + socketPath + ": connect", ec,
                                         "not accepted within ", deadline)};
        }
        c->connected();
        if (SSL_set_tlsext_host_name(c->stream().native_handle(), kServerName) != 1)
        {
            return {nullptr, makeError("tls: cannot set server name")};
        }
        c->stream().set_verify_mode(ssl::verify_peer, ec);
        if (!ec)
        {
            c->stream().set_verify_callback(ssl::host_name_verification(kServerName), ec);
        }
        if (!ec)
        {
            c->stream().handshake(ssl::stream_base::client, ec);
        }
        if (ec)
        {
            return {nullptr, stepFailure(*c, "tls handshake", ec, "no reply within ", deadline)};
        }
        return {std::move(c), Error()};
    }

    void stop() override
    {
        const std::uint64_t one = 1;
        // Wakes every wait of every connection, now and later.
        [[maybe_unused]] const auto n = ::write(stopFd_, &one, sizeof one);
    }

    std::string socketPath;
    Clock* clock = &realClock();
    ssl::context tls{ssl::context::tls_client};

  private:
    asio::io_context io_; // never run: all I/O is synchronous
    // Readable once the client stopped; every wait of every connection
    // watches it.
    const int stopFd_;
};

} // namespace

const Error& errBodyClosed()
{
    static const Error e = makeError("http: read on closed response body");
    return e;
}

const Error& errExchangeDeadline()
{
    static const Error e = makeError("exchange past its deadline");
    return e;
}

const Error& errClientStopped()
{
    static const Error e = makeError(kStoppingText);
    return e;
}

const Error& errRequestNotBuildable()
{
    static const Error e = makeError("request cannot be sent as built");
    return e;
}

bool isSendableHeaderValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Error stepFailure(const ClientConnection& c, std::string step,
                  const ClientConnection::ErrorCode& ec, std::string_view overDeadline,
                  Duration deadline)
{
    step += ": ";
    if (c.stopped())
    {
        return wrapError(step + kStoppingText, errClientStopped());
    }
    if (c.expired())
    {
        return wrapError(step + std::string(overDeadline) + durationText(deadline),
                         errExchangeDeadline());
    }
    return makeError(step + ec.message());
}

struct HttpsUnixClient::Shared
{
    explicit Shared(std::unique_ptr<ConnectionDialer> d) : dialer(std::move(d)) {}

    // Declared first: the connections below use what it holds.
    const std::unique_ptr<ConnectionDialer> dialer;
    Duration deadline = kExchangeDeadline;
    Clock* clock = &realClock();
    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards idle
    std::vector<ConnectionPtr> idle;

    // The error of a step of c that failed with ec.
    [[nodiscard]] Error failure(const Connection& c, std::string step, const error_code& ec,
                                std::string_view overDeadline) const
    {
        return stepFailure(*c.link, std::move(step), ec, overDeadline, deadline);
    }

    ConnectionPtr takeIdle()
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!idle.empty())
        {
            ConnectionPtr c = std::move(idle.back());
            idle.pop_back();
            if (looksAlive(*c))
            {
                return c;
            }
        }
        return nullptr;
    }

    void giveBack(ConnectionPtr c)
    {
        ConnectionPtr extra;
        std::lock_guard<std::mutex> lock(mutex);
        if (idle.size() < kMaxIdleConnections && !stopping.load())
        {
            idle.push_back(std::move(c));
        }
        else
        {
            extra = std::move(c); // closed after the lock is released
        }
    }

    Result<ConnectionPtr> dial(TimePoint until)
    {
        auto [link, err] = dialer->dial(until, deadline);
        if (err)
        {
            return {nullptr, err};
        }
        return {std::make_unique<Connection>(std::move(link)), Error()};
    }
};

namespace
{

// The body of one reply, owning its connection until the end of the body.
// A bounded body may take at most limit bytes as sent (chunk framing,
// extensions and trailers included); an unbounded one (the event stream)
// has no size bound, and its connection no deadline.
class UnixBody final : public BodyReader
{
  public:
    UnixBody(std::shared_ptr<HttpsUnixClient::Shared> shared, ConnectionPtr conn,
             std::unique_ptr<Parser> parser, bool keepAlive, std::optional<std::size_t> limit) :
        shared_(std::move(shared)),
        conn_(std::move(conn)), parser_(std::move(parser)), keepAlive_(keepAlive), limit_(limit)
    {
        if (parser_->is_done())
        {
            finish();
        }
    }

    Result<std::size_t> read(char* data, std::size_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            switch (state_)
            {
                case State::closed:
                    return {0, errBodyClosed()};
                case State::finished:
                    return {0, endOfStream()};
                case State::failed:
                    return {0, failure_};
                case State::reading:
                    return {0, makeError("read body: concurrent read")};
                case State::open:
                    break;
            }
            if (shared_->stopping.load())
            {
                return fail(
                    wrapError(std::string("read body: ") + kStoppingText, errClientStopped()));
            }
            state_ = State::reading;
        }
        std::size_t n = 0;
        error_code ec;
        if (size > 0)
        {
            for (;;)
            {
                auto& body = parser_->get().body();
                body.data = data;
                body.size = size;
                body.more = true;
                sent_ += http::read_some(conn_->stream, conn_->buffer, *parser_, ec);
                if (ec == http::error::need_buffer)
                {
                    ec = {};
                }
                n = size - parser_->get().body().size;
                if (!ec && limit_ && sent_ > *limit_)
                {
                    ec = http::error::body_limit;
                }
                if (ec || n > 0 || parser_->is_done())
                {
                    break;
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::closed)
        {
            conn_.reset(); // close() cut it while we read
            return {0, errBodyClosed()};
        }
        if (ec)
        {
            const bool overLimit = ec == http::error::body_limit;
            Error err = overLimit
                            ? makeError(bodyOverLimitText(limit_.value_or(kMaxReplyBodyBytes)))
                            : readFailure(ec);
            const Result<std::size_t> failed = fail(err);
            // Bytes of a body within its bound are still delivered; the
            // failure comes with the next read.
            return n > 0 && !overLimit ? Result<std::size_t>{n, Error()} : failed;
        }
        state_ = State::open;
        if (parser_->is_done())
        {
            finish();
            if (n == 0)
            {
                return {0, endOfStream()};
            }
        }
        return {n, Error()};
    }

    Error close() override
    {
        ConnectionPtr discard;
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::closed)
        {
            return Error();
        }
        if (state_ == State::reading)
        {
            // The reader owns the stream now: only wake it; it drops the
            // connection when its read returns.
            conn_->link->cut();
        }
        else
        {
            discard = std::move(conn_);
        }
        state_ = State::closed;
        return Error();
    }

  private:
    enum class State
    {
        open,
        reading,
        finished,
        failed,
        closed,
    };

    // Called with the lock held: the body fails for good, its connection is
    // closed.
    Result<std::size_t> fail(Error err)
    {
        conn_.reset();
        state_ = State::failed;
        failure_ = std::move(err);
        return {0, failure_};
    }

    Error readFailure(const error_code& ec)
    {
        if (ec == http::error::buffer_overflow)
        {
            return makeError("read body: chunk size line or trailer block over " +
                             std::to_string(kMaxUnparsedBytes) + " bytes");
        }
        return shared_->failure(*conn_, "read body", ec, "reply not complete within ");
    }

    // The whole reply was read: the connection may serve the next exchange.
    void finish()
    {
        state_ = State::finished;
        if (keepAlive_ && conn_ && conn_->buffer.size() == 0)
        {
            shared_->giveBack(std::move(conn_));
        }
        conn_.reset();
    }

    std::shared_ptr<HttpsUnixClient::Shared> shared_;
    ConnectionPtr conn_;
    std::unique_ptr<Parser> parser_;
    const bool keepAlive_;
    const std::optional<std::size_t> limit_;
    std::size_t sent_ = 0; // body bytes as sent, taken by the parser so far
    std::mutex mutex_;
    State state_ = State::open;
    Error failure_;
};

class FailingClient final : public HttpClient
{
  public:
    explicit FailingClient(Error err) : err_(std::move(err)) {}
    Result<HttpResponse> send(const HttpRequest&) override
    {
        return {{}, err_};
    }
    void closeIdleConnections() override {}
    void shutdown() override {}

  private:
    Error err_;
};

Error checkReadable(const std::string& caFile)
{
    std::ifstream in(caFile, std::ios::binary);
    if (!in)
    {
        return makeError("reading CA file " + caFile + ": " + std::strerror(errno));
    }
    return Error();
}

} // namespace

HttpsUnixClient::HttpsUnixClient(Passkey, std::shared_ptr<Shared> shared) :
    shared_(std::move(shared))
{
}

HttpsUnixClient::~HttpsUnixClient() = default;

Result<std::unique_ptr<HttpsUnixClient>>
HttpsUnixClient::create(std::string socketPath, std::string caFile, HttpsUnixClientOptions options)
{
    if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path))
    {
        return {nullptr, makeError("invalid socket path \"" + socketPath + "\"")};
    }
    if (Error err = checkReadable(caFile))
    {
        return {nullptr, err};
    }
    auto dialer = std::make_unique<TlsUnixDialer>();
    if (!dialer->usable())
    {
        return {nullptr, makeError(std::string("eventfd: ") + std::strerror(errno))};
    }
    dialer->socketPath = std::move(socketPath);
    if (options.clock != nullptr)
    {
        dialer->clock = options.clock;
    }
    SSL_CTX_set_min_proto_version(dialer->tls.native_handle(), TLS1_2_VERSION);
    // Every certificate of the CA file is an anchor, not only self-signed
    // roots: a file holding an intermediate CA or the controller's own
    // certificate is enough.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(dialer->tls.native_handle()),
                                X509_V_FLAG_PARTIAL_CHAIN);
    error_code ec;
    dialer->tls.load_verify_file(caFile, ec);
    const int loaded = sk_X509_OBJECT_num(
        X509_STORE_get0_objects(SSL_CTX_get_cert_store(dialer->tls.native_handle())));
    if (ec || loaded <= 0)
    {
        return {nullptr, makeError("CA file " + caFile + " holds no usable certificate" +
                                   (ec ? ": " + ec.message() : std::string()))};
    }
    return {overDialer(std::move(dialer), options), Error()};
}

std::unique_ptr<HttpsUnixClient>
HttpsUnixClient::overDialer(std::unique_ptr<ConnectionDialer> dialer,
                            HttpsUnixClientOptions options)
{
    auto shared = std::make_shared<Shared>(std::move(dialer));
    shared->deadline = options.deadline;
    if (options.clock != nullptr)
    {
        shared->clock = options.clock;
    }
    return std::make_unique<HttpsUnixClient>(Passkey{}, std::move(shared));
}

Result<HttpResponse> HttpsUnixClient::send(const HttpRequest& request)
{
    const std::string what = request.method + " \"" + kControllerOrigin + request.target + "\": ";
    if (shared_->stopping.load())
    {
        return {{}, wrapError(what + kStoppingText, errClientStopped())};
    }
    if (std::string invalid = invalidPart(request); !invalid.empty())
    {
        return {{}, wrapError(what + invalid, errRequestNotBuildable())};
    }
    const auto req = buildRequest(request);
    // Everything up to the reply's headers, and for a reply other than the
    // event stream its whole body, happens before this point.
    const TimePoint until = shared_->clock->now() + shared_->deadline;
    // A second attempt only on a fresh connection, and only when the first
    // cannot have delivered the request or the request is a harmless read.
    // A step cut by the deadline or the stop is never tried again.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        ConnectionPtr conn = attempt == 0 ? shared_->takeIdle() : nullptr;
        const bool reused = conn != nullptr;
        if (conn)
        {
            conn->link->setDeadline(until);
        }
        else
        {
            auto [fresh, err] = shared_->dial(until);
            if (err)
            {
                return {{}, wrapError(what + err.text(), err)};
            }
            conn = std::move(fresh);
        }
        error_code ec;
        http::write(conn->stream, req, ec);
        if (ec)
        {
            if (reused && !conn->link->expired() && !conn->link->stopped())
            {
                // The controller had closed the idle connection: the
                // request did not go out whole, so it cannot have acted.
                continue;
            }
            return {{}, shared_->failure(*conn, what + "write request", ec, "not sent within ")};
        }
        auto parser = std::make_unique<Parser>();
        parser->header_limit(kMaxReplyHeaderBytes);
        if (request.stream)
        {
            parser->body_limit(boost::none);
        }
        else
        {
            parser->body_limit(std::uint64_t{kMaxReplyBodyBytes});
        }
        parser->skip(request.method == "HEAD");
        http::read_header(conn->stream, conn->buffer, *parser, ec);
        if (ec)
        {
            if (ec == http::error::header_limit)
            {
                return {{},
                        makeError(what + "read response: reply header block over " +
                                  std::to_string(kMaxReplyHeaderBytes) + " bytes")};
            }
            if (ec == http::error::body_limit)
            {
                return {{}, makeError(what + bodyOverLimitText(kMaxReplyBodyBytes))};
            }
            // The request went out whole: only a read is sent again.
            if (reused && (isIdempotentRead(request) || TG_MUTATION(clientPostSentAgain)) &&
                !parser->got_some() && conn->buffer.size() == 0 && !conn->link->expired() &&
                !conn->link->stopped())
            {
                continue;
            }
            return {{}, shared_->failure(*conn, what + "read response", ec, "no reply within ")};
        }
        HttpResponse res;
        const auto& head = parser->get();
        res.status = static_cast<int>(head.result_int());
        res.reason = std::string(head.reason());
        for (const auto& f : head)
        {
            res.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        const bool keepAlive = head.keep_alive() && !requestWantsClose(request);
        std::optional<std::size_t> limit = kMaxReplyBodyBytes;
        if (request.stream)
        {
            conn->link->setDeadline(std::nullopt);
            limit.reset();
        }
        res.body = std::make_shared<UnixBody>(shared_, std::move(conn), std::move(parser),
                                              keepAlive, limit);
        return {std::move(res), Error()};
    }
    return {{}, makeError(what + "connection closed before the reply")};
}

void HttpsUnixClient::closeIdleConnections()
{
    std::vector<ConnectionPtr> idle;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        idle.swap(shared_->idle);
    }
}

void HttpsUnixClient::shutdown()
{
    if (!shared_->stopping.exchange(true))
    {
        shared_->dialer->stop();
    }
    closeIdleConnections();
}

HttpClient& defaultHttpClient()
{
    static const std::unique_ptr<HttpClient> client = []() -> std::unique_ptr<HttpClient>
    {
        auto [c, err] = HttpsUnixClient::create(fixedPath(kControllerSocket), caFile());
        if (err)
        {
            return std::make_unique<FailingClient>(err);
        }
        return std::move(c);
    }();
    return *client;
}

} // namespace tg
