// The endpoint over its real Unix socket: the reply table, the settings file
// after a sequence of changes, the plugin status, start-up order, listening
// failures, keep-alive and large requests.

#include "common/json_in.hpp"
#include "config_test_support.hpp"

#include <regex>

namespace tg::testing
{
namespace
{

class EndpointTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.makeReady();
    }
    std::string socketPath() const
    {
        return endpointSocketPath(kInstance);
    }
    static Item store()
    {
        std::shared_lock lock(itemStore().mutex);
        return itemStore().items;
    }

    TempRoot root;
    LogCapture log;
    FakeClock clock;
};

struct ReplyCase
{
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string contentType; // "" = no Content-Type header
    std::string replyBody;
    bool storeChanges;
    std::string location = "";
};

const std::string kCfg = configPath();
const std::string kSt = statusPath();
const std::string kJson = "application/json;charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

std::string keys(int n)
{
    std::string s = R"({"S":{)";
    for (int i = 0; i < n; ++i)
    {
        s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v\"";
    }
    return s + "}}";
}

class ReplyTable : public EndpointTest, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(ReplyTable, AnswersByteExact)
{
    {
        std::unique_lock lock(itemStore().mutex);
        itemStore().items = {{"Old", {{"UserPassword", "pw"}, {"x", "<&>"}}}};
    }
    InProcessEndpoint endpoint(clock);
    const ReplyCase& c = GetParam();
    const Item before = store();
    RawClient client(socketPath());
    const RawReply reply = client.roundTrip(c.method, c.target, c.body);
    EXPECT_EQ(reply.status(), c.status) << reply.statusLine;
    EXPECT_EQ(reply.body, c.replyBody);
    EXPECT_EQ(reply.get("content-type"), c.contentType);
    EXPECT_EQ(reply.has("content-type"), !c.contentType.empty());
    EXPECT_EQ(reply.get("location"), c.location);
    if (c.status == 404)
    {
        EXPECT_EQ(reply.get("x-content-type-options"), "nosniff");
    }
    EXPECT_EQ(store() != before, c.storeChanges);
    if (!c.storeChanges)
    {
        EXPECT_EQ(pluginStatus().get(), "NOT-CONFIGURED");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTable,
    ::testing::Values(
        ReplyCase{"postAccepted", "POST", kCfg, R"({"S":{"k":"<v>","AdminPassword":"p"}})", 201,
                  kText, "{\"S\":{\"AdminPassword\":\"*******\",\"k\":\"\\u003cv\\u003e\"}}\n",
                  true},
        ReplyCase{"postEmptyObject", "POST", kCfg, "{}", 400, kText,
                  "Invalid config entry  <nil>\n", false},
        ReplyCase{"postTwoSections", "POST", kCfg, R"({"A":{},"B":{}})", 400, kText,
                  "Invalid config entry  <nil>\n", false},
        ReplyCase{"postNull", "POST", kCfg, "null", 400, kText, "Invalid config entry  <nil>\n",
                  false},
        ReplyCase{"postTenKeys", "POST", kCfg, keys(10), 201, kText, keys(10) + "\n", true},
        ReplyCase{"postElevenKeys", "POST", kCfg, keys(11), 400, kText,
                  "Invalid config entry, max items exceeded\n", false},
        ReplyCase{"postNullSection", "POST", kCfg, R"({"S":null})", 201, kText, "{\"S\":{}}\n",
                  true},
        ReplyCase{"postEmptySection", "POST", kCfg, R"({"S":{}})", 201, kText, "{\"S\":{}}\n",
                  true},
        ReplyCase{"postNumberValue", "POST", kCfg, R"({"S":{"k":5}})", 400, kText,
                  "Invalid config entry  cannot read number as text in S.k\n", false},
        ReplyCase{"postSectionText", "POST", kCfg, R"({"S":"x"})", 400, kText,
                  "Invalid config entry  cannot read string as section in S\n", false},
        ReplyCase{"postArray", "POST", kCfg, R"([1])", 400, kText,
                  "Invalid config entry  cannot read array as configuration items\n", false},
        ReplyCase{"postNotJson", "POST", kCfg, "hello", 400, kText,
                  "Invalid config entry  " + parseJson("hello").err.text() + "\n", false},
        ReplyCase{"postTrailingText", "POST", kCfg, R"({"S":{}} {})", 400, kText,
                  "Invalid config entry  " + parseJson(R"({"S":{}} {})").err.text() + "\n", false},
        ReplyCase{"postEmptyBody", "POST", kCfg, "", 400, kText,
                  "Invalid config entry  " + parseJson("").err.text() + "\n", false},
        ReplyCase{"delete", "DELETE", kCfg, "", 200, "", "", true},
        ReplyCase{"listing", "GET", kCfg, "", 200, kJson,
                  "{\"Old\":{\"UserPassword\":\"*******\",\"x\":\"\\u003c\\u0026\\u003e\"}}\n",
                  false},
        ReplyCase{"status", "GET", kSt, "", 200, kJson, "{\"PluginStatus\":\"NOT-CONFIGURED\"}\n",
                  false},
        ReplyCase{"putConfig", "PUT", kCfg, "{}", 405, "", "", false},
        ReplyCase{"patchConfig", "PATCH", kCfg, "", 405, "", "", false},
        ReplyCase{"headConfig", "HEAD", kCfg, "", 405, "", "", false},
        ReplyCase{"lowerGet", "get", kCfg, "", 405, "", "", false},
        ReplyCase{"postStatus", "POST", kSt, "{}", 405, "", "", false},
        ReplyCase{"headStatus", "HEAD", kSt, "", 405, "", "", false},
        ReplyCase{"trailingSlash", "GET", kCfg + "/", "", 404, kText, "404 page not found\n",
                  false},
        ReplyCase{"otherPath", "GET", "/kovra/plugins", "", 404, kText, "404 page not found\n",
                  false},
        ReplyCase{"doubledSlash", "GET", "/kovra//plugins/Plugin.Integrated.5307-aa103/status?a=1",
                  "", 301, "", "", false, kSt + "?a=1"},
        ReplyCase{"dotDot", "POST", kCfg + "/../config", "{}", 301, "", "", false, kCfg}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndpointTest, SettingsFileFollowsPostsAndDeletes)
{
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    struct Step
    {
        std::string method;
        std::string body;
        std::string file;
        std::string status;
    };
    const Step steps[] = {
        {"POST", R"({"S":{"a":"1","b":"2","c":"3"}})", R"({"S":{"a":"1","b":"2","c":"3"}})",
         "CONFIG-CHANGED"},
        {"POST", R"({"a":{"AdminPassword":"se\"cr<et"}})",
         R"({"S":{"a":"1","b":"2","c":"3"},"a":{"AdminPassword":"se\"cr\u003cet"}})",
         "CONFIG-CHANGED"},
        {"POST", R"({"S":{"z":"\u2028"}})",
         R"({"S":{"z":"\u2028"},"a":{"AdminPassword":"se\"cr\u003cet"}})", "CONFIG-CHANGED"},
        {"DELETE", "", "{}", "NOT-CONFIGURED"},
        {"POST", R"({"B":{"k":"v"}})", R"({"B":{"k":"v"}})", "CONFIG-CHANGED"},
        {"POST", R"({"a":null})", R"({"B":{"k":"v"},"a":{}})", "CONFIG-CHANGED"},
    };
    for (const auto& s : steps)
    {
        const RawReply reply = client.roundTrip(s.method, kCfg, s.body);
        EXPECT_EQ(reply.status(), s.method == "POST" ? 201 : 200);
        EXPECT_EQ(readFile(root.itemsFile()), s.file);
        EXPECT_EQ(pluginStatus().get(), s.status);
        struct stat st
        {
        };
        ASSERT_EQ(::stat(root.itemsFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(GetConfigValue("B", "k"), "v");
    const RawReply listing = client.roundTrip("GET", kCfg);
    EXPECT_EQ(listing.body, "{\"B\":{\"k\":\"v\"},\"a\":{}}\n");
    const std::string printed = log.text();
    EXPECT_NE(printed.find("Save config entries \n"), std::string::npos);
    EXPECT_NE(printed.find("Remove config entries \n"), std::string::npos);

    // A masked value never shows in a reply, only in the store and the file.
    client.roundTrip("POST", kCfg, R"({"Cred":{"dbPASSWORDx":"hunter2"}})");
    EXPECT_EQ(client.roundTrip("GET", kCfg).body.find("hunter2"), std::string::npos);
    EXPECT_NE(readFile(root.itemsFile()).find("hunter2"), std::string::npos);
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

TEST_F(EndpointTest, StatusIsRewrittenAndParsed)
{
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    struct Case
    {
        std::string status;
        std::string body;
        std::string storedAfter;
    };
    const Case cases[] = {
        {R"(error "https://x" <a> & b)",
         R"({"PluginStatus":"error 'https://x' \u003ca\u003e \u0026 b"})",
         R"(error 'https://x' <a> & b)"},
        {R"(line\nbreak)", R"({"PluginStatus":"line\nbreak"})", R"(line\nbreak)"},
        {R"(bad \q escape)", "null", R"(bad \q escape)"},
        {R"(ends in \)", "null", R"(ends in \)"},
        {"tab\there", "null", "tab\there"},
    };
    for (const auto& c : cases)
    {
        pluginStatus().set(c.status);
        const RawReply reply = client.roundTrip("GET", kSt);
        EXPECT_EQ(reply.status(), 200);
        EXPECT_EQ(reply.get("content-type"), kJson);
        EXPECT_EQ(reply.body, c.body + "\n") << c.status;
        EXPECT_EQ(pluginStatus().get(), c.storedAfter);
    }
    const std::string printed = log.text();
    EXPECT_NE(printed.find("getStatus  {\"PluginStatus\" : \"error 'https://x' <a> & b\"}\n"),
              std::string::npos)
        << printed;
}

TEST_F(EndpointTest, StartsAfterStorageWaitAndLoad)
{
    std::filesystem::remove(root.storage() + "/ready");
    writeFile(root.itemsFile(), R"({"T":{"Password":"p","Hysteresis":"4"}})");
    clock.onWait(
        [&](Duration at)
        {
            if (at == std::chrono::seconds(15))
            {
                root.makeReady();
            }
        });
    InProcessEndpoint endpoint(clock);
    EXPECT_EQ(log.text(), "File not found!! Retry \nFile not found!! Retry \n"
                          "File not found!! Retry \nFile found!! Exit \n"
                          "Plugin Secure storage found\n"
                          " load config entries :   map[T:map[Hysteresis:4 Password:*******]]\n"
                          "Successfully loaded items.json file\n");
    EXPECT_EQ(clock.elapsed(), std::chrono::seconds(15));
    EXPECT_EQ(GetConfigValue("T", "Hysteresis"), "4");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(EndpointTest, MissingSettingsFileIsReported)
{
    InProcessEndpoint endpoint(clock);
    EXPECT_EQ(log.text(), "File found!! Exit \nPlugin Secure storage found\n"
                          "items.json File not found!!!\n");
}

TEST_F(EndpointTest, LateSettingsFileIsLoadedBeforeFirstSave)
{
    std::filesystem::remove(root.storage() + "/ready");
    InProcessEndpoint endpoint(clock);
    EXPECT_EQ(clock.elapsed(), std::chrono::seconds(60));
    EXPECT_NE(log.text().find("Plugin Secure storage NOT FOUND!!!\n"), std::string::npos);

    // The storage comes up with the user's settings after the wait gave up.
    writeFile(root.itemsFile(), R"({"Keep":{"k":"v"},"S":{"old":"1"}})");
    RawClient client(socketPath());
    EXPECT_EQ(client.roundTrip("POST", kCfg, R"({"S":{"new":"2"}})").status(), 201);
    EXPECT_EQ(readFile(root.itemsFile()), R"({"Keep":{"k":"v"},"S":{"new":"2"}})");

    // Loaded once only: a later change of the file on disk is not merged.
    writeFile(root.itemsFile(), R"({"Other":{}})");
    EXPECT_EQ(client.roundTrip("GET", kCfg).body,
              "{\"Keep\":{\"k\":\"v\"},\"S\":{\"new\":\"2\"}}\n");
}

TEST_F(EndpointTest, LateSettingsFileIsShownByFirstListing)
{
    std::filesystem::remove(root.storage() + "/ready");
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, "{}\n");
    writeFile(root.itemsFile(), R"({"Keep":{"AdminPassword":"v"}})");
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, "{\"Keep\":{\"AdminPassword\":\"*******\"}}\n");
}

TEST_F(EndpointTest, ListeningFailures)
{
    // A file left at the socket path: never removed, listening fails.
    writeFile(socketPath(), "stale");
    {
        ConfigServer server(makeConfigRouter(kPluginId));
        const Error err = runConfigEndpoint(server, kInstance, clock);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "listen unix " + socketPath() + ": bind: Address already in use");
        EXPECT_EQ(readFile(socketPath()), "stale");
    }
    // The socket directory is missing.
    std::filesystem::remove_all(root.root() + "/run");
    {
        ConfigServer server(makeConfigRouter(kPluginId));
        const Error err = runConfigEndpoint(server, kInstance, clock);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "listen unix " + socketPath() + ": bind: No such file or directory");
    }
    EXPECT_EQ(log.text(), ""); // nothing waited, nothing loaded
}

