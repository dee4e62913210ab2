// The controller exchanges counted by the service's client: one count per
// exchange, by the kind of request and how it ended, whatever the caller
// does with the reply.

#include "httpclient/https_unix_client.hpp"
#include "mgmt/counting_client.hpp"
#include "mgmt/messages.hpp"
#include "support/scripted_http_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tg
{
namespace
{

using testing::ScriptedHttpClient;
using testing::ScriptedReply;

// A body whose first read fails with the given error.
class FailingBody final : public BodyReader
{
  public:
    // Holds the error until a read asks for it, so send can succeed with status 200 and the
    // exchange still fail afterwards.
    explicit FailingBody(Error err) : err_(std::move(err)) {}
    Result<std::size_t> read(char* /*data*/, std::size_t /*size*/) override
    {
        return {0, err_};
    }
    Error close() override
    {
        // Closing succeeds, which leaves read as the one place where the stored error can surface.
        return {};
    }

  private:
    Error err_;
};

Error deadlineError()
{
    // The deadline error is wrapped under a different text, so the rows using it get the deadline
    // outcome only if the client looks through the wrapping.
    return wrapError("read response: no reply within 10 s", errExchangeDeadline());
}

ScriptedReply answer(int status, std::string body)
{
    // The empty error makes send succeed whatever the status: a 503 arrives as a reply to be
    // counted as refused, not as a transport error.
    return ScriptedReply{status, std::move(body), Error()};
}

HttpRequest request(const std::string& method, const std::string& target, bool stream = false)
{
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.stream = stream;
    return r;
}

// What the caller does with the body once send has succeeded. Rows whose send fails never get as
// far as this choice.
enum class Use
{
    readAll,  // read the body to its end
    close,    // close it unread
    dropBody, // let it go unread and unclosed
};

struct Case
{
    const char* name;
    HttpRequest req;
    ScriptedReply reply;
    Use use;
    ExchangeKind kind;
    ExchangeOutcome outcome;
    // The key the refusal is counted under, which need not be the status received: the row
    // answered 999 expects kOtherStatus. Rows with another outcome put 0 here and it is not looked
    // at.
    int status; // for refusals
};

TEST(CountingClient, CountsEachExchangeOnceByKindAndOutcome)
{
    const std::string sensor = cpuSensorPath(2);
    // A failure is scripted in one of two places. transportError makes send itself fail, while
    // FailingBody lets send return 200 and fails at the first read. The second sort must end as
    // deadline or transportError with a total of one, so a 200 to such a read cannot be counted as
    // answered when send returns.
    const std::vector<Case> cases = {
        {"sensor read answered", request("GET", sensor), answer(200, R"({"Reading":40})"),
         Use::readAll, ExchangeKind::sensor, ExchangeOutcome::answered, 0},
        {"threshold read is a sensor read", request("GET", upperCriticalPath(1)), answer(200, "{}"),
         Use::readAll, ExchangeKind::sensor, ExchangeOutcome::answered, 0},
        {"power read refused", request("GET", kPowerStatePath), answer(503, ""), Use::close,
         ExchangeKind::power, ExchangeOutcome::refused, 503},
        {"token refused", request("GET", kPowerStatePath), answer(401, ""), Use::close,
         ExchangeKind::power, ExchangeOutcome::refused, 401},
        {"odd status shares a count", request("GET", sensor), answer(999, ""), Use::close,
         ExchangeKind::sensor, ExchangeOutcome::refused, ControllerExchanges::kOtherStatus},
        {"reset answered 204, body closed unread", request("POST", kResetPath), answer(204, ""),
         Use::close, ExchangeKind::reset, ExchangeOutcome::answered, 0},
        {"comment answered, body let go", request("POST", kTqCommentPath), answer(200, ""),
         Use::dropBody, ExchangeKind::comment, ExchangeOutcome::answered, 0},
        {"reset lost on the way", request("POST", kResetPath),
         testing::transportError(makeError("write: Broken pipe")), Use::readAll,
         ExchangeKind::reset, ExchangeOutcome::transportError, 0},
        {"comment past its deadline", request("POST", kTqCommentPath),
         testing::transportError(deadlineError()), Use::readAll, ExchangeKind::comment,
         ExchangeOutcome::deadline, 0},
        {"attribute body past its deadline",
         request("GET", std::string(kSystemManagerAttributes) + "ThermalConfig.1.X"),
         testing::reply(200, "OK", std::make_shared<FailingBody>(deadlineError())), Use::readAll,
         ExchangeKind::settings, ExchangeOutcome::deadline, 0},
        {"CPU facts cut mid-body", request("GET", kCpuCountPath),
         testing::reply(200, "OK", std::make_shared<FailingBody>(makeError("read body: EOF"))),
         Use::readAll, ExchangeKind::settings, ExchangeOutcome::transportError, 0},
        {"stream opened", request("GET", "/redfish/v1/SSE", true), answer(200, ""), Use::dropBody,
         ExchangeKind::stream, ExchangeOutcome::answered, 0},
        {"stream refused", request("GET", "/redfish/v1/SSE", true), answer(503, ""), Use::dropBody,
         ExchangeKind::stream, ExchangeOutcome::refused, 503},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The counters are shared by the whole process, so without this reset the totals of
        // earlier rows would add to this one.
        controllerExchanges().reset();
        ScriptedHttpClient inner;
        inner.push(c.reply);
        {
            // The inner block destroys the reply and then the client before any count is read. The
            // dropBody rows depend on it, since letting the body go is what ends their exchange.
            CountingClient client(inner);
            auto res = client.send(c.req);
            if (!res.err)
            {
                if (c.use == Use::readAll)
                {
                    (void)readAll(*res.value.body);
                    (void)readAll(*res.value.body); // a second end counts nothing more
                }
                else if (c.use == Use::close)
                {
                    res.value.body->close();
                }
            }
        }
        // Adds up the whole table of kinds and outcomes, so a stray count in a cell the row does
        // not name is noticed too.
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < kExchangeKinds; ++k)
        {
            for (std::size_t o = 0; o < kExchangeOutcomes; ++o)
            {
                total += controllerExchanges().count(static_cast<ExchangeKind>(k),
                                                     static_cast<ExchangeOutcome>(o));
            }
        }
        // A total of one together with one in the expected cell leaves zero for the other cells.
        EXPECT_EQ(total, 1U);
        EXPECT_EQ(controllerExchanges().count(c.kind, c.outcome), 1U);
        if (c.outcome == ExchangeOutcome::refused)
        {
            EXPECT_EQ(controllerExchanges().refusals(c.kind, c.status), 1U);
        }
        // The wrapper hands the request on once and does not retry, not even for the 401 row.
        EXPECT_EQ(inner.requests().size(), 1U);
    }
    // Leaves the shared counters at zero for whichever test runs next in this process.
    controllerExchanges().reset();
}

} // namespace
} // namespace tg
