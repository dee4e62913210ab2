#include "sim_connection.hpp"

#include "protection/messages.hpp"
#include "stream_body.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string>

namespace tg::sim
{

namespace
{

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ErrorCode = ClientConnection::ErrorCode;

// A trickled reply's bytes become due in this many steps over its span.
constexpr std::size_t kTrickleSteps = 8;

// The reply as the controller writes it: HTTP/1.1, its body with
// Content-Length; an event stream's header alone (its body runs until the
// connection ends).
std::string serialize(const Reply& reply, bool stream)
{
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    res.reason(reply.status == 200 ? "OK" : "Error");
    const bool headOnly = stream && reply.status == 200;
    if (headOnly)
    {
        res.set(http::field::content_type, "text/event-stream");
    }
    else
    {
        res.set(http::field::content_type, "application/json");
        res.body() = reply.body;
        res.prepare_payload();
    }
    http::response_serializer<http::string_body> sr(res);
    sr.split(headOnly);
    std::string out;
    out.reserve(128 + reply.body.size());
    boost::beast::error_code ec;
    while (!(headOnly ? sr.is_header_done() : sr.is_done()))
    {
        sr.next(ec,
                [&sr, &out](boost::beast::error_code&, const auto& buffers)
                {
                    for (const auto b : boost::beast::buffers_range_ref(buffers))
                    {
                        out.append(static_cast<const char*>(b.data()), b.size());
                    }
                    sr.consume(boost::beast::buffer_bytes(buffers));
                });
        if (ec)
        {
            break; // never for a string body
        }
    }
    return out;
}

} // namespace

std::string ReplyWriter::write(const Reply& reply, bool stream)
{
    const bool headOnly = stream && reply.status == 200;
    const auto key = std::make_tuple(reply.status, headOnly, headOnly ? 0 : reply.body.size());
    auto head = heads_.find(key);
    if (head == heads_.end())
    {
        if (heads_.size() >= kMaxHeads)
        {
            heads_.clear();
        }
        std::string bytes = serialize(reply, stream);
        // The body goes out as it is, after the head.
        bytes.resize(bytes.size() - (headOnly ? 0 : reply.body.size()));
        head = heads_.emplace(key, std::move(bytes)).first;
    }
    if (headOnly)
    {
        return head->second;
    }
    std::string bytes;
    bytes.reserve(head->second.size() + reply.body.size());
    bytes.append(head->second).append(reply.body);
    return bytes;
}

namespace
{

HttpRequest fromWire(http::request<http::string_body>&& msg)
{
    HttpRequest r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg)
    {
        r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    r.body = std::move(msg.body());
    r.hasBody = !r.body.empty();
    r.stream = r.target.rfind(kSubscriptionStart, 0) == 0;
    return r;
}

class SimConnection final : public ClientConnection
{
  public:
    SimConnection(World& world, Scheduler& scheduler, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<ReplyWriter> writer, TimePoint acceptedAt) :
        world_(world),
        scheduler_(scheduler), stop_(std::move(stop)), writer_(std::move(writer)),
        acceptedAt_(acceptedAt)
    {
    }
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;
    SimConnection(SimConnection&&) = delete;
    SimConnection& operator=(SimConnection&&) = delete;
    ~SimConnection() override
    {
        if (ex_ && ex_->stream)
        {
            ex_->stream->close();
        }
        else if (ex_ && !finished_)
        {
            // Dropped by the client before the reply ended: a body it did
            // not need (an error status, a POST's), closed once the status
            // line and headers were in.
            const bool headSeen = built_ && delivered_ >= headBytes_;
            world_.finish(*ex_, scheduler_.now(), headSeen, "connection closed by the client");
        }
    }

    void setDeadline(std::optional<TimePoint> deadline) override
    {
        deadline_ = deadline;
    }
    [[nodiscard]] bool expired() const override
    {
        return expired_;
    }
    [[nodiscard]] bool stopped() const override
    {
        return stopped_;
    }

    std::size_t writeSome(const char* data, std::size_t size, ErrorCode& ec) override
    {
        if (halted(ec))
        {
            return 0;
        }
        if (closedSeen())
        {
            ec = asio::error::broken_pipe;
            return 0;
        }
        pending_.append(data, size);
        if (!parser_)
        {
            parser_.emplace();
            parser_->eager(true);
        }
        for (;;)
        {
            ErrorCode parseEc;
            const std::size_t used = parser_->put(asio::buffer(pending_), parseEc);
            pending_.erase(0, used);
            if (parser_->is_done())
            {
                break;
            }
            if (parseEc == http::error::need_more || used == 0)
            {
                return size;
            }
            if (parseEc)
            {
                ec = parseEc;
                return 0;
            }
        }
        const HttpRequest request = fromWire(parser_->release());
        parser_.reset();
        reused_ = served_ > 0;
        ++served_;
        idempotent_ = request.method == "GET" || request.method == "HEAD";
        const TimePoint now = scheduler_.now();
        const TimePoint until = deadline_.value_or(kNever);
        ex_ = world_.begin(request, now, std::max(now, acceptedAt_), until, crossesNext_);
        crossesNext_ = false;
        bytes_.clear();
        built_ = false;
        delivered_ = 0;
        finished_ = false;
        return size;
    }

