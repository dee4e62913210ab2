#pragma once
// The controller's socket as the protection's code above TLS sees it: an
// HttpClient whose exchanges the world answers, each taking its time on the
// scheduler. A reply later than the exchange deadline fails the way the
// real client's does when the deadline passes ("read response: no reply
// within 10 s"); the real deadline socket and TLS are covered by the
// transport and end-to-end tests.
//
// The token call over the bus is modelled the same way (SimTokenCall).

#include "httpclient/http_client.hpp"
#include "scheduler.hpp"
#include "world.hpp"

#include <optional>

namespace tg::sim
{

class SimClient final : public HttpClient
{
  public:
    // deadline: the exchange deadline; none makes a reply that never comes
    // wait for ever (to show that the invariants catch it).
    SimClient(World& world, Scheduler& scheduler, std::optional<Duration> deadline) :
        world_(world), scheduler_(scheduler), deadline_(deadline)
    {
    }

    Result<HttpResponse> send(const HttpRequest& request) override;
    void closeIdleConnections() override {}
    void shutdown() override {}

  private:
    World& world_;
    Scheduler& scheduler_;
    std::optional<Duration> deadline_;
};

// The bus call that hands out the bearer token, with the bus call's 10 s
// deadline.
Result<std::string> simTokenCall(World& world, Scheduler& scheduler);

} // namespace tg::sim