TEST_F(EndpointTest, KeepAlivePipelinedAndLargeRequests)
{
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    // Three requests in one write are answered in order on one connection.
    client.send(RawClient::request("POST", kCfg, R"({"S":{"k":"1"}})") +
                RawClient::request("GET", kCfg) + RawClient::request("GET", kSt));
    EXPECT_EQ(client.readReply().status(), 201);
    EXPECT_EQ(client.readReply().body, "{\"S\":{\"k\":\"1\"}}\n");
    EXPECT_EQ(client.readReply().body, "{\"PluginStatus\":\"CONFIG-CHANGED\"}\n");

    // A body above 1 MiB and a header of several hundred KiB are accepted.
    const std::string big(3 * 1024 * 1024, 'x');
    std::string pad;
    for (int i = 0; i < 10; ++i)
    {
        pad += "X-Pad" + std::to_string(i) + ": " + std::string(60 * 1024, 'p') + "\r\n";
    }
    client.send(RawClient::request("POST", kCfg, R"({"Big":{"v":")" + big + "\"}}", pad));
    const RawReply reply = client.readReply();
    EXPECT_EQ(reply.status(), 201);
    EXPECT_EQ(GetConfigValue("Big", "v").size(), big.size());

    // Expect: 100-continue gets its interim reply before the body is sent.
    client.send("POST " + kCfg +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n"
                "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.readReply().status(), 100);
    client.send(R"({"S":null}  )");
    EXPECT_EQ(client.readReply().status(), 201);
    EXPECT_EQ(client.roundTrip("GET", kSt).status(), 200);

    // A body that cannot be read (broken chunk framing): 400 with the read
    // error, then the connection closes.
    RawClient broken(socketPath());
    broken.send("POST " + kCfg +
                " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "zz\r\n{}\r\n0\r\n\r\n");
    const RawReply bad = broken.readReply();
    EXPECT_EQ(bad.status(), 400);
    EXPECT_TRUE(bad.body.starts_with("Invalid config entry  ")) << bad.body;
    EXPECT_TRUE(bad.body.ends_with("\n"));
    EXPECT_GT(bad.body.size(), std::string("Invalid config entry  \n").size());
    EXPECT_EQ(bad.get("connection"), "close");
    EXPECT_TRUE(broken.readReply().statusLine.empty());

    // One header field longer than 64 KiB is refused; the server goes on.
    RawClient other(socketPath());
    other.send(RawClient::request("GET", kSt, "", "X-Long: " + std::string(70000, 'l') + "\r\n"));
    EXPECT_EQ(other.readReply().status(), 400);
    EXPECT_EQ(client.roundTrip("GET", kSt).status(), 200);
}

TEST_F(EndpointTest, HugeDeclaredBodyLengthLeavesServerRunning)
{
    InProcessEndpoint endpoint(clock);
    {
        // Declares about 33 GiB and sends a few bytes of it, then goes away.
        RawClient greedy(socketPath());
        ASSERT_TRUE(greedy.send("POST " + kCfg +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 35555555558\r\n\r\n"
                                R"({"A":{"k":"v"}})"));
        RawClient other(socketPath());
        for (int i = 0; i < 20; ++i)
        {
            ASSERT_EQ(other.roundTrip("GET", kSt).status(), 200);
        }
    }
    RawClient client(socketPath());
    EXPECT_EQ(client.roundTrip("POST", kCfg, R"({"S":{"k":"1"}})").status(), 201);
    EXPECT_EQ(GetConfigValue("S", "k"), "1");
    EXPECT_EQ(GetConfigValue("A", "k"), "");
}

TEST_F(EndpointTest, CurlAsClient)
{
    InProcessEndpoint endpoint(clock);
    const std::string out = root.root() + "/curl.out";
    const std::string cmd = "curl -s -i --unix-socket " + socketPath() +
                            " -X POST --data-binary '{\"C\":{\"Password\":\"x\",\"k\":\"v\"}}' "
                            "http://localhost" +
                            kCfg + " > " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string text = readFile(out);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 201 Created\r\n")) << text;
    EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\n\r\n{\"C\":{\"Password\":\"*******\",\"k\":\"v\"}}\n")) << text;
    EXPECT_EQ(GetConfigValue("C", "Password"), "x");
}

} // namespace
} // namespace tg::testing