    std::size_t readSome(char* data, std::size_t size, ErrorCode& ec) override
    {
        for (;;)
        {
            if (halted(ec))
            {
                ended("the service is stopping");
                return 0;
            }
            const TimePoint now = scheduler_.now();
            if (!ex_ || finished_)
            {
                // Nothing asked: only the close or the deadline ends the wait.
                if (closedSeen())
                {
                    ec = asio::error::eof;
                    return 0;
                }
                if (waitUntil(closedAt_.value_or(kNever), ec))
                {
                    return 0;
                }
                continue;
            }
            if (!built_ && now >= ex_->replyAt && ex_->fate == Exchange::Fate::reply)
            {
                bytes_ = writer_->write(world_.answer(*ex_, now), ex_->stream != nullptr);
                headBytes_ = bytes_.find("\r\n\r\n") + 4;
                built_ = true;
            }
            if (built_)
            {
                if (const std::size_t n = deliver(data, size, now); n > 0)
                {
                    return n;
                }
                if (headDone() && ex_->stream)
                {
                    return readStream(data, size, ec);
                }
            }
            if (ex_->cut == Exchange::Cut::reset && now >= ex_->endAt && everythingDue(now))
            {
                ec = asio::error::connection_reset;
                ended(delivered_ > 0 ? "connection reset during the reply"
                                     : "connection reset before the reply");
                return 0;
            }
            if (waitUntil(nextAt(), ec))
            {
                ended("no reply by the deadline");
                return 0;
            }
        }
    }

    [[nodiscard]] bool quietAndOpen() override
    {
        return !closedSeen();
    }

    void cut() override
    {
        cut_ = true;
        if (ex_ && ex_->stream)
        {
            ex_->stream->close();
        }
        if (waiting_ != nullptr)
        {
            waiting_->give();
        }
    }

  private:
    // True, with ec set, once the client or the run stopped or the
    // connection was cut.
    bool halted(ErrorCode& ec)
    {
        if (stop_->load() || world_.released())
        {
            stopped_ = true;
        }
        if (stopped_ || cut_)
        {
            ec = asio::error::operation_aborted;
            return true;
        }
        return false;
    }

    [[nodiscard]] bool closedSeen() const
    {
        return closedAt_ && scheduler_.now() >= *closedAt_;
    }

    // How many of the reply's bytes are sent at all.
    [[nodiscard]] std::size_t sendable() const
    {
        if (ex_->cut == Exchange::Cut::none || bytes_.size() < 2)
        {
            return bytes_.size();
        }
        const auto n = static_cast<std::size_t>(static_cast<double>(bytes_.size()) * ex_->cutAfter);
        return std::clamp<std::size_t>(n, ex_->cutAfter > 0 ? 1 : 0, bytes_.size() - 1);
    }

    // When byte i of the reply is due: the trickle spreads them over its
    // span in kTrickleSteps even steps, the first at the reply's time, the
    // last at the end of the span (each still read one byte per read).
    [[nodiscard]] TimePoint dueAt(std::size_t i) const
    {
        if (ex_->byteGap == Duration::zero() || bytes_.size() < 2)
        {
            return ex_->replyAt;
        }
        const std::size_t last = bytes_.size() - 1;
        const std::size_t step = (i * kTrickleSteps + last - 1) / last;
        const TimePoint at = ex_->replyAt + ex_->byteGap * static_cast<Duration::rep>(step) /
                                                static_cast<Duration::rep>(kTrickleSteps);
        return ex_->cut == Exchange::Cut::reset ? std::min(at, ex_->endAt) : at;
    }

    [[nodiscard]] bool headDone() const
    {
        return built_ && delivered_ == bytes_.size();
    }

    [[nodiscard]] bool everythingDue(TimePoint now) const
    {
        return !built_ || delivered_ >= sendable() || dueAt(delivered_) > now;
    }

