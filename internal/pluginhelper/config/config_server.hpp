#pragma once
// The endpoint's HTTP/1.1 server on a Unix stream socket.
//
// listen() first takes the instance lock beside the socket (InstanceLock:
// "another instance holds PATH" when another process has it; the server
// holds it for its life), then binds and listens at the socket path (the
// directory must exist) and sets the socket's mode to 0660 (a failure there
// is printed and ignored). A socket file already at the path on which
// nobody accepts connections (connecting is refused) is an earlier run's
// leftover: with the lock held it is removed, with one line, and listening
// goes on. A socket that some process
// serves, or a file of any other kind, is an error and is never removed. serve()
// then accepts connections and answers them through the router: each
// connection is a coroutine, requests on one connection are answered one
// after another, and connections stay open between requests. A reply to
// HEAD carries no body bytes, whatever its status, and the Content-Length
// the body would have had. A fixed number of threads (kServerThreads, the
// caller's included) runs every connection. serve() returns the empty Error
// after stop(), or the accept error that ended serving; every thread it
// started has joined by then.
//
// What one local client may take is bounded (the limits below), so that no
// client can end the service or take the descriptors and memory that the
// protection's exchanges with the controller need:
//  - a request header block over kHeaderLimit is answered 431, a body over
//    kBodyLimit 413 with a one-line text, and the connection is closed
//    without reading the rest;
//  - beyond kMaxConnections connections at once, a new connection is
//    accepted and closed at once (one line printed per run of refusals);
//  - at most kBodiesAtOnce request bodies are read at once; others wait;
//  - a connection idle for the idle time between requests, or as long
//    inside one request's header, its body or its reply, is closed.

#include "common/error.hpp"
#include "pluginhelper/config/router.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tg
{

inline constexpr std::size_t kServerThreads = 2;

// The endpoint's limits.
// A request's header block: the requests this endpoint serves carry well
// under 1 KiB of header, and Beast throws on a single field over 64 KiB,
// which this keeps out of reach.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// A request's body: a settings post is under 10 KiB.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
// Connections served at once: a web server in front and an operator's tool
// need a few; the bound keeps the endpoint's descriptors (and its per
// connection memory) well below the process's usual limit of 1024.
inline constexpr std::size_t kMaxConnections = 64;
// Request bodies read at once: 64 connections with a full body each would
// hold 64 MiB, twice the service's whole memory budget; four keep the
// endpoint's share at 4 MiB. A request whose body finds no place waits for
// one (within the idle time).
inline constexpr std::size_t kBodiesAtOnce = 4;
// A connection idle this long is closed, so that forgotten or stalled
// clients give their place back.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);

struct ServerOptions
{
    // kIdleTimeout in the service; tests shorten it.
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
};

class ConfigServer
{
  public:
    explicit ConfigServer(Router router, ServerOptions options = {});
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
