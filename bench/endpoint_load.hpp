#pragma once
// A load generator for the configuration and status endpoint over its Unix
// socket: plain HTTP/1.1 GETs with keep-alive, one request outstanding per
// connection, each connection sending its next request as soon as the reply
// is complete. One thread drives every connection through epoll, so that the
// generator takes as little of the machine as it can.
//
// getOnce() is a single request on a fresh connection (to tell when the
// endpoint starts answering).

#include <chrono>
#include <cstdint>
#include <string>

namespace tg::bench
{

struct LoadResult
{
    std::uint64_t requests = 0; // complete replies with status 200 inside the window
    std::uint64_t failures = 0; // other statuses, broken or refused connections
    double seconds = 0;
    double perSecond = 0;
    double p50Micros = 0;
    double p99Micros = 0;
};

LoadResult runLoad(const std::string& socketPath, const std::string& target, int connections,
                   std::chrono::milliseconds duration);

// The status code of one GET, or 0 when no reply came.
int getOnce(const std::string& socketPath, const std::string& target);

} // namespace tg::bench
