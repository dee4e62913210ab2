// Serving one connection of the fake controller with synchronous Beast I/O
// on its own thread. The socket's descriptor stays open until the session is
// destroyed (after the join), so abort() may shut it down from any thread.
#include "fakebmc/session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tg::fakebmc::detail
{
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace
{

// How much of an unreadable request is handed on.
constexpr std::size_t kRejectedStart = 256;

// Must run before the caller sets framing and keep-alive, which adjust the Connection and
// Transfer-Encoding headers a reply may have brought along.
template <class Message> void setHead(Message& res, const Reply& reply)
{
    // Beast's notation for HTTP/1.1.
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    if (!reply.reason.empty())
    {
        res.reason(reply.reason);
    }
    for (const auto& h : reply.headers)
    {
        // insert() keeps repeated names as separate fields, where set() would replace the earlier
        // one.
        res.insert(h.name, h.value);
    }
}

bool hasHeader(const Reply& reply, std::string_view name)
{
    return findHeader(reply.headers, name) != nullptr;
}

} // namespace

// The initializers build on each other: stream_ uses *tls_ and fd_ is read from stream_, so the
// members must stay declared in that order.
Session::Session(std::uint64_t id, Socket socket, std::shared_ptr<asio::ssl::context> tls) :
    id_(id), tls_(std::move(tls)), stream_(std::move(socket), *tls_),
    fd_(stream_.next_layer().native_handle())
{
}

// abort() comes first because the thread may be blocked in a read, a handshake or waitAborted(),
// and the join would then not return.
Session::~Session()
{
    abort();
    if (thread_.joinable())
    {
        thread_.join();
    }
}

void Session::start(Responder responder, HandshakeFailed onHandshakeFailure,
                    RequestRejected onRejected)
{
    thread_ = std::thread(
        [this, r = std::move(responder), f = std::move(onHandshakeFailure),
         j = std::move(onRejected)]
        {
            run(r, f, j);
            // The thread's last step, so when reapFinished() sees it the join has almost nothing
            // left to wait for.
            finished_.store(true);
        });
}

// Blocks until the client sends a byte, closes, or abort() shuts the socket down. MSG_PEEK leaves
// the byte in place for the handshake. A byte comes back as 0 to 255, so -1 cannot be mistaken for
// one.
int Session::peekFirstByte() const
{
    unsigned char b = 0;
    for (;;)
    {
        const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK);
        if (n == 1)
        {
            return b;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        return -1;
    }
}

// May be called repeatedly and from any thread. The shutdown ends blocked socket calls, the notify
// ends waitAborted(), and the stream's own abort() is called after the lock is released.
void Session::abort()
{
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock in which stream() registers its stream: either stream() sees the
        // flag and gives up, or the stream is found here and aborted.
        aborted_ = true;
        s = activeStream_;
        ::shutdown(fd_, SHUT_RDWR);
    }
    abortedCv_.notify_all();
    if (s)
    {
        s->abort();
    }
}

// Shuts down without closing, so fd_ stays valid for a concurrent abort(). No TLS close_notify is
// sent.
void Session::cut()
{
    ::shutdown(fd_, SHUT_RDWR);
}

void Session::waitAborted()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an abort() that came before the wait.
    abortedCv_.wait(lock, [this] { return aborted_; });
}

