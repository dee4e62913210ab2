/*
 * Wraps an HTTP client so that its exchanges are noted by kind and outcome in the shared
 * controllerExchanges() tally. Failed sends, statuses outside 2xx and streams are noted as soon as
 * the inner send returns. For other 2xx responses the body is wrapped, and the note waits until
 * that body ends, fails, is closed or is destroyed, whichever comes first.
 */
#include "mgmt/counting_client.hpp"

#include "httpclient/https_unix_client.hpp"
#include "mgmt/messages.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace tg
{
namespace
{

ExchangeOutcome failureOutcome(const Error& err)
{
    return err.is(errExchangeDeadline()) ? ExchangeOutcome::deadline
                                         : ExchangeOutcome::transportError;
}

// A 2xx body: counts its exchange once, when the body ends one way or another.
class CountedBody : public BodyReader
{
  public:
    CountedBody(std::shared_ptr<BodyReader> inner, ExchangeKind kind) :
        inner_(std::move(inner)), kind_(kind)
    {
    }
    ~CountedBody() override
    {
        // A caller may drop the body without closing it; the exchange then still counts, as
        // answered.
        settle(ExchangeOutcome::answered);
    }
    CountedBody(const CountedBody&) = delete;
    CountedBody& operator=(const CountedBody&) = delete;
    CountedBody(CountedBody&&) = delete;
    CountedBody& operator=(CountedBody&&) = delete;

    Result<std::size_t> read(char* data, std::size_t size) override
    {
        auto r = inner_->read(data, size);
        if (r.err)
        {
            // The normal end of a body also arrives as an error, so it is told apart from real
            // failures here.
            settle(r.err.is(endOfStream()) ? ExchangeOutcome::answered : failureOutcome(r.err));
        }
        return r;
    }
    Error close() override
    {
        // Settled before the inner close, so a read that fails because of the close cannot turn
        // the outcome into an error.
        settle(ExchangeOutcome::answered);
        return inner_->close();
    }

  private:
    void settle(ExchangeOutcome outcome)
    {
        // The exchange returns the previous value, so only the first caller notes an outcome, even
        // with read and close on different threads.
        if (!settled_.exchange(true))
        {
            controllerExchanges().note(kind_, outcome);
        }
    }

    std::shared_ptr<BodyReader> inner_;
    const ExchangeKind kind_;
    std::atomic<bool> settled_{false};
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

ExchangeKind exchangeKindOf(const HttpRequest& request)
{
    // Tested first: a streaming request is a stream whatever its method or target.
    if (request.stream)
    {
        return ExchangeKind::stream;
    }
    if (request.method == "POST")
    {
        if (request.target == kResetPath)
        {
            return ExchangeKind::reset;
        }
        if (request.target == kTqCommentPath)
        {
            return ExchangeKind::comment;
        }
        return ExchangeKind::settings;
    }
    if (request.target == kPowerStatePath)
    {
        return ExchangeKind::power;
    }
    if (startsWith(request.target, kCpuSensorPrefix))
    {
        return ExchangeKind::sensor;
    }
    return ExchangeKind::settings;
}

Result<HttpResponse> CountingClient::send(const HttpRequest& request)
{
    const ExchangeKind kind = exchangeKindOf(request);
    auto result = inner_.send(request);
    if (result.err)
    {
        controllerExchanges().note(kind, failureOutcome(result.err));
        return result;
    }
    HttpResponse& res = result.value;
    if (res.status < 200 || res.status > 299)
    {
        controllerExchanges().note(kind, ExchangeOutcome::refused, res.status);
    }
    else if (request.stream)
    {
        // Noted on opening, since a stream may stay open indefinitely; how it ends later is not
        // noted here.
        controllerExchanges().note(kind, ExchangeOutcome::answered);
    }
    else
    {
        res.body = std::make_shared<CountedBody>(std::move(res.body), kind);
    }
    return result;
}

} // namespace tg
