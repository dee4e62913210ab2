/*
 * Connects the socket and does the waiting for the header's read_some() and write_some(). Those
 * call checkStopped() before each attempt and waitReady() when the attempt would block, then try
 * again. Once true, expired_ and stopped_ are not reset. Set the deadline before connect():
 * without one, a full backlog is retried until the owner stops.
 */
#include "httpclient/deadline_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tg
{
namespace asio = boost::asio;

static_assert(POLLIN == 0x001 && POLLOUT == 0x004);

namespace
{

// A listener's full backlog is tried again this often while the deadline lasts.
constexpr Duration kConnectRetry = std::chrono::milliseconds(10);

boost::system::error_code errnoCode(int e)
{
    return {e, boost::system::system_category()};
}

} // namespace

DeadlineSocket::DeadlineSocket(const Setup& setup) :
    socket_(setup.io), clock_(setup.clock), stopFd_(setup.stopFd)
{
}

DeadlineSocket::ErrorCode DeadlineSocket::connect(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, which leaves room for the closing zero
    // byte that the zeroed addr supplies.
    if (path.size() >= sizeof addr.sun_path)
    {
        return errnoCode(ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        return errnoCode(errno);
    }
    ErrorCode ec;
    // From a successful assign() on, socket_ owns fd and closes it; on failure it is still ours to
    // close.
    socket_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec)
    {
        ::close(fd);
        return ec;
    }
    socket_.non_blocking(true, ec);
    while (!ec)
    {
        if (checkStopped(ec))
        {
            break;
        }
        // A Unix socket connects at once or not at all; EAGAIN means the
        // listener's backlog is full (it is not accepting).
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        {
            break;
        }
        const int e = errno;
        if (e == EINTR)
        {
            continue;
        }
        if (e != EAGAIN)
        {
            ec = errnoCode(e);
            break;
        }
        // With events 0 the unconnected socket is not polled. An empty result means try again; a
        // passed deadline or a stop sets ec and ends the loop.
        ec = waitReady(0, kConnectRetry);
    }
    return ec;
}

bool DeadlineSocket::checkStopped(ErrorCode& ec)
{
    if (!stopped_)
    {
        pollfd p{stopFd_, POLLIN, 0};
        stopped_ = ::poll(&p, 1, 0) > 0;
    }
    if (stopped_)
    {
        ec = asio::error::operation_aborted;
    }
    return stopped_;
}

DeadlineSocket::ErrorCode DeadlineSocket::waitReady(short events, std::optional<Duration> interval)
{
    for (;;)
    {
        Duration wait = interval.value_or(kDeadlineRecheck);
        if (deadline_)
        {
            const TimePoint now = clock_.now();
            if (now >= *deadline_)
            {
                expired_ = true;
                return asio::error::timed_out;
            }
            wait = std::min(wait, *deadline_ - now);
        }
        // Rounded up, since 0.4 ms cut to 0 would make poll return at once and spin until the
        // deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        const bool bounded = deadline_.has_value() || interval.has_value();
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd(), events, 0}};
        const int r = ::poll(fds, events != 0 ? 2 : 1, bounded ? static_cast<int>(ms) : -1);
        if (r < 0 && errno != EINTR)
        {
            return errnoCode(errno);
        }
        // Tested before the socket's own events, so a stop wins when both are ready.
        if ((fds[0].revents & POLLIN) != 0)
        {
            stopped_ = true;
            return asio::error::operation_aborted;
        }
        if (r > 0 && events != 0)
        {
            return {};
        }
        // One poll is enough for a caller with an interval, even one cut short by a signal,
        // because that caller loops itself. Without an interval the loop goes round and works out
        // the remaining time afresh.
        if (interval)
        {
            return {};
        }
    }
}

} // namespace tg
