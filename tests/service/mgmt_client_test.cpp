#include "mgmt/messages.hpp"
#include "mgmt/redfish_ops.hpp"
#include "mgmt/send_http_request.hpp"
#include "status/plugin_status.hpp"
#include "support/controller_fixture.hpp"
#include "support/scripted_http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tg
{
namespace
{

using testing::ScriptedHttpClient;
using testing::ScriptedReply;

// A token provider that records its calls and hands out numbered tokens.
struct CountingProvider
{
    // The argument of each call in order: false asks for the token at hand, true for a new one.
    std::vector<bool> calls;
    int refreshes = 0;
    bool failRefresh = false;
    // The returned function keeps a pointer to this object, so the provider must outlive it.
    // Functions taken from the same provider share its call list and token number.
    TokenProvider fn()
    {
        return [this](bool refresh)
        {
            calls.push_back(refresh);
            if (!refresh)
            {
                return refreshes == 0 ? std::string("t0") : "t" + std::to_string(refreshes);
            }
            if (failRefresh)
            {
                // A failed refresh yields an empty token and leaves the number alone, so a later
                // call with false still gets the previous token.
                return std::string();
            }
            ++refreshes;
            return "t" + std::to_string(refreshes);
        };
    }
};

// Counts exact, case-sensitive matches. Fetching a header by name yields a single value and would
// not reveal that a retry had added a second one.
size_t countHeader(const HttpRequest& r, std::string_view name)
{
    size_t n = 0;
    for (const auto& h : r.headers)
    {
        if (h.name == name)
        {
            ++n;
        }
    }
    return n;
}

class SendTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A marker no failure text equals: finding it afterwards means the call left the status
        // alone.
        pluginStatus().set("before");
    }
    ScriptedHttpClient client;
    CountingProvider provider;
};

TEST_F(SendTest, GetRetriesOnceAfter401WithFreshTokenInOneHeader)
{
    // Replies are taken in the order pushed, so the 401 meets the first request and the 200 meets
    // the retry.
    client.push(401);
    client.push(200, R"({"a":1})");
    auto [obj, err] = sendHttpReqest(client, provider.fn(), "/x", "GET", std::nullopt);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->at("a").as_int64(), 1);
    // One plain request for a token, then one forced refresh brought on by the 401.
    EXPECT_EQ(provider.calls, (std::vector<bool>{false, true}));
    const auto reqs = client.requests();
    // Must stop the test on a wrong count, because the next lines index both requests.
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer t0");
    EXPECT_EQ(*reqs[1].header("Authorization"), "Bearer t1");
    for (const auto& r : reqs)
    {
        // The retry has to replace the old Authorization value. Appending the new one would send
        // t0 and t1 together.
        EXPECT_EQ(countHeader(r, "Authorization"), 1U);
        EXPECT_EQ(*r.header("Accept"), "application/json");
        EXPECT_EQ(*r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.target, "/x");
        EXPECT_FALSE(r.hasBody);
    }
    // Covers the body of the 401 as well, which has to be closed although its content is not used.
    EXPECT_TRUE(client.allBodiesClosed());
}

