#pragma once
// The controller's socket as the real HTTP client sees it, in virtual time.
//
// The service's management client (its Beast parser, idle pool, exchange
// deadline and the rule on sending a request again) runs over these
// connections through the client's connection seam. A request written
// whole is parsed (Beast) and handed to the world; the world's answer is
// serialized as HTTP/1.1 bytes (Beast) and delivered with the faults the
// world drew for it: late, never, reset before or after the reply began,
// stalled mid-reply, one byte per read, the connection closed while idle in
// the pool (seen, or crossing the next request) and accepted late. Every
// wait parks on the scheduler until bytes are due, the deadline or the stop.
//
// TLS stays out: a handshake draws on the system's random source and would
// not replay. The TLS layer and the deadline socket under it are covered by
// the transport and end-to-end tests over real sockets.

#include "httpclient/client_connection.hpp"
#include "scheduler.hpp"
#include "world.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace tg::sim
{

// The controller's reply bytes, as Beast writes them. A reply's head
// depends on its status and its body's length alone: each head written is
// kept for the next reply like it.
class ReplyWriter
{
  public:
    std::string write(const Reply& reply, bool stream);

  private:
    // Replies come in few shapes; a bound all the same.
    static constexpr std::size_t kMaxHeads = 256;
    std::map<std::tuple<int, bool, std::size_t>, std::string> heads_;
};

class SimDialer final : public ConnectionDialer
{
  public:
    SimDialer(World& world, Scheduler& scheduler) : world_(world), scheduler_(scheduler) {}

    Result<std::unique_ptr<ClientConnection>> dial(TimePoint until, Duration deadline) override;
    void stop() override;

  private:
    World& world_;
    Scheduler& scheduler_;
    // Read by every connection before and after each wait: a wait parked
    // when the stop comes sees it at its next wake. The run never stops
    // the client while it runs; its release ends every wait at once.
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ReplyWriter> writer_ = std::make_shared<ReplyWriter>();
};

// The service's client as the protection's threads call it: each exchange
// first takes the scheduler's turn.
class TurnTakingClient final : public HttpClient
{
  public:
    TurnTakingClient(HttpClient& client, Scheduler& scheduler) :
        client_(client), scheduler_(scheduler)
    {
    }

    Result<HttpResponse> send(const HttpRequest& request) override;
    void closeIdleConnections() override
    {
        client_.closeIdleConnections();
    }
    void shutdown() override
    {
        client_.shutdown();
    }

  private:
    HttpClient& client_;
    Scheduler& scheduler_;
};

} // namespace tg::sim
