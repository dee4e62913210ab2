/*
 * Takes a non-blocking exclusive flock on a file beside the socket and keeps the descriptor open
 * in the object, whose destructor closes it and so gives up the lock.
 */
#include "pluginhelper/config/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tg
{

InstanceLock::~InstanceLock()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

Error InstanceLock::acquire(const std::string& socketPath)
{
    if (fd_ >= 0)
    {
        return {};
    }
    const std::string path = socketPath + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        return makeError("lock " + path + ": " + std::strerror(errno));
    }
    int rc = 0;
    do
    {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        // Saved before close, which may overwrite errno. EWOULDBLOCK alone means the lock is held
        // elsewhere; any other error leaves busy_ false.
        const int err = errno;
        ::close(fd);
        busy_ = err == EWOULDBLOCK;
        if (busy_)
        {
            return makeError("another instance holds " + socketPath);
        }
        return makeError("lock " + path + ": " + std::strerror(err));
    }
    fd_ = fd;
    return {};
}

} // namespace tg