    std::size_t deliver(char* data, std::size_t size, TimePoint now)
    {
        const std::size_t limit = sendable();
        std::size_t n = 0;
        if (delivered_ < limit && size > 0 && dueAt(delivered_) <= now)
        {
            // A trickle gives one byte per read; otherwise every byte is due
            // with the first.
            n = ex_->byteGap > Duration::zero() ? 1 : std::min(limit - delivered_, size);
            bytes_.copy(data, n, delivered_);
        }
        delivered_ += n;
        if (n > 0 && delivered_ == bytes_.size() && !ex_->stream)
        {
            finished_ = true;
            world_.finish(*ex_, now, true, "");
            if (const IdleFate fate = world_.idleFate(now); fate.closedAt)
            {
                closedAt_ = fate.closedAt;
            }
            else
            {
                crossesNext_ = fate.crossesNext;
            }
        }
        return n;
    }

    // The next moment the reader has something to look at.
    [[nodiscard]] TimePoint nextAt() const
    {
        TimePoint next = kNever;
        if (ex_->fate == Exchange::Fate::reply && !built_)
        {
            next = ex_->replyAt;
        }
        else if (built_ && delivered_ < sendable())
        {
            next = dueAt(delivered_);
        }
        if (ex_->cut == Exchange::Cut::reset)
        {
            next = std::min(next, ex_->endAt);
        }
        return next;
    }

    // Parks until at, the deadline or a wake; true, with ec set, when the
    // deadline has passed or the connection halted.
    bool waitUntil(TimePoint at, ErrorCode& ec)
    {
        const TimePoint deadline = deadline_.value_or(kNever);
        if (scheduler_.now() >= deadline)
        {
            expired_ = true;
            ec = asio::error::timed_out;
            return true;
        }
        Signal woken;
        waiting_ = &woken;
        scheduler_.park(&woken, std::min(at, deadline));
        waiting_ = nullptr;
        // The run's end (every park returns at once from then on) or the
        // stop goes before the deadline.
        if (halted(ec))
        {
            return true;
        }
        if (scheduler_.now() >= deadline && (at > deadline || !woken.given()))
        {
            expired_ = true;
            ec = asio::error::timed_out;
            return true;
        }
        return false;
    }

    std::size_t readStream(char* data, std::size_t size, ErrorCode& ec)
    {
        auto [n, err] = ex_->stream->read(data, size);
        if (n > 0)
        {
            return n;
        }
        if (err == endOfStream())
        {
            ec = asio::error::eof;
        }
        else if (world_.released() || stop_->load())
        {
            stopped_ = true;
            ec = asio::error::operation_aborted;
        }
        else
        {
            ec = cut_ ? asio::error::operation_aborted : asio::error::connection_reset;
        }
        return 0;
    }

    // The exchange in hand ended without its whole reply. A read that
    // failed on a reused connection before any byte came is sent again by
    // the client on a fresh one: for the oracle the two are one exchange.
    void ended(const char* why)
    {
        if (ex_ && !finished_ && !ex_->stream)
        {
            finished_ = true;
            const bool sentAgain =
                reused_ && idempotent_ && delivered_ == 0 && !expired_ && !stopped_ && !cut_;
            world_.finish(*ex_, scheduler_.now(), false, why, sentAgain);
        }
    }

    World& world_;
    Scheduler& scheduler_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<ReplyWriter> writer_;
    const TimePoint acceptedAt_;
    std::optional<TimePoint> deadline_;
    bool expired_ = false;
    bool stopped_ = false;
    std::atomic<bool> cut_{false};
    Signal* waiting_ = nullptr;

    std::string pending_; // request bytes not parsed yet
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Exchange> ex_;
    std::string bytes_;         // the reply as sent
    std::size_t headBytes_ = 0; // its status line and headers
    bool built_ = false;
    std::size_t delivered_ = 0;
    bool finished_ = false;
    std::optional<TimePoint> closedAt_;
    bool crossesNext_ = false;
    int served_ = 0; // requests taken on this connection
    bool reused_ = false;
    bool idempotent_ = false;
};

} // namespace

Result<std::unique_ptr<ClientConnection>> SimDialer::dial(TimePoint until, Duration)
{
    // Connecting to a Unix socket does not wait for the accept: a
    // controller that accepts late leaves the request unread meanwhile.
    const TimePoint now = scheduler_.now();
    const Duration late = world_.acceptDelay(now);
    auto c = std::make_unique<SimConnection>(world_, scheduler_, stopped_, writer_, now + late);
    c->setDeadline(until);
    return {std::move(c), Error()};
}

void SimDialer::stop()
{
    stopped_->store(true);
}

Result<HttpResponse> TurnTakingClient::send(const HttpRequest& request)
{
    // Take the turn before touching the pool or the world: a thread that
    // has just started runs beside the others until its first park.
    scheduler_.park(nullptr, scheduler_.now());
    return client_.send(request);
}

} // namespace tg::sim
