/*
 * Performs one exchange with the controller, repeats it once after a 401, and reduces the reply to
 * a JSON object, an empty success or an error. The request is built first, then given its token
 * and sent; only the reply that stands is judged by method and status. Refused statuses also reach
 * the shared plugin status, whereas transport and parsing errors are only returned.
 */
#include "mgmt/send_http_request.hpp"

#include "common/json_in.hpp"
#include "common/mutation.hpp"
#include "mgmt/messages.hpp"
#include "status/plugin_status.hpp"

namespace tg
{
namespace
{

// Closes a reply's body on every way out.
class BodyCloser
{
  public:
    explicit BodyCloser(std::shared_ptr<BodyReader> body) : body_(std::move(body)) {}
    ~BodyCloser()
    {
        if (body_)
        {
            body_->close();
        }
    }
    BodyCloser(const BodyCloser&) = delete;
    BodyCloser& operator=(const BodyCloser&) = delete;
    BodyCloser(BodyCloser&&) = delete;
    BodyCloser& operator=(BodyCloser&&) = delete;

  private:
    std::shared_ptr<BodyReader> body_;
};

// Two failures share one exit: text that is not JSON, and JSON of the wrong kind such as [1],
// whose error replaces the empty one from parsing. Both are wrapped with the body text in the
// message.
Result<std::optional<boost::json::object>> parseObject(const std::string& body)
{
    auto [v, err] = parseJson(body);
    if (!err)
    {
        auto [obj, objErr] = readIntoObject(std::move(v));
        if (!objErr)
        {
            return {std::move(obj), Error()};
        }
        err = objErr;
    }
    return {std::nullopt, wrapError(bodyNotJsonText(body, err.text()), err)};
}

} // namespace

Result<std::optional<boost::json::object>>
sendHttpReqest(HttpClient& client, const TokenProvider& token, std::string_view path,
               std::string_view method, std::optional<std::string> body, int* replyStatus)
{
    if (replyStatus != nullptr)
    {
        *replyStatus = 0;
    }
    // Noted apart from the text, since value_or turns a missing body into an empty string and the
    // two would look alike.
    const bool hasBody = body.has_value();
    auto [req, buildErr] =
        newRequest(std::string(method), std::string(path), body.value_or(std::string()), hasBody);
    if (buildErr)
    {
        return {std::nullopt, buildErr};
    }
    req.setHeader(kAuthorizationHeader, std::string(kBearerPrefix) + token(false));
    req.setHeader(kAcceptHeader, kJsonMediaType);
    req.setHeader(kContentTypeHeader, kJsonMediaType);

    auto [res, sendErr] = client.send(req);
    if (TG_MUTATION(postSentAgain) && sendErr && method == "POST")
    {
        auto again = client.send(req);
        res = std::move(again.value);
        sendErr = again.err;
    }
    // replyStatus still holds the 0 written at the start, which tells the caller that no reply
    // came.
    if (sendErr)
    {
        return {std::nullopt, sendErr};
    }
    if (res.status == 401 && !(TG_MUTATION(forceOffUnauthorizedKept) && path == kResetPath))
    {
        // Retry once with a fresh token; the reply of the second exchange
        // stands, whatever its status.
        if (res.body)
        {
            res.body->close();
        }
        // Passing true makes the provider fetch a new token; the cached one was just refused.
        req.setHeader(kAuthorizationHeader, std::string(kBearerPrefix) + token(true));
        auto [res2, err2] = client.send(req);
        if (err2)
        {
            return {std::nullopt, err2};
        }
        res = std::move(res2);
    }
    // Created only after the retry, so it guards the reply that stands. Its shared pointer closes
    // the body on each return below, including a refused status or a failed read.
    const BodyCloser closer(res.body);
    if (replyStatus != nullptr)
    {
        *replyStatus = res.status;
    }

    if (method == "GET")
    {
        if (res.status != 200)
        {
            pluginStatus().set(getRefusedStatus(path, res.status));
            return {std::nullopt, makeError(getRefusedText(method, path, res.status))};
        }
        auto [text, readErr] = readAll(*res.body);
        if (readErr)
        {
            return {std::nullopt, readErr};
        }
        return parseObject(text);
    }
    if (method == "POST")
    {
        // The reply body is not read; success is reported without an object.
        if (res.status == 200 || res.status == 204)
        {
            return {std::nullopt, Error()};
        }
        pluginStatus().set(postRefusedStatus(path, res.status));
        return {std::nullopt, makeError(postRefusedText(method, path, res.status))};
    }
    return {std::nullopt, makeError(methodNotSupportedText(method))};
}

} // namespace tg
