/*
 * Measures an HTTP endpoint from the client side over Unix stream sockets. The load run keeps its
 * connections in one vector and lets epoll hand back the index of whichever has bytes; these
 * gather in that connection's buffer until the parser finds a whole reply. A whole reply is what
 * triggers the next send, so the latency samples and the request count come from the same step.
 * The single-request path uses the same connect, send and parse helpers in a plain blocking loop.
 */
#include "endpoint_load.hpp"

#include "common/text.hpp"
#include "stats.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tg::bench
{
namespace
{

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. It can be moved but not copied, so each descriptor is
// closed once.
class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_)
    {
        o.fd_ = -1;
    }
    // Swapping hands the old descriptor to the source object, whose destructor closes it; for a
    // temporary that is at the end of the assignment.
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

Fd connectUnix(const std::string& path)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL: with Linux's 108-byte sun_path, 107
    // characters is the longest accepted. The early return closes the socket through Fd.
    if (fd.get() < 0 || path.size() >= sizeof addr.sun_path)
    {
        return Fd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        return Fd();
    }
    return fd;
}

// Returns true only when all of data was handed to the kernel, since one send may take just a
// part. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
// the process.
bool sendAll(int fd, const std::string& data)
{
    std::size_t off = 0;
    while (off < data.size())
    {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// A complete reply at the start of buf: its length and status, or length 0
// while more bytes are needed. Replies carry Content-Length.
struct Parsed
{
    std::size_t length = 0;
    int status = 0;
    bool bad = false;
};

// Parses from the start of buf on each call and keeps no state between calls. The status is filled
// in once the head is complete, so callers must test length before trusting that the reply has
// fully arrived.
Parsed parseReply(const std::string& buf)
{
    Parsed p;
    const auto headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos)
    {
        return p;
    }
    if (buf.size() < 12 || buf.compare(0, 5, "HTTP/") != 0)
    {
        p.bad = true;
        return p;
    }
    // "HTTP/1.1 " is nine characters, so the code starts at offset 9; for "HTTP/1.1 200 OK" atoi
    // stops at the space and gives 200.
    p.status = std::atoi(buf.c_str() + 9);
    std::size_t bodyLength = 0;
    std::size_t pos = buf.find("\r\n") + 2;
    // The search for the line end cannot fail here, because the blank line at headEnd begins with
    // a CRLF itself. After the last header pos is headEnd + 2, which ends the loop.
    while (pos < headEnd)
    {
        const auto eol = buf.find("\r\n", pos);
        static constexpr const char kName[] = "content-length:";
        // sizeof counts the NUL, so the name compared is 15 characters long. The length test makes
        // sure the line has something after the colon.
        if (eol - pos > sizeof kName - 1 &&
            tg::equalsIgnoringCase(std::string_view(buf).substr(pos, sizeof kName - 1), kName))
        {
            bodyLength = std::strtoull(buf.c_str() + pos + sizeof kName - 1, nullptr, 10);
        }
        pos = eol + 2;
    }
    // With headEnd at 60 and a body of 20, the reply is complete at 84 bytes. Without a length
    // header the body counts as empty.
    if (buf.size() >= headEnd + 4 + bodyLength)
    {
        p.length = headEnd + 4 + bodyLength;
    }
    return p;
}

std::string requestFor(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// State of one connection: buf holds received bytes not yet used up by a whole reply, and sentAt
// is the start of the request now in flight.
struct Conn
{
    Fd fd;
    std::string buf;
    Clock::time_point sentAt;
    bool live = false;
};

} // namespace

LoadResult runLoad(const std::string& socketPath, const std::string& target, int connections,
                   std::chrono::milliseconds duration)
{
    LoadResult result;
    const std::string request = requestFor(target);
    Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    std::vector<Conn> conns(static_cast<std::size_t>(connections));
    std::vector<double> micros;
    // Room for 1,048,576 samples up front, so that growing the vector does not disturb the timing
    // before then.
    micros.reserve(1 << 20);

    const auto start = Clock::now();
    const auto until = start + duration;
    std::size_t live = 0;
    for (std::size_t i = 0; i < conns.size(); ++i)
    {
        auto& c = conns[i];
        c.fd = connectUnix(socketPath);
        if (c.fd.get() < 0)
        {
            ++result.failures;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &ev);
        c.sentAt = Clock::now();
        c.live = sendAll(c.fd.get(), request);
        if (c.live)
        {
            ++live;
        }
    }

    std::array<epoll_event, 128> events{};
    std::array<char, 16384> chunk{};
    while (live > 0)
    {
        const auto now = Clock::now();
        if (now >= until)
        {
            break;
        }
        // The cast drops fractions, so 0.4 ms left would become a timeout of 0 and a busy loop;
        // adding 1 makes it wait 1 ms.
        const int timeoutMs =
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
            1;
        const int n =
            ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int k = 0; k < n; ++k)
        {
            auto& c = conns[events[static_cast<std::size_t>(k)].data.u64];
            if (!c.live)
            {
                continue;
            }
            // One read per event is enough: epoll is level-triggered by default and reports the
            // socket again while bytes remain.
            const ssize_t got = ::recv(c.fd.get(), chunk.data(), chunk.size(), 0);
            if (got <= 0)
            {
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                {
                    continue;
                }
                c.live = false;
                --live;
                ++result.failures;
                continue;
            }
            c.buf.append(chunk.data(), static_cast<std::size_t>(got));
            const Parsed p = parseReply(c.buf);
            if (p.bad)
            {
                c.live = false;
                --live;
                ++result.failures;
                continue;
            }
            if (p.length == 0)
            {
                continue;
            }
            const auto done = Clock::now();
            c.buf.erase(0, p.length);
            // A reply finished after the window counts neither way, and no new request follows it,
            // so the connection falls quiet.
            if (done < until)
            {
                if (p.status == 200)
                {
                    ++result.requests;
                    micros.push_back(
                        std::chrono::duration<double, std::micro>(done - c.sentAt).count());
                }
                else
                {
                    ++result.failures;
                }
                // Taken before the send, so the latency includes handing the request to the
                // kernel.
                c.sentAt = Clock::now();
                if (!sendAll(c.fd.get(), request))
                {
                    c.live = false;
                    --live;
                    ++result.failures;
                }
            }
        }
    }
    // Capped at the window's end, yet shorter when the last live connection was lost early, so the
    // rate is based on the time really used.
    result.seconds = std::chrono::duration<double>(std::min(Clock::now(), until) - start).count();
    result.perSecond =
        result.seconds > 0 ? static_cast<double>(result.requests) / result.seconds : 0;
    const Summary s = summarize(std::move(micros));
    result.p50Micros = s.median;
    result.p99Micros = s.p99;
    return result;
}

// The recv blocks without a time limit, so a server that accepts but stays silent holds the caller
// here.
int getOnce(const std::string& socketPath, const std::string& target)
{
    Fd fd = connectUnix(socketPath);
    if (fd.get() < 0 || !sendAll(fd.get(), requestFor(target)))
    {
        return 0;
    }
    std::string buf;
    std::array<char, 4096> chunk{};
    for (;;)
    {
        const ssize_t got = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            return 0;
        }
        buf.append(chunk.data(), static_cast<std::size_t>(got));
        const Parsed p = parseReply(buf);
        if (p.bad)
        {
            return 0;
        }
        if (p.length > 0)
        {
            return p.status;
        }
    }
}

} // namespace tg::bench
