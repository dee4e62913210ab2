#include "pluginhelper/config/config_server.hpp"

#include "common/log.hpp"
#include "pluginhelper/config/instance_lock.hpp"
#include "pluginhelper/config/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tg
{
namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Local = asio::local::stream_protocol;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Back-off between accept attempts while the process is short of
// descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoffFirst{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

bool temporaryAcceptError(const boost::system::error_code& ec)
{
    if (ec.category() != boost::system::system_category())
    {
        return false;
    }
    switch (ec.value())
    {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

http::response<http::string_body> toResponse(Reply reply, unsigned version, bool keepAlive)
{
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    for (auto& [name, value] : reply.headers)
    {
        res.set(name, value);
    }
    res.body() = std::move(reply.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

using Stream = beast::basic_stream<Local>;

// Writes the reply; a reply to HEAD is its header alone, with the
// Content-Length the body would have had.
asio::awaitable<boost::system::error_code>
writeReply(Stream& stream, http::response<http::string_body>& res, bool headOnly)
{
    if (headOnly)
    {
        http::response_serializer<http::string_body> sr{res};
        auto [ec, n] = co_await http::async_write_header(stream, sr, kAsTuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
    co_return ec;
}

// The reply to a request that cannot be read: a header block or body over
// its limit, or one that does not parse. The connection closes after it.
Reply refusal(const boost::system::error_code& ec)
{
    Reply r;
    r.setHeader("Content-Type", kTextPlain);
    if (ec == http::error::header_limit)
    {
        r.status = 431;
        r.body = "request header larger than " + std::to_string(kHeaderLimit) + " bytes\n";
    }
    else if (ec == http::error::body_limit)
    {
        r.status = 413;
        r.body = "request body larger than " + std::to_string(kBodyLimit) + " bytes\n";
    }
    else
    {
        r.status = 400;
        r.body = "400 Bad Request";
    }
    return r;
}

// Counts a connection as served while it lives.
class ConnectionSlot
{
  public:
    explicit ConnectionSlot(std::atomic<std::size_t>& open) : open_(open) {}
    ~ConnectionSlot()
    {
        open_.fetch_sub(1);
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot(ConnectionSlot&&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;

  private:
    std::atomic<std::size_t>& open_;
};

// Places for request bodies being read and handled; see kBodiesAtOnce.
class BodyPlaces
{
  public:
    bool tryTake()
    {
        std::size_t used = used_.load();
        while (used < kBodiesAtOnce)
        {
            if (used_.compare_exchange_weak(used, used + 1))
            {
                return true;
            }
        }
        return false;
    }
    void give()
    {
        used_.fetch_sub(1);
    }

  private:
    std::atomic<std::size_t> used_{0};
};

// A place held until the request's body is gone.
class BodyPlace
{
  public:
    BodyPlace() = default;
    ~BodyPlace()
    {
        if (places_ != nullptr)
        {
            places_->give();
        }
    }
    BodyPlace(const BodyPlace&) = delete;
    BodyPlace& operator=(const BodyPlace&) = delete;
    BodyPlace(BodyPlace&&) = delete;
    BodyPlace& operator=(BodyPlace&&) = delete;

    // Waits until a place is free; false when none came within the wait.
    asio::awaitable<bool> take(BodyPlaces& places, std::chrono::milliseconds wait)
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!places.tryTake())
        {
            if (std::chrono::steady_clock::now() >= until)
            {
                co_return false;
            }
            timer.expires_after(kBodyPlacePoll);
            co_await timer.async_wait(kAsTuple);
        }
        places_ = &places;
        co_return true;
    }

  private:
    static constexpr std::chrono::milliseconds kBodyPlacePoll{5};
    BodyPlaces* places_ = nullptr;
};

// Answers the requests of one connection, one after another. Every read and
// write runs against the idle time: a connection that sends nothing (or
// reads nothing) for that long is closed.
asio::awaitable<void> session(Stream stream, const Router& router,
                              std::chrono::milliseconds idleTimeout, std::atomic<std::size_t>& open,
                              BodyPlaces& bodies)
{
    const ConnectionSlot slot(open);
    beast::flat_buffer buffer;
    for (;;)
    {
        // Declared first, so that a place for the body is given back only
        // once the body is gone.
        BodyPlace place;
        http::request_parser<ArrivingStringBody> parser;
        // Limits must be set before the header is read. The parser counts
        // the header from after the request line, so it holds at most about
        // twice kHeaderLimit.
        parser.body_limit(std::uint64_t{kBodyLimit});
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        stream.expires_after(idleTimeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
        // The parser's limit leaves out the request line; the whole block
        // counts here.
        if (!ec && n > kHeaderLimit)
        {
            ec = http::error::header_limit;
        }
        if (ec)
        {
            if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                ec != asio::error::connection_reset && ec != beast::error::timeout)
            {
                // A request we cannot read: say why and close.
                auto res = toResponse(refusal(ec), 11, false);
                // The method is known when the request line was read.
                stream.expires_after(idleTimeout);
                co_await writeReply(stream, res, parser.get().method() == http::verb::head);
            }
            break;
        }
        const auto& header = parser.get();
        Request req;
        req.method = std::string(header.method_string());
        req.target = std::string(header.target());
        const unsigned version = header.version();
        const bool head = header.method() == http::verb::head;
        bool keepAlive = header.keep_alive();

        if (!parser.is_done() && !co_await place.take(bodies, idleTimeout))
        {
            break;
        }
        if (beast::iequals(header[http::field::expect], "100-continue"))
        {
            http::response<http::empty_body> cont{http::status::continue_, version};
            stream.expires_after(idleTimeout);
            auto [cec, cn] = co_await http::async_write(stream, cont, kAsTuple);
            if (cec)
            {
                break;
            }
        }
        if (!parser.is_done())
        {
            stream.expires_after(idleTimeout);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAsTuple);
            if (bec == beast::error::timeout)
            {
                break;
            }
            if (bec == http::error::body_limit)
            {
                // The rest of the body is never read.
                auto res = toResponse(refusal(bec), version, false);
                stream.expires_after(idleTimeout);
                co_await writeReply(stream, res, head);
                break;
            }
            if (bec)
            {
                req.bodyError = bec.message();
                keepAlive = false;
            }
        }
        req.body = std::move(parser.get().body());

        auto res = toResponse(router.dispatch(req), version, keepAlive);
        stream.expires_after(idleTimeout);
        const auto wec = co_await writeReply(stream, res, head);
        if (wec || !keepAlive)
        {
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(Local::socket::shutdown_send, ignored);
    co_return;
}

// True for a socket file at path on which nobody accepts connections: a
// connection attempt is refused. A socket some process serves, or any other
// kind of file, is not ours to remove.
bool isLeftoverSocket(const std::string& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Non-blocking: a served socket with a full queue answers EAGAIN at
    // once instead of holding start-up.
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    return rc != 0 && err == ECONNREFUSED;
}

} // namespace

struct ConfigServer::Impl
{
    Impl(Router r, ServerOptions o) : router(std::move(r)), options(o) {}

    // Serves the new connection, or closes it at once when kMaxConnections
    // are open: the backlog keeps draining and the endpoint's descriptors
    // stay bounded. One line tells when refusing begins.
    void admit(Local::socket sock)
    {
        if (open.load() >= kMaxConnections)
        {
            boost::system::error_code ignored;
            sock.close(ignored);
            if (!refusing)
            {
                refusing = true;
                printLine(std::to_string(kMaxConnections) +
                          " endpoint connections open: closing new ones until one ends");
            }
            return;
        }
        refusing = false;
        open.fetch_add(1);
        Stream stream(std::move(sock));
        const auto executor = stream.get_executor();
        asio::co_spawn(executor,
                       session(std::move(stream), router, options.idleTimeout, open, bodies),
                       asio::detached);
    }

    asio::awaitable<void> acceptLoop()
    {
        auto backoff = std::chrono::milliseconds::zero();
        for (;;)
        {
            // Each connection runs on a strand of its own, so that its idle
            // timer and its reads never run at the same time.
            auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kAsTuple);
            if (ec == asio::error::operation_aborted)
            {
                co_return;
            }
            if (ec && temporaryAcceptError(ec))
            {
                backoff = backoff == std::chrono::milliseconds::zero()
                              ? kAcceptBackoffFirst
                              : std::min(backoff * 2, kAcceptBackoffMax);
                asio::steady_timer timer(ioc, backoff);
                co_await timer.async_wait(kAsTuple);
                continue;
            }
            if (ec)
            {
                acceptError = makeError("accept unix " + path + ": " + ec.message());
                ioc.stop();
                co_return;
            }
            backoff = std::chrono::milliseconds::zero();
            admit(std::move(sock));
        }
    }

    Router router;
    ServerOptions options;
    std::atomic<std::size_t> open{0}; // connections being served
    BodyPlaces bodies;
    bool refusing = false; // accept loop only
    std::string path;
    InstanceLock lock; // held from listen() on, for the server's life
    asio::io_context ioc{static_cast<int>(kServerThreads)};
    Local::acceptor acceptor{ioc};
    Error acceptError; // written on an io thread, read after they joined
};

ConfigServer::ConfigServer(Router router, ServerOptions options) :
    impl_(std::make_unique<Impl>(std::move(router), options))
{
}

ConfigServer::~ConfigServer() = default;

Error ConfigServer::listen(const std::string& socketPath)
{
    impl_->path = socketPath;
    const std::string prefix = "listen unix " + socketPath + ": ";
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path))
    {
        return makeError(prefix + "bind: " + std::strerror(ENAMETOOLONG));
    }
    // The lock decides which of two instances started together serves; only
    // its holder may take the place of a socket file at the path.
    if (Error err = impl_->lock.acquire(socketPath))
    {
        return impl_->lock.busy() ? err : makeError(prefix + err.text());
    }
    boost::system::error_code ec;
    const Local::endpoint endpoint(socketPath);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (ec)
    {
        return makeError(prefix + "socket: " + ec.message());
    }
    impl_->acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use && isLeftoverSocket(socketPath))
    {
        // An earlier run's socket that nobody serves: take its place.
        ::unlink(socketPath.c_str());
        printLine("removed the leftover socket " + socketPath + " of an earlier run");
        impl_->acceptor.bind(endpoint, ec);
    }
    if (ec)
    {
        Error err = makeError(prefix + "bind: " + ec.message());
        impl_->acceptor.close(ec);
        return err;
    }
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        Error err = makeError(prefix + "listen: " + ec.message());
        impl_->acceptor.close(ec);
        return err;
    }
    if (::chmod(socketPath.c_str(), 0660) != 0)
    {
        printLine("chmod " + socketPath + ": " + std::strerror(errno));
    }
    return Error();
}

Error ConfigServer::serve()
{
    asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    threads.reserve(kServerThreads - 1);
    for (std::size_t i = 1; i < kServerThreads; ++i)
    {
        threads.emplace_back([this] { impl_->ioc.run(); });
    }
    impl_->ioc.run();
    for (auto& t : threads)
    {
        t.join();
    }
    return impl_->acceptError;
}

void ConfigServer::stop()
{
    impl_->ioc.stop();
}

} // namespace tg
