#include "pluginhelper/config/config_server.hpp"

#include "common/log.hpp"
#include "pluginhelper/config/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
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

// Writes the reply; a reply to HEAD is its header alone, with the
// Content-Length the body would have had.
asio::awaitable<boost::system::error_code>
writeReply(Local::socket& sock, http::response<http::string_body>& res, bool headOnly)
{
    if (headOnly)
    {
        http::response_serializer<http::string_body> sr{res};
        auto [ec, n] = co_await http::async_write_header(sock, sr, kAsTuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(sock, res, kAsTuple);
    co_return ec;
}

// Beast keeps each header field in at most 64 KiB and throws when a longer
// one arrives, which would end the server thread: refuse such a request as a
// header error instead.
class RequestParser final : public http::request_parser<ArrivingStringBody>
{
    static constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

    void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                       boost::system::error_code& ec) override
    {
        if (nameString.size() > kMaxFieldPart || value.size() > kMaxFieldPart)
        {
            ec = http::error::header_limit;
            return;
        }
        get().insert(name, nameString, value);
    }
};

// Answers the requests of one connection, one after another.
asio::awaitable<void> session(Local::socket sock, const Router& router)
{
    beast::flat_buffer buffer;
    for (;;)
    {
        RequestParser parser;
        // Limits must be set before the header is read.
        parser.body_limit(boost::none);
        parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        auto [ec, n] = co_await http::async_read_header(sock, buffer, parser, kAsTuple);
        if (ec)
        {
            if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                ec != asio::error::connection_reset)
            {
                // A request we cannot parse: say so and close.
                Reply bad;
                bad.status = 400;
                bad.setHeader("Content-Type", kTextPlain);
                bad.body = "400 Bad Request";
                auto res = toResponse(std::move(bad), 11, false);
                // The method is known when the request line was read.
                co_await writeReply(sock, res, parser.get().method() == http::verb::head);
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

        if (beast::iequals(header[http::field::expect], "100-continue"))
        {
            http::response<http::empty_body> cont{http::status::continue_, version};
            auto [cec, cn] = co_await http::async_write(sock, cont, kAsTuple);
            if (cec)
            {
                break;
            }
        }
        if (!parser.is_done())
        {
            auto [bec, bn] = co_await http::async_read(sock, buffer, parser, kAsTuple);
            if (bec)
            {
                req.bodyError = bec.message();
                keepAlive = false;
            }
        }
        req.body = std::move(parser.get().body());

        auto res = toResponse(router.dispatch(req), version, keepAlive);
        const auto wec = co_await writeReply(sock, res, head);
        if (wec || !keepAlive)
        {
            break;
        }
    }
    boost::system::error_code ignored;
    sock.shutdown(Local::socket::shutdown_send, ignored);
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
    explicit Impl(Router r) : router(std::move(r)) {}

    asio::awaitable<void> acceptLoop()
    {
        auto backoff = std::chrono::milliseconds::zero();
        for (;;)
        {
            auto [ec, sock] = co_await acceptor.async_accept(kAsTuple);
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
            asio::co_spawn(ioc, session(std::move(sock), router), asio::detached);
        }
    }

    Router router;
    std::string path;
    asio::io_context ioc{static_cast<int>(kServerThreads)};
    Local::acceptor acceptor{ioc};
    Error acceptError; // written on an io thread, read after they joined
};

ConfigServer::ConfigServer(Router router) : impl_(std::make_unique<Impl>(std::move(router))) {}

ConfigServer::~ConfigServer() = default;

Error ConfigServer::listen(const std::string& socketPath)
{
    impl_->path = socketPath;
    const std::string prefix = "listen unix " + socketPath + ": ";
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path))
    {
        return makeError(prefix + "bind: " + std::strerror(ENAMETOOLONG));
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
