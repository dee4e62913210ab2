// One plain HTTP/1.1 exchange on a Unix socket, bounded by socket time-outs.
#include "plugin_probe.hpp"

#include "pluginhelper/config/messages.hpp"

#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tg::bmcsim
{

namespace
{

// Sends one GET for the plug-in's status over a Unix socket and pulls a text out of the JSON
// answer. probePluginStatus() builds the request and checks the reply, while askEndpoint() does
// the socket work and hands back the raw bytes. Failures at either level come out as an empty
// string, so a caller cannot tell a refused connection from a malformed reply.
constexpr std::size_t kMaxReply = 64 * 1024;
constexpr timeval kProbeTimeout{1, 0};

// Closes the descriptor when it goes out of scope.
class Fd
{
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    // A second owner would close the same descriptor number again, perhaps after it had been
    // reused.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&&) = delete;
    Fd& operator=(Fd&&) = delete;
    [[nodiscard]] int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

std::string askEndpoint(const std::string& socketPath, const std::string& request)
{
    sockaddr_un addr{};
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // terminating zero.
    if (socketPath.size() >= sizeof(addr.sun_path))
    {
        return {};
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The tests run left to right, so the time-outs are in place before connecting and sending.
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and a partial send counts
    // as failure.
    if (fd.get() < 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kProbeTimeout, sizeof(kProbeTimeout)) !=
            0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kProbeTimeout, sizeof(kProbeTimeout)) !=
            0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
    {
        return {};
    }
    std::string reply;
    std::array<char, 4096> buffer{};
    while (reply.size() < kMaxReply)
    {
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        // Zero is the peer closing, which the request asks for; an error or time-out also ends the
        // loop, keeping what has arrived.
        if (n <= 0)
        {
            break;
        }
        reply.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return reply;
}

} // namespace

std::string probePluginStatus(const std::string& socketPath)
{
    const std::string route = std::string(kEndpointPrefix) + kPluginId + kStatusRoute;
    const std::string reply = askEndpoint(
        socketPath, "GET " + route + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const auto bodyAt = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || bodyAt == std::string::npos)
    {
        return {};
    }
    boost::system::error_code ec;
    // With an error code the parser does not throw; a failed parse leaves a null value, so the
    // lookups below yield null pointers.
    const boost::json::value body = boost::json::parse(reply.substr(bodyAt + 4), ec);
    const auto* object = body.if_object();
    const auto* status = object != nullptr ? object->if_contains("PluginStatus") : nullptr;
    if (ec || status == nullptr || !status->is_string())
    {
        return {};
    }
    return std::string(status->get_string());
}

} // namespace tg::bmcsim
