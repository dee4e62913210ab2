#pragma once
// The management client as the service uses it: every exchange goes to the
// client underneath unchanged, and its outcome is counted in the controller
// exchanges record (status/controller_exchanges.hpp) by the kind of
// request it was. Counting never changes what the caller sees and never
// waits.
//
// The kind comes from the request: the event stream; a POST to the reset or
// the lifecycle-log action; a GET of the power state or of a CPU sensor;
// anything else (manager attributes, the CPU facts) is a settings read.
//
// A 2xx reply other than the event stream's is counted when its body ends:
// answered when read to its end, closed or let go, a transport error or the
// deadline when reading it failed so.

#include "httpclient/http_client.hpp"
#include "status/controller_exchanges.hpp"

namespace tg
{

ExchangeKind exchangeKindOf(const HttpRequest& request);

class CountingClient : public HttpClient
{
  public:
    explicit CountingClient(HttpClient& inner) : inner_(inner) {}

    Result<HttpResponse> send(const HttpRequest& request) override;
    void closeIdleConnections() override
    {
        inner_.closeIdleConnections();
    }
    void shutdown() override
    {
        inner_.shutdown();
    }

  private:
    HttpClient& inner_;
};

} // namespace tg
