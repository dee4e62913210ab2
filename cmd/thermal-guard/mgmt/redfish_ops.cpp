/*
 * Turns controller questions and commands into single Redfish exchanges and reduces each JSON
 * reply to one plain value. The reads go through get(), then pick members out of the reply with
 * helpers that yield null or nullopt when a member is missing or of the wrong kind. The two
 * actions go through post(), which reports the HTTP status beside the error. No state is kept
 * between calls apart from three constant errors, so callers choose the order and any repetition.
 */
#include "mgmt/redfish_ops.hpp"

#include "common/integer_part.hpp"
#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/mutation.hpp"
#include "common/text.hpp"
#include "mgmt/measurement.hpp"
#include "mgmt/messages.hpp"
#include "mgmt/send_http_request.hpp"

namespace tg
{
namespace
{

// Built on the first call and then shared. Initialisation of a function-local static is
// thread-safe, so concurrent first calls are fine.
const Error& errExpectingString()
{
    static const Error e = makeError(kExpectingString);
    return e;
}
const Error& errExpectingFloat()
{
    static const Error e = makeError(kExpectingFloat);
    return e;
}
const Error& errExpectingObject()
{
    static const Error e = makeError(kExpectingObject);
    return e;
}

// A GET whose failure is logged with the request path.
Result<boost::json::object> get(HttpClient& client, const TokenProvider& token,
                                const std::string& path)
{
    auto [obj, err] = sendHttpReqest(client, token, path, "GET", std::nullopt);
    if (err)
    {
        logInfoLine(kRequestFailed, path, err);
        return {{}, err};
    }
    // A success without an object becomes an empty one, so the caller's member lookup then fails
    // with its usual "expecting" error instead of dereferencing nothing.
    return {obj ? std::move(*obj) : boost::json::object(), Error()};
}

// The result points into o and is valid only while o lives and stays unmodified. Null covers both
// an absent member and one of another kind; callers report the two alike.
const boost::json::object* objectMember(const boost::json::object& o, std::string_view name)
{
    const auto* v = o.if_contains(name);
    return (v != nullptr) ? v->if_object() : nullptr;
}

const boost::json::string* stringMember(const boost::json::object& o, std::string_view name)
{
    const auto* v = o.if_contains(name);
    return (v != nullptr) ? v->if_string() : nullptr;
}

std::optional<double> numberMember(const boost::json::object& o, std::string_view name)
{
    const auto* v = o.if_contains(name);
    return (v != nullptr) ? numberAsDouble(*v) : std::nullopt;
}

// A member that must hold a temperature: a JSON number that is a real
// measurement (finite, integer part within 32 bits). A number that is no
// measurement fails the read like a missing one, with its own text.
Result<double> temperatureMember(const boost::json::object& o, std::string_view name)
{
    const auto value = numberMember(o, name);
    if (!value)
    {
        return {0, errExpectingFloat()};
    }
    if (!measurementIntegerPart(*value) && !TG_MUTATION(nonsenseTemperature))
    {
        return {0, makeError(printStyle("error parsing body, ", name, " ", *value,
                                        " is not a temperature"))};
    }
    return {*value, Error()};
}

// The reply's object is ignored; status and error are what count. Both are returned even on
// failure, so a caller can tell a refusal with a status from an exchange that never got one.
Result<int> post(HttpClient& client, const TokenProvider& token, const std::string& path,
                 std::string body)
{
    // Stays 0 if the send fails before storing a status.
    int status = 0;
    auto [obj, err] = sendHttpReqest(client, token, path, "POST", std::move(body), &status);
    if (err)
    {
        logInfoLine(kRequestFailed, path, err);
    }
    return {status, err};
}

} // namespace

// There is no error result: a failed request, a missing member and a non-string value all read as
// "Disabled", which a caller cannot tell from an attribute really set to that. The name serves
// twice, as the end of the $select query and as the key looked up under Attributes.
std::string getAttrValue(HttpClient& client, const TokenProvider& token,
                         std::string_view pathPrefix, std::string_view name)
{
    const std::string path = std::string(pathPrefix) + std::string(name);
    auto [obj, err] = get(client, token, path);
    if (err)
    {
        return kAttributeUnreadable;
    }
    const auto* attrs = objectMember(obj, kAttributesMember);
    if (attrs == nullptr)
    {
        // Logged here because the returned text cannot carry the reason.
        logInfo(errExpectingObject().text());
        return kAttributeUnreadable;
    }
    const auto* value = stringMember(*attrs, name);
    if (value == nullptr)
    {
        logInfo(errExpectingString().text());
        return kAttributeUnreadable;
    }
    // Copied out because value points into obj, which ends with this function.
    std::string text(*value);
    logInfoLine(kAttributeLine, name, text);
    return text;
}

Result<std::string> getCPUManufacturer(HttpClient& client, const TokenProvider& token)
{
    const std::string path = kCpuManufacturerPath;
    auto [obj, err] = get(client, token, path);
    if (err)
    {
        return {"", err};
    }
    const auto* m = stringMember(obj, kManufacturerMember);
    if (m == nullptr)
    {
        return {"", errExpectingString()};
    }
    std::string text(*m);
    logInfoLine(kManufacturerLine, path, text);
    return {text, Error()};
}

// A failed read gives 0 with an error, while a reported Count of 0 is a success, so check the
// error before using the number.
Result<long long> getCPUCount(HttpClient& client, const TokenProvider& token)
{
    auto [obj, err] = get(client, token, kCpuCountPath);
    if (err)
    {
        return {0, err};
    }
    const auto* summary = objectMember(obj, kProcessorSummaryMember);
    if (summary == nullptr)
    {
        return {0, errExpectingObject()};
    }
    const auto count = numberMember(*summary, kCountMember);
    if (!count)
    {
        return {0, errExpectingFloat()};
    }
    logInfoLine(kCpuCountLine, *count);
    // The JSON number arrives as a double; its integer part is what callers get, so 2.0 becomes 2.
    return {saturatingIntegerPart<long long>(*count), Error()};
}

// For cpu 1 the path ends in Sensors/CPU1Temp?$select=Thresholds.UpperCritical.Reading. The dotted
// name in the query corresponds to nested objects in the reply, hence the descent one level at a
// time.
Result<double> getCPUTempUpperThreshold(HttpClient& client, const TokenProvider& token,
                                        long long cpu)
{
    const std::string path = upperCriticalPath(cpu);
    auto [obj, err] = get(client, token, path);
    if (err)
    {
        return {0, err};
    }
    const auto* thresholds = objectMember(obj, kThresholdsMember);
    if (thresholds == nullptr)
    {
        return {0, errExpectingObject()};
    }
    const auto* upper = objectMember(*thresholds, kUpperCriticalMember);
    if (upper == nullptr)
    {
        return {0, errExpectingObject()};
    }
    auto [reading, readingErr] = temperatureMember(*upper, kReadingMember);
    if (readingErr)
    {
        return {0, readingErr};
    }
    logInfoLine(kUpperCriticalLine, cpu, reading);
    return {reading, Error()};
}

// Unlike the threshold read, the caller supplies the whole sensor path, and Reading sits at the
// top level of the reply.
Result<double> getCPUTemp(HttpClient& client, const TokenProvider& token,
                          std::string_view sensorPath)
{
    const std::string path(sensorPath);
    auto [obj, err] = get(client, token, path);
    if (err)
    {
        return {0, err};
    }
    auto [reading, readingErr] = temperatureMember(obj, kReadingMember);
    if (readingErr)
    {
        // The event is dropped; say why.
        logInfoLine(kCpuTempLine, path, readingErr, "- reading dropped");
        return {0, readingErr};
    }
    logInfoLine(kCpuTempLine, path, reading);
    return {reading, Error()};
}

// False means "not on" only when the error is empty; a failed read carries false too.
Result<bool> isHostPowerUp(HttpClient& client, const TokenProvider& token)
{
    auto [obj, err] = get(client, token, kPowerStatePath);
    if (err)
    {
        return {false, err};
    }
    const auto* state = stringMember(obj, kPowerStateMember);
    if (state == nullptr)
    {
        return {false, errExpectingString()};
    }
    logInfoLine(kPowerStateLine, std::string_view(*state));
    // An exact, case-sensitive match: any other string, such as "PoweringOn", yields false without
    // an error.
    return {*state == kPowerStateOn, Error()};
}

// One attempt per call. Success means the request was accepted, not that the host is already off;
// isHostPowerUp() reads the actual state.
Result<int> shutdownHost(HttpClient& client, const TokenProvider& token)
{
    return post(client, token, kResetPath, encodeStringMap({{kResetTypeMember, kForceOff}}));
}

Result<int> addTQLogComment(HttpClient& client, const TokenProvider& token,
                            std::string_view comment)
{
    return post(client, token, kTqCommentPath,
                encodeStringMap({{kCommentMember, std::string(comment)}}));
}

} // namespace tg