TEST_F(SendTest, StatusFailuresTable)
{
    struct Case
    {
        std::string method;
        std::vector<int> statuses;
        std::string error;  // empty: success
        std::string status; // plugin status afterwards
    };
    // A second 401 is final and is reported like other bad statuses. For POST, 200 and 204 succeed
    // while 201 and 202 are errors, so being in the 2xx range is not enough. PUT is sent and even
    // retried after its 401, then ends in an error that leaves the plugin status untouched.
    const std::vector<Case> cases = {
        {"GET",
         {401, 401},
         "http GET request failed for /p with status 401",
         "HTTP GET request failed for /p: status 401"},
        {"GET",
         {404},
         "http GET request failed for /p with status 404",
         "HTTP GET request failed for /p: status 404"},
        {"POST", {401, 204}, "", "before"},
        {"POST", {200}, "", "before"},
        {"POST",
         {201},
         "http POST request failed for /p with Error code 201",
         "HTTP POST request failed for /p: status 201"},
        {"POST",
         {202},
         "http POST request failed for /p with Error code 202",
         "HTTP POST request failed for /p: status 202"},
        {"PUT", {401, 200}, "HTTP method PUT not supported", "before"},
    };
    for (const auto& c : cases)
    {
        ScriptedHttpClient cl;
        for (int s : c.statuses)
        {
            cl.push(s, "{}");
        }
        // Needed for each row, since the failing rows overwrite the shared status.
        pluginStatus().set("before");
        std::optional<std::string> body;
        if (c.method != "GET")
        {
            body = R"({"ResetType":"ForceOff"})";
        }
        auto [obj, err] = sendHttpReqest(cl, provider.fn(), "/p", c.method, body);
        EXPECT_EQ(err ? err.text() : "", c.error) << c.method;
        EXPECT_EQ(pluginStatus().get(), c.status) << c.method;
        const auto reqs = cl.requests();
        // Equal counts mean no reply was left over and none was missing: 404 is not retried, and
        // two 401s do not lead to a third request.
        EXPECT_EQ(reqs.size(), c.statuses.size()) << c.method;
        for (const auto& r : reqs)
        {
            EXPECT_EQ(r.method, c.method);
            if (body)
            {
                // The retry carries the same body bytes as the first request.
                EXPECT_EQ(r.body, *body);
                EXPECT_TRUE(r.hasBody);
            }
        }
        EXPECT_TRUE(cl.allBodiesClosed());
    }
}

TEST_F(SendTest, BodyParseTable)
{
    struct Case
    {
        std::string body;
        bool ok;
    };
    // The reply must be one JSON object or null. An array or a number is valid JSON but refused,
    // as are an empty body and text after the object; spaces around it are accepted.
    const std::vector<Case> cases = {
        {R"( {"a":1} )", true}, {"null", true},          {"[1,2]", false}, {"42", false},
        {"{nope", false},       {R"({"a":1} x)", false}, {"", false},
    };
    for (const auto& c : cases)
    {
        ScriptedHttpClient cl;
        cl.push(200, c.body);
        auto [obj, err] = sendHttpReqest(cl, provider.fn(), "/p", "GET", std::nullopt);
        EXPECT_EQ(!err, c.ok) << c.body;
        if (err)
        {
            // The error quotes the body as received, so the log shows what the controller sent.
            EXPECT_NE(err.text().find("error parsing body " + c.body + " to JSON "),
                      std::string::npos)
                << err.text();
            ASSERT_NE(err.as<ErrorBase>(), nullptr);
        }
        else
        {
            // A null body also ends up here: it yields an object that is present, not an empty
            // optional.
            EXPECT_TRUE(obj.has_value());
        }
    }
}

// The request is built before the token is asked for, so a target with line breaks fails early,
// with neither a token call nor any traffic.
TEST_F(SendTest, UnbuildablePathSendsNothingAndAsksNoToken)
{
    auto [obj, err] =
        sendHttpReqest(client, provider.fn(), "/x HTTP/1.1\r\nX-Evil: 1", "GET", std::nullopt);
    EXPECT_TRUE(err);
    EXPECT_TRUE(client.requests().empty());
    EXPECT_TRUE(provider.calls.empty());
}

// An empty token does not stop the retry. It goes out with the scheme word and nothing after it,
// and the controller's answer decides the result.
TEST_F(SendTest, FailedRefreshStillSendsSchemeWord)
{
    provider.failRefresh = true;
    client.push(401);
    client.push(200, "{}");
    auto [obj, err] = sendHttpReqest(client, provider.fn(), "/x", "GET", std::nullopt);
    EXPECT_FALSE(err);
    EXPECT_EQ(*client.requests()[1].header("Authorization"), "Bearer ");
}

TEST_F(SendTest, TransportErrorReturnedUnchanged)
{
    const Error boom = makeError("dial unix: no such file");
    client.push(testing::ScriptedReply{0, "", boom});
    auto [obj, err] = sendHttpReqest(client, provider.fn(), "/x", "GET", std::nullopt);
    // The caller gets an error equal to the transport's own, with no text added, so it can still
    // be recognised. The plugin status is not touched on this path.
    EXPECT_TRUE(err == boom);
    EXPECT_EQ(pluginStatus().get(), "before");
}