// The whole life of the connection: handshake, then one request and reply per turn until either
// side ends it. The callbacks run on this thread without mutex_ held.
void Session::run(const Responder& responder, const HandshakeFailed& onHandshakeFailure,
                  const RequestRejected& onRejected)
{
    // Looked at before the handshake consumes it: a client that speaks in
    // the clear does not start with a TLS handshake record.
    const int firstByte = peekFirstByte();
    error_code ec;
    stream_.handshake(asio::ssl::stream_base::server, ec);
    if (ec)
    {
        onHandshakeFailure(firstByte);
        cut();
        return;
    }
    const char* sni = SSL_get_servername(stream_.native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string serverName = sni != nullptr ? sni : "";
    // Outlives the single request, because a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;)
    {
        // A Beast parser handles one message only, so each turn needs a new one.
        http::request_parser<http::string_body> parser;
        // Lifts Beast's default body limit, which would turn a large upload into a parser error.
        parser.body_limit(boost::none);
        http::read(stream_, buffer, parser, ec);
        if (ec)
        {
            // A parser error other than a closed or truncated connection:
            // the peer sent something that is not an HTTP/1.1 request.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
            {
                const auto data = buffer.cdata();
                // At most 256 bytes of what is still in the buffer: 1000 bytes give 256, 40 give
                // 40.
                std::string start(static_cast<const char*>(data.data()),
                                  std::min<std::size_t>(data.size(), kRejectedStart));
                onRejected(ec.message(), std::move(start));
            }
            break; // peer closed, truncated, aborted or unreadable
        }
        const auto& req = parser.get();
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& f : req)
        {
            rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        }
        rec.body = req.body();
        rec.connection = id_;
        rec.serverName = serverName;
        const Reply reply = responder(std::move(rec));
        if (reply.hangUp)
        {
            break;
        }
        if (reply.stopReading)
        {
            // Before the reply, so the client cannot write again first.
            ::shutdown(fd_, SHUT_RD);
        }
        const bool keepOpen =
            reply.stream ? stream(reply, req.keep_alive()) : answer(reply, req.keep_alive());
        if (!keepOpen)
        {
            break;
        }
        if (reply.stopReading)
        {
            // Going back to the read would meet the end of input after SHUT_RD and cut the
            // connection, so the thread parks here instead.
            waitAborted();
            break;
        }
    }
    cut();
}

bool Session::answer(const Reply& reply, bool requestKeepAlive)
{
    http::response<http::string_body> res;
    setHead(res, reply);
    res.body() = reply.body;
    // A reply with its own Content-Length keeps it even if it does not match the body, so a test
    // can announce 100 bytes and send 5.
    if (!hasHeader(reply, "Content-Length"))
    {
        res.content_length(reply.body.size());
    }
    // Both sides must agree: a client that asked to close is obeyed even when closeAfter is false.
    const bool keepAlive = requestKeepAlive && !reply.closeAfter;
    res.keep_alive(keepAlive);
    error_code ec;
    http::write(stream_, res, ec);
    if (ec)
    {
        return false;
    }
    if (!keepAlive)
    {
        stream_.shutdown(ec); // close_notify; returns once the peer closes too
        return false;
    }
    return true;
}

// Sends the head, then carries out the stream's actions one by one. Returns true only if the
// connection can take another request, which needs chunked framing, a completed last chunk and
// keep-alive.
bool Session::stream(const Reply& reply, bool requestKeepAlive)
{
    const auto& s = reply.stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (aborted_)
        {
            return false;
        }
        activeStream_ = s;
    }
    const bool chunked = s->framing() == Stream::Framing::Chunked;
    http::response<http::empty_body> res;
    setHead(res, reply);
    if (chunked)
    {
        res.chunked(true);
        res.keep_alive(requestKeepAlive && !reply.closeAfter);
    }
    else
    {
        // Without chunks only the end of the connection marks the end of the body, so it cannot be
        // reused.
        res.keep_alive(false);
    }
    http::response_serializer<http::empty_body> sr(res);
    error_code ec;
    // Sends the head alone; the client sees status and headers before the first action is taken.
    http::write_header(stream_, sr, ec);
    s->markStarted();
    bool open = !ec;
    // If the head could not be sent, the loop is skipped and no action is fetched.
    bool over = !open;
    while (!over)
    {
        Stream::Action a = s->next();
        bool ok = true;
        switch (a.kind)
        {
            case Stream::ActionKind::Write:
                if (chunked)
                {
                    asio::write(stream_, http::make_chunk(asio::buffer(a.data)), ec);
                }
                else
                {
                    asio::write(stream_, asio::buffer(a.data), ec);
                }
                ok = !ec;
                over = !ok;
                open = ok;
                break;
            case Stream::ActionKind::End:
                if (chunked)
                {
                    asio::write(stream_, http::make_chunk_last(), ec);
                    ok = !ec;
                    // The last chunk ends the body by itself, so the connection may go on.
                    open = ok && res.keep_alive();
                }
                else
                {
                    stream_.shutdown(ec);
                    open = false;
                }
                over = true;
                break;
            case Stream::ActionKind::Drop:
                // No last chunk and no close_notify go out, so the client sees the body break off.
                cut();
                open = false;
                over = true;
                break;
            case Stream::ActionKind::Abort:
                return false;
        }
        // Reports the outcome of each action except Abort, which has already returned. ok is false
        // only when a write failed.
        s->done(ok);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    activeStream_.reset();
    // An abort() may arrive after the last action; the flag then keeps run() from reading again.
    return open && !aborted_;
}

} // namespace tg::fakebmc::detail
