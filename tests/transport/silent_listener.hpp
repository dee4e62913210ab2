#pragma once
// A Unix socket that listens and never accepts: a client connects (the
// kernel queues it) and then hears nothing, as from a controller that hangs
// before its TLS handshake. fillBacklog() queues connections of its own
// until the kernel refuses more, so that a client's connect cannot complete.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace tg::testing
{

class SilentListener
{
  public:
    explicit SilentListener(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address();
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 0) != 0)
        {
            error_ = std::strerror(errno);
        }
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    SilentListener(SilentListener&&) = delete;
    SilentListener& operator=(SilentListener&&) = delete;
    ~SilentListener()
    {
        for (int fd : queued_)
        {
            ::close(fd);
        }
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }

    // Empty when listening.
    [[nodiscard]] const std::string& error() const
    {
        return error_;
    }

    // True once a further connect would have to wait.
    bool fillBacklog()
    {
        const sockaddr_un addr = address();
        for (int i = 0; i < 64; ++i)
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
            {
                return false;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            {
                const bool full = errno == EAGAIN;
                ::close(fd);
                return full;
            }
            queued_.push_back(fd);
        }
        return false;
    }

  private:
    [[nodiscard]] sockaddr_un address() const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        return addr;
    }

    std::string path_;
    int fd_ = -1;
    std::string error_;
    std::vector<int> queued_;
};

} // namespace tg::testing