// A REST reply is read up to the body bound and no further.
TEST_F(SendTest, ReplyBodyIsReadUpToTheBound)
{
    // The last size that is accepted and the first that is not, 1048576 and 1048577 bytes.
    for (const std::size_t size : {kMaxReplyBodyBytes, kMaxReplyBodyBytes + 1})
    {
        SCOPED_TRACE(size);
        // {"Reading":1} padded with spaces to size bytes.
        std::string body = R"({"Reading":1})";
        // Spaces after the object are valid JSON, so size is the only difference between the two
        // bodies. The object has 13 characters, so the first body gets 1048563 spaces.
        body.append(size - body.size(), ' ');
        client.push(200, body);
        auto [obj, err] = sendHttpReqest(client, provider.fn(), "/x", "GET", std::nullopt);
        if (size <= kMaxReplyBodyBytes)
        {
            ASSERT_FALSE(err) << err.text();
            ASSERT_TRUE(obj);
            EXPECT_EQ(obj->at("Reading").as_int64(), 1);
        }
        else
        {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), "read body: reply body over 1048576 bytes");
        }
    }
    // Includes the oversized reply, whose body must be closed although reading it was given up.
    EXPECT_TRUE(client.allBodiesClosed());
}

// ---- resource operations ----

class OpsTest : public SendTest
{
};

TEST_F(OpsTest, NumberAndTypeTestsTable)
{
    struct Case
    {
        std::string body;
        double value;
        std::string error;
    };
    // The value is 0 whenever there is an error. A missing key, null and a string all count as not
    // a number. 1e400 is too large for a double and becomes infinity, which is refused, and so is
    // the finite but far too large 3e9.
    const std::vector<Case> temps = {
        {R"({"Reading":45})", 45.0, ""},
        {R"({"Reading":45.5})", 45.5, ""},
        {R"({"Reading":"45"})", 0, "error parsing body, expecting float64"},
        {R"({"Reading":null})", 0, "error parsing body, expecting float64"},
        {"null", 0, "error parsing body, expecting float64"},
        {"{}", 0, "error parsing body, expecting float64"},
        {R"({"Reading":1e400})", 0, "error parsing body, Reading +Inf is not a temperature"},
        {R"({"Reading":-1e400})", 0, "error parsing body, Reading -Inf is not a temperature"},
        {R"({"Reading":3e9})", 0, "error parsing body, Reading 3000000000 is not a temperature"},
    };
    for (const auto& c : temps)
    {
        ScriptedHttpClient cl;
        cl.push(200, c.body);
        auto [v, err] =
            getCPUTemp(cl, provider.fn(), "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp");
        EXPECT_EQ(err ? err.text() : "", c.error) << c.body;
        EXPECT_EQ(v, c.value) << c.body;
    }
    // The reading lies two objects deep, and each level is checked: a wrong type on the way down
    // gives the object error, a wrong type at the end the number error.
    const std::vector<Case> thresholds = {
        {R"({"Thresholds":{"UpperCritical":{"Reading":97}}})", 97, ""},
        {R"({"Thresholds":[]})", 0, "error parsing body, expecting object"},
        {R"({"Thresholds":{"UpperCritical":5}})", 0, "error parsing body, expecting object"},
        {R"({"Thresholds":{"UpperCritical":{"Reading":true}}})", 0,
         "error parsing body, expecting float64"},
        {R"({"Thresholds":{"UpperCritical":{"Reading":1e300}}})", 0,
         "error parsing body, Reading 1e+300 is not a temperature"},
    };
    for (const auto& c : thresholds)
    {
        ScriptedHttpClient cl;
        cl.push(200, c.body);
        auto [v, err] = getCPUTempUpperThreshold(cl, provider.fn(), 1);
        EXPECT_EQ(err ? err.text() : "", c.error) << c.body;
        EXPECT_EQ(v, c.value);
        // The CPU index passed in, 1, becomes part of the sensor name in the path.
        EXPECT_EQ(cl.requests()[0].target,
                  "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp?$select=Thresholds."
                  "UpperCritical.Reading");
    }
    // The count is cut toward zero, so 2.9 gives 2 and -1.5 gives -1. Unlike a temperature, an
    // overflowing count is no error: 1e400 is held at the largest 64-bit integer, which is
    // 9.2233720368547758e18 as a double.
    const std::vector<Case> counts = {
        {R"({"ProcessorSummary":{"Count":2.9}})", 2, ""},
        {R"({"ProcessorSummary":{"Count":-1.5}})", -1, ""},
        {R"({"ProcessorSummary":{"Count":1e400}})", 9.2233720368547758e18, ""},
        {R"({"ProcessorSummary":3})", 0, "error parsing body, expecting object"},
        {R"({"ProcessorSummary":{"Count":"2"}})", 0, "error parsing body, expecting float64"},
    };
    for (const auto& c : counts)
    {
        ScriptedHttpClient cl;
        cl.push(200, c.body);
        auto [v, err] = getCPUCount(cl, provider.fn());
        EXPECT_EQ(err ? err.text() : "", c.error) << c.body;
        EXPECT_EQ(static_cast<double>(v), c.value) << c.body;
    }
}

