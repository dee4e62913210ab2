// One-line commands over a Unix stream socket.
#include "control.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tg::bmcsim
{
namespace
{

constexpr std::size_t kMaxLine = 4096;
constexpr int kClientWaitMs = 2000;

Error sysError(const std::string& what)
{
    return makeError(what + ": " + std::strerror(errno));
}

Result<sockaddr_un> address(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the closing NUL too: with Linux's 108 bytes the longest path is 107.
    if (path.size() >= sizeof(addr.sun_path))
    {
        return {addr, makeError("socket path too long: " + path)};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return {addr, Error()};
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        // send() may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns
        // a peer that has gone into a false return in place of a SIGPIPE.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

ControlServer::ControlServer(Passkey, std::string path, Handler handler, int listenFd, int wakeFd) :
    path_(std::move(path)), handler_(std::move(handler)), listenFd_(listenFd), wakeFd_(wakeFd)
{
    thread_ = std::thread([this] { run(); });
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(std::string path, Handler handler)
{
    auto [addr, err] = address(path);
    if (err)
    {
        return {nullptr, err};
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return {nullptr, sysError("socket")};
    }
    // bind() fails if the path exists, which is why the old file is unlinked first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 8) != 0)
    {
        // The message is built before close(), which may change errno.
        Error e = sysError("listen on " + path);
        ::close(fd);
        return {nullptr, e};
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0)
    {
        Error e = sysError("eventfd");
        ::close(fd);
        return {nullptr, e};
    }
    return {
        std::make_unique<ControlServer>(Passkey{}, std::move(path), std::move(handler), fd, wake),
        Error()};
}

ControlServer::~ControlServer()
{
    const std::uint64_t one = 1;
    // The eventfd is not read anywhere, so it stays readable: a thread busy in serve() still finds
    // it at its next poll. The join comes before the closes, so run() does not poll a closed
    // descriptor.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
    if (thread_.joinable())
    {
        thread_.join();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
    ::unlink(path_.c_str());
}

void ControlServer::run()
{
    for (;;)
    {
        std::array<pollfd, 2> fds{{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return;
        }
        // Checked before the listening socket, so waiting clients cannot delay the stop.
        if ((fds[1].revents & POLLIN) != 0)
        {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0)
        {
            const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
            {
                serve(conn);
                ::close(conn);
            }
        }
    }
}

void ControlServer::serve(int fd)
{
    std::string line;
    std::array<char, 512> buf{};
    // Reading ends at a line feed, at kMaxLine, when the client closes or after 2 seconds of
    // silence, so a silent client does not block the next one for good. What has arrived by then
    // goes to the handler, even an empty or unfinished line. The limit is tested between reads of
    // up to 512 bytes, so the text can reach 4095 + 512 = 4607.
    while (line.find('\n') == std::string::npos && line.size() < kMaxLine)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kClientWaitMs) <= 0)
        {
            break;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
        {
            break;
        }
        line.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (auto nl = line.find('\n'); nl != std::string::npos)
    {
        // Text after the first line feed is dropped.
        line.resize(nl);
    }
    writeAll(fd, handler_(line));
}

Result<std::string> sendControl(const std::string& path, const std::string& line)
{
    auto [addr, err] = address(path);
    if (err)
    {
        return {{}, err};
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return {{}, sysError("socket")};
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        Error e = sysError("connect to " + path);
        ::close(fd);
        return {{}, e};
    }
    std::string reply;
    // The server runs only the first line, so line must hold no line feed of its own. If the send
    // fails the reply stays empty with no error; "bmc-sim ctl" counts a reply not starting with
    // "ok" as a failure.
    if (writeAll(fd, line + "\n"))
    {
        std::array<char, 512> buf{};
        for (;;)
        {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            // The reply has no length or end mark; the server closing the connection ends it.
            if (n <= 0)
            {
                break;
            }
            reply.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return {std::move(reply), Error()};
}

} // namespace tg::bmcsim
