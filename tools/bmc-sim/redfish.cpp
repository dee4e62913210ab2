// Routing, authorisation and faults of the simulated Redfish service.
#include "redfish.hpp"

#include "common/json_in.hpp"
#include "resources.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace tg::bmcsim
{
namespace
{

// Answers HTTP requests as a small Redfish service that can be told to misbehave. handle() first
// looks for a matching request fault; otherwise route() applies injected statuses, serves the
// root, checks the token and then picks the event stream, an action or a resource. Arming methods
// set timed faults under mutex_, and the take methods use them up as requests pass through.
// Actions change the shared HostModel, and what happened to each request goes to the timeline.
constexpr std::string_view kResetPath =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
constexpr std::string_view kCommentPath =
    "/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/"
    "OrloTQService/Actions/OrloTQService.InsertCommentInTQLog";
constexpr std::string_view kSsePath = "/redfish/v1/SSE";

fakebmc::Reply errorReply(int status, const std::string& message)
{
    return fakebmc::Reply::json(redfishError(status, message), status);
}

struct Query
{
    std::string path;
    std::optional<std::string> select;
    std::optional<std::string> filter;
};

// Path and parameters come out percent-decoded, so "%24filter" is recognised as "$filter". When a
// parameter is repeated, the last value wins. A target that is not in origin form, such as one
// starting with a scheme and host, gives nullopt.
std::optional<Query> splitTarget(const std::string& target)
{
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed)
    {
        return std::nullopt;
    }
    Query q;
    q.path = std::string(parsed->path());
    for (const auto& p : parsed->params())
    {
        if (p.key == "$select")
        {
            q.select = std::string(p.value);
        }
        else if (p.key == "$filter")
        {
            q.filter = std::string(p.value);
        }
    }
    return q;
}

} // namespace

std::string redfishError(int status, const std::string& message)
{
    // Statuses without a code of their own, such as 405 and 500, share GeneralError.
    const char* code = status == 401   ? "Base.1.8.InsufficientPrivilege"
                       : status == 404 ? "Base.1.8.ResourceMissingAtURI"
                       : status == 400 ? "Base.1.8.MalformedJSON"
                                       : "Base.1.8.GeneralError";
    boost::json::object info{{"MessageId", code}, {"Message", message}, {"Severity", "Critical"}};
    boost::json::object err{
        {"code", code}, {"message", message}, {"@Message.ExtendedInfo", boost::json::array{info}}};
    return boost::json::serialize(boost::json::object{{"error", err}});
}

RedfishService::RedfishService(Clock& clock, HostModel& host, SseFeed& feed, TokenRegistry& tokens,
                               Timeline& timeline) :
    clock_(clock),
    host_(host), feed_(feed), tokens_(tokens), timeline_(timeline), requestFaults_(clock)
{
}

void RedfishService::injectStatus(int status, Duration length)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    // The code and its time window change under one lock, so takeInjected() cannot pair a new
    // status with an old window.
    statusCode_ = status;
    status_.arm(now, length);
}

void RedfishService::injectStreamStatus(int status, Duration length, std::string reason)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    streamStatusCode_ = status;
    streamReason_ = std::move(reason);
    streamStatus_.arm(now, length);
}

void RedfishService::dropActionReplies(ActionKind which, Duration length)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing for the other kind lets "any" pass both conditions and arm both faults, while reset
    // or comment arms just its own.
    if (which != ActionKind::comment)
    {
        dropReset_.arm(now, length);
    }
    if (which != ActionKind::reset)
    {
        dropComment_.arm(now, length);
    }
}

void RedfishService::injectRequestFault(RequestRule rule, Duration length)
{
    requestFaults_.arm(std::move(rule), length);
}

void RedfishService::endStreamsAtOnce(Duration length)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    endAtOnce_.arm(now, length);
}

void RedfishService::closeEachReply(Duration length)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    closeEach_.arm(now, length);
}