TEST_F(OpsTest, PowerStateAndManufacturer)
{
    // Only the exact word On means powered up; a different case or a trailing space reads as off,
    // without an error.
    const std::vector<std::pair<std::string, bool>> states = {
        {"On", true}, {"on", false}, {"Off", false}, {"On ", false}};
    for (const auto& [s, want] : states)
    {
        ScriptedHttpClient cl;
        cl.push(200, R"({"PowerState":")" + s + "\"}");
        auto [on, err] = isHostPowerUp(cl, provider.fn());
        EXPECT_FALSE(err);
        EXPECT_EQ(on, want) << s;
        EXPECT_EQ(cl.requests()[0].target, kPowerStatePath);
    }
    ScriptedHttpClient cl;
    cl.push(200, R"({"Manufacturer":"AMD"})");
    // A number where text is expected gives an empty string together with an error.
    cl.push(200, R"({"Manufacturer":7})");
    auto [m, err] = getCPUManufacturer(cl, provider.fn());
    EXPECT_EQ(m, "AMD");
    EXPECT_FALSE(err);
    auto [m2, err2] = getCPUManufacturer(cl, provider.fn());
    EXPECT_EQ(m2, "");
    EXPECT_EQ(err2.text(), "error parsing body, expecting string");
}

TEST_F(OpsTest, GetAttrValueDisabledOnEveryFailure)
{
    const std::string prefix = "/redfish/v1/Managers/Kovra.Embedded.1/Attributes?$select=";
    const std::string name = "PlatformCapability.1.LiquidCoolCapable";
    // The function returns just a string, so a caller cannot tell a failed read from an attribute
    // that is really Disabled. Text is passed on unchecked, as the Whatever row shows; a wrong
    // type, a missing key, a bad status or a transport error all become Disabled.
    const std::vector<std::pair<ScriptedReply, std::string>> cases = {
        {{200, R"({"Attributes":{"PlatformCapability.1.LiquidCoolCapable":"Enabled"}})", {}},
         "Enabled"},
        {{200, R"({"Attributes":{"PlatformCapability.1.LiquidCoolCapable":"Whatever"}})", {}},
         "Whatever"},
        {{200, R"({"Attributes":{"PlatformCapability.1.LiquidCoolCapable":1}})", {}}, "Disabled"},
        {{200, R"({"Attributes":{}})", {}}, "Disabled"},
        {{200, R"({"Attributes":"x"})", {}}, "Disabled"},
        {{200, R"({})", {}}, "Disabled"},
        {{500, "", {}}, "Disabled"},
        {{0, "", makeError("dial unix /run/container/http_client_socket: no such file")},
         "Disabled"},
    };
    for (const auto& [reply, want] : cases)
    {
        ScriptedHttpClient cl;
        cl.push(reply);
        EXPECT_EQ(getAttrValue(cl, provider.fn(), prefix, name), want) << reply.body;
        // The path is the prefix and the name joined as they are. The same name, dots included, is
        // then looked up as a single key in the reply.
        EXPECT_EQ(cl.requests()[0].target, prefix + name);
    }
}

