#pragma once
// The lock that makes one instance the owner of an endpoint socket.
//
// An exclusive flock(2) on "<socket path>.lock", a file beside the socket
// (created 0600 when missing, never removed: removing a lock file would let
// two instances lock two different files). The instance that holds it is
// the only one that may remove a socket file at that path, a leftover of an
// earlier run included; it holds it for the rest of its life (the
// descriptor is closed on exec, and the kernel releases the lock however
// the process ends). A second instance fails at once with "another
// instance holds <socket path>".

#include "common/error.hpp"

#include <string>

namespace tg
{

class InstanceLock
{
  public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    InstanceLock(InstanceLock&&) = delete;
    InstanceLock& operator=(InstanceLock&&) = delete;

    // Takes the lock for socketPath without waiting; the empty Error when
    // it is held now (also when it was already held by this object), else
    // "another instance holds <socketPath>" or "lock <path>: <reason>".
    Error acquire(const std::string& socketPath);
    [[nodiscard]] bool held() const
    {
        return fd_ >= 0;
    }
    // The last acquire failed because another process holds the lock.
    [[nodiscard]] bool busy() const
    {
        return busy_;
    }

  private:
    int fd_ = -1;
    bool busy_ = false;
};

} // namespace tg