void RedfishService::clearFaults()
{
    // This class uses requestFaults_ without mutex_, so it is cleared before the lock is taken.
    requestFaults_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    status_.clear();
    streamStatus_.clear();
    dropReset_.clear();
    dropComment_.clear();
    endAtOnce_.clear();
    closeEach_.clear();
}

void RedfishService::stop()
{
    requestFaults_.stop();
    bulk_.stop();
}

// The general status is tried first. When both faults are armed, an event stream request gets the
// general one and the stream fault stays unused.
std::optional<std::pair<int, std::string>> RedfishService::takeInjected(bool stream)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.take(now))
    {
        return std::pair<int, std::string>{statusCode_, {}};
    }
    // Testing stream first keeps a REST request from using up a stream fault meant for the next
    // event stream.
    if (stream && streamStatus_.take(now))
    {
        return std::pair<int, std::string>{streamStatusCode_, streamReason_};
    }
    return std::nullopt;
}

bool RedfishService::takeEndAtOnce()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    return endAtOnce_.take(now);
}

bool RedfishService::takeDrop(ActionKind kind)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    return (kind == ActionKind::reset ? dropReset_ : dropComment_).take(now);
}

bool RedfishService::authorised(const fakebmc::RecordedRequest& request)
{
    const std::string* auth = request.header("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // The length test refuses a scheme with no token after it and keeps both substr() calls in
    // range. The scheme is matched without regard to case, but the token is passed on unchanged.
    if (auth == nullptr || auth->size() <= kScheme.size() ||
        !boost::beast::iequals(std::string_view(*auth).substr(0, kScheme.size()), kScheme))
    {
        return false;
    }
    return tokens_.valid(auth->substr(kScheme.size()));
}

fakebmc::Reply RedfishService::handle(const fakebmc::RecordedRequest& request)
{
    // A matching request fault skips route() and the common timeline entry below, so
    // applyRequestFault() writes its own entries. An armed closeEach_ is not used up either.
    if (auto rule = requestFaults_.take(request.method, request.target))
    {
        return applyRequestFault(request, *rule);
    }
    fakebmc::Reply reply = route(request);
    // Streams and cut connections do not count as replies here, so they leave a one-shot
    // closeEach_ armed for the next ordinary reply.
    if (!reply.stream && !reply.hangUp)
    {
        const TimePoint now = clock_.now();
        std::lock_guard<std::mutex> lock(mutex_);
        // The short circuit spares the fault when the reply would close its connection anyway.
        reply.closeAfter = reply.closeAfter || closeEach_.take(now);
    }
    timeline_.request(request.method, request.target, reply.hangUp ? 0 : reply.status);
    return reply;
}

fakebmc::Reply RedfishService::applyRequestFault(const fakebmc::RecordedRequest& request,
                                                 const RequestRule& rule)
{
    const std::string what =
        fmt::format("{} {} on connection {}", request.method, request.target, request.connection);
    switch (rule.kind)
    {
        case RequestFaultKind::hang:
        {
            // Logging before hold() makes the request visible in the timeline while it is still
            // waiting. mutex_ is not held during the wait, so clearFaults() can run meanwhile and
            // let the request go.
            timeline_.request(request.method, request.target, 0);
            timeline_.note("fault", what + " held unanswered");
            const bool early = requestFaults_.hold(rule.hold);
            timeline_.note("fault", what + (early ? " let go" : " held long enough") +
                                        ", connection cut unanswered");
            return fakebmc::Reply::hangUpNow();
        }
        case RequestFaultKind::fail:
            timeline_.request(request.method, request.target, rule.status);
            return errorReply(rule.status, "injected fault");
        case RequestFaultKind::hugeReply:
            // The entry says 200 before any of the body is sent; how the transfer ended is noted
            // later by the callback in hugeReply().
            timeline_.request(request.method, request.target, 200);
            timeline_.note("fault", fmt::format("{} answered with a {} MiB body", what,
                                                rule.bytes / (1024 * 1024)));
            return hugeReply(request, rule.bytes);
    }
    // Each case above returns, so this is reached just for a kind outside those three.
    return errorReply(500, "unknown request fault");
}

// {"Padding":"<spaces>", then the resource's own members}: valid JSON that
// a reader has to take in whole before it knows the reading.
fakebmc::Reply RedfishService::hugeReply(const fakebmc::RecordedRequest& request,
                                         std::uint64_t bytes)
{
    auto query = splitTarget(request.target);
    // A target that cannot be parsed or names no resource falls back to an empty object, so the
    // reply is then padding alone. "$select" is not applied here.
    auto body = query ? resourceBody(host_, query->path) : std::nullopt;
    std::string members = body ? boost::json::serialize(*body) : std::string("{}");
    BulkBody bulk;
    bulk.head = "{\"Padding\":\"";
    bulk.fillerBytes = bytes;
    // The tail closes the padding string and splices in the resource without its opening brace.
    // Members {"Reading":45} give the tail ","Reading":45}, so the whole is {"Padding":"
    // ","Reading":45}. An empty object is two characters long and needs just the closing quote and
    // brace, since a comma would break the JSON.
    bulk.tail = members.size() > 2 ? "\"," + members.substr(1) : "\"}";
    auto stream = std::make_shared<fakebmc::Stream>(fakebmc::Stream::Framing::Chunked);
    const std::string what =
        fmt::format("the huge reply to {} on connection {}", request.target, request.connection);
    // The callback may run after this method has returned, so it holds its own copy of the
    // description. It also uses this, so the service must outlive the transfer. The size noted is
    // rounded down to whole MiB.
    bulk_.start(stream, std::move(bulk),
                [this, what](std::uint64_t handed, bool complete)
                {
                    timeline_.note("fault", complete ? what + " went out in full"
                                                     : fmt::format("{} ended after {} MiB", what,
                                                                   handed / (1024 * 1024)));
                });
    fakebmc::Reply reply;
    reply.stream = std::move(stream);
    return reply.with("Content-Type", "application/json");
}

fakebmc::Reply RedfishService::route(const fakebmc::RecordedRequest& request)
{
    auto query = splitTarget(request.target);
    // Injected statuses come before the URI and token checks, so even a malformed or unauthorised
    // request receives them. A target that could not be parsed never counts as an event stream
    // request.
    if (auto injected = takeInjected(query && query->path == kSsePath))
    {
        fakebmc::Reply reply = errorReply(injected->first, "injected fault");
        reply.reason = injected->second;
        return reply;
    }
    if (!query)
    {
        return errorReply(400, "the request target is not a valid URI");
    }
    // The root is matched before the token check, so a client can read it without credentials.
    if (query->path == "/redfish/v1" || query->path == "/redfish/v1/")
    {
        return fakebmc::Reply::json(serviceRoot());
    }
    if (!authorised(request))
    {
        return errorReply(401, "missing, unknown or expired bearer token")
            .with("WWW-Authenticate", "Bearer");
    }
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (query->path == kSsePath)
    {
        if (!get)
        {
            return errorReply(405, "use GET to open the event stream");
        }
        // The filter is checked before takeEndAtOnce(), so a request refused for a bad filter does
        // not use up that fault.
        auto [filter, err] = EventFilter::parse(query->filter.value_or(""));
        if (err)
        {
            return errorReply(400, err.text());
        }
        const std::string* lastEventId = request.header("Last-Event-ID");
        if (takeEndAtOnce())
        {
            timeline_.note("stream", fmt::format("opened on connection {}, ended at once",
                                                 request.connection));
            auto ended = std::make_shared<fakebmc::Stream>(fakebmc::Stream::Framing::Chunked);
            // Ending the stream before handing it over gives the client a successful status and
            // headers with no events after them.
            ended->end();
            fakebmc::Reply reply = fakebmc::Reply::eventStream(std::move(ended));
            reply.closeAfter = true;
            return reply;
        }
        // A missing header and an empty one are noted differently, which shows whether the client
        // sent Last-Event-ID at all.
        timeline_.note("stream",
                       fmt::format("opened on connection {}, {}", request.connection,
                                   lastEventId == nullptr ? std::string("no Last-Event-ID")
                                   : lastEventId->empty()
                                       ? std::string("Last-Event-ID (empty)")
                                       : "Last-Event-ID " + printable(*lastEventId)));
        return fakebmc::Reply::eventStream(feed_.subscribe(std::move(filter), lastEventId))
            .with("Cache-Control", "no-cache");
    }
    if (query->path == kResetPath || query->path == kCommentPath)
    {
        if (!post)
        {
            return errorReply(405, "actions take POST");
        }
        return action(request, query->path == kResetPath ? ActionKind::reset : ActionKind::comment);
    }
    // The lookup precedes the method check, so a POST to an unknown path gets 404 and a POST to a
    // known resource gets 405.
    auto body = resourceBody(host_, query->path);
    if (!body)
    {
        return errorReply(404, "no resource at " + query->path);
    }
    if (!get)
    {
        return errorReply(405, "the resource is read-only");
    }
    // An empty "$select" is treated as absent and returns the whole resource.
    if (query->select && !query->select->empty())
    {
        return fakebmc::Reply::json(boost::json::serialize(select(*body, *query->select)));
    }
    return fakebmc::Reply::json(boost::json::serialize(*body));
}

fakebmc::Reply RedfishService::action(const fakebmc::RecordedRequest& request, ActionKind kind)
{
    fakebmc::Reply reply = kind == ActionKind::reset ? reset(request.body) : comment(request.body);
    // The action has already taken effect when the drop is considered. Integer division gives 2
    // for a 204 and 4 for a 400, and the short circuit then leaves the fault armed, so a rejected
    // body does not use up a one-shot drop.
    if (reply.status / 100 != 2 || !takeDrop(kind))
    {
        return reply;
    }
    timeline_.note("fault", fmt::format("{} carried out, connection {} cut without a reply",
                                        kind == ActionKind::reset ? "reset" : "comment",
                                        request.connection));
    return fakebmc::Reply::hangUpNow();
}

fakebmc::Reply RedfishService::reset(const std::string& body)
{
    auto [json, err] = parseJson(body);
    const auto* obj = json.if_object();
    const auto* type = obj != nullptr ? obj->if_contains("ResetType") : nullptr;
    // One test covers invalid JSON, a body that is not an object, and a ResetType that is missing
    // or not a string. The host is untouched in all these cases.
    if (err || type == nullptr || !type->is_string())
    {
        return errorReply(400, "the body must be an object with a ResetType text");
    }
    const std::string t(type->get_string());
    if (t == "ForceOff" || t == "GracefulShutdown")
    {
        // Both kinds of power-off count as a reset, even if the host is already off; On and
        // ForceOn do not count. Passing true schedules the return, and a repeated request while
        // off starts the delay afresh.
        host_.countReset();
        host_.powerOff(true);
        timeline_.note("reset", t + ": host powered off");
    }
    else if (t == "On" || t == "ForceOn")
    {
        // Powering on also cancels a scheduled return that is still pending.
        host_.powerOn();
        timeline_.note("reset", t + ": host powered on");
    }
    else
    {
        return errorReply(400, "unsupported ResetType " + t);
    }
    return fakebmc::Reply::plain(204);
}

fakebmc::Reply RedfishService::comment(const std::string& body)
{
    auto [json, err] = parseJson(body);
    const auto* obj = json.if_object();
    const auto* text = obj != nullptr ? obj->if_contains("Comment") : nullptr;
    // Only the type is checked, so an empty comment is accepted and stored.
    if (err || text == nullptr || !text->is_string())
    {
        return errorReply(400, "the body must be an object with a Comment text");
    }
    host_.addComment(std::string(text->get_string()));
    timeline_.note("comment", std::string(text->get_string()));
    return fakebmc::Reply::plain(204);
}

} // namespace tg::bmcsim