TEST_F(OpsTest, ActionsSendTheirBodies)
{
    client.push(204);
    client.push(200);
    const auto reset = shutdownHost(client, provider.fn());
    EXPECT_FALSE(reset.err);
    // On success the value is the HTTP status itself, which is why the two actions give 204 and
    // 200.
    EXPECT_EQ(reset.value, 204);
    const auto comment = addTQLogComment(client, provider.fn(), "CPU \"hot\" <now>");
    EXPECT_FALSE(comment.err);
    EXPECT_EQ(comment.value, 200);
    const auto reqs = client.requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kResetPath);
    EXPECT_EQ(reqs[0].body, R"({"ResetType":"ForceOff"})");
    EXPECT_EQ(reqs[1].target, kTqCommentPath);
    EXPECT_EQ(reqs[1].body, R"({"Comment":"CPU \"hot\" \u003cnow\u003e"})");
}

// Against a controller that reads the shutdown comment and never answers
// it: the comment fails at the exchange deadline, and the ForceOff that
// follows it goes out and is carried out.
class HungControllerTest : public testing::ControllerFixture
{
  protected:
    // Long enough for a first TLS handshake under emulation on a busy
    // machine, which the warm-up below pays before the timed part.
    static constexpr Duration kDeadline = std::chrono::seconds(2);
};

TEST_F(HungControllerTest, HungCommentDelaysTheForceOffByAtMostTheDeadline)
{
    auto release = std::make_shared<Signal>();
    bmc->setHandler(
        [release](const fakebmc::RecordedRequest&)
        {
            release->waitFor(std::chrono::seconds(10));
            return fakebmc::Reply::plain(204);
        });
    bmc->setDefaultReply(kResetPath, fakebmc::Reply::plain(204));
    auto [shortClient, cerr] =
        HttpsUnixClient::create(dir.file("bmc.sock"), dir.file("ca.pem"), {kDeadline, nullptr});
    ASSERT_FALSE(cerr) << cerr.text();
    const TokenProvider token = [](bool) { return std::string("t"); };
    // Open the connection first, so that the deadline below covers the
    // comment's exchange alone and the controller surely reads the comment.
    bmc->setDefaultReply("/warm", fakebmc::Reply::json("{}"));
    auto [warm, werr] = sendHttpReqest(*shortClient, token, "/warm", "GET", std::nullopt);
    ASSERT_FALSE(werr) << werr.text();
    bmc->clearRequests();

    const auto start = std::chrono::steady_clock::now();
    const auto comment =
        addTQLogComment(*shortClient, token, "CPU temperature above DLC cooling limit.");
    const auto reset = shutdownHost(*shortClient, token);
    const auto took = std::chrono::steady_clock::now() - start;
    release->give();

    ASSERT_TRUE(comment.err);
    EXPECT_TRUE(comment.err.is(errExchangeDeadline())) << comment.err.text();
    ASSERT_FALSE(reset.err) << reset.err.text();
    EXPECT_EQ(reset.value, 204);
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kDeadline + std::chrono::seconds(2));
    const auto requests = bmc->requests();
    ASSERT_EQ(requests.size(), 2U); // each sent once
    EXPECT_EQ(requests[0].target, kTqCommentPath);
    EXPECT_EQ(requests[1].target, kResetPath);
}

TEST(TokenProvider, CachesAndFailedRefreshEmptiesTheCache)
{
    int calls = 0;
    bool fail = false;
    // The fetch function refers to calls and fail, so the test can turn the source bad after the
    // provider is built.
    BusTokenProvider p(
        [&]() -> Result<std::string>
        {
            ++calls;
            if (fail)
            {
                return {"", makeError("org.freedesktop.DBus.Error.ServiceUnknown")};
            }
            return {"tok" + std::to_string(calls), Error()};
        });
    // Without a refresh the cache is returned as it is, here still empty, and nothing is fetched.
    EXPECT_EQ(p(false), "");
    EXPECT_EQ(p(true), "tok1");
    EXPECT_EQ(p(false), "tok1");
    // Three requests so far but one fetch: only the call with true reached the source.
    EXPECT_EQ(calls, 1);
    fail = true;
    EXPECT_EQ(p(true), "");
    // The old tok1 is gone after the failed refresh, so a token that was due for replacement is
    // not handed out again.
    EXPECT_EQ(p(false), "");
}

} // namespace
} // namespace tg
