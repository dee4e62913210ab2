#pragma once
// The endpoint's HTTP/1.1 server on a Unix stream socket.
//
// listen() binds and listens at the socket path (the directory must exist)
// and sets the socket's mode to 0660 (a failure there is printed and
// ignored). A socket file already at the path on which nobody accepts
// connections (connecting is refused) is an earlier run's leftover: it is
// removed, with one line, and listening goes on. A socket that some process
// serves, or a file of any other kind, is an error and is never removed. serve()
// then accepts connections and answers them through the router: each
// connection is a coroutine, requests on one connection are answered one
// after another, connections stay open between requests, and there are no
// time limits and no body size limit (headers up to 1 MiB). A reply to HEAD
// carries no body bytes, whatever its status, and the Content-Length the
// body would have had. A fixed number
// of threads (kServerThreads, the caller's included) runs every connection.
// serve() returns the empty Error after stop(), or the accept error that
// ended serving; every thread it started has joined by then.

#include "common/error.hpp"
#include "pluginhelper/config/router.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace tg
{

inline constexpr std::size_t kServerThreads = 2;
inline constexpr std::size_t kHeaderLimit = 1024 * 1024;

class ConfigServer
{
  public:
    explicit ConfigServer(Router router);
    ~ConfigServer();
    ConfigServer(const ConfigServer&) = delete;
    ConfigServer& operator=(const ConfigServer&) = delete;
    ConfigServer(ConfigServer&&) = delete;
    ConfigServer& operator=(ConfigServer&&) = delete;

    Error listen(const std::string& socketPath);
    Error serve();
    // Thread-safe; makes serve() return.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tg
