// The endpoint over its real Unix socket: the reply table, the settings file
// after a sequence of changes, changes whose save fails, the plugin status,
// start-up order, a storage that comes up late, listening failures,
// keep-alive, replies to HEAD and large requests.

#include "common/json_in.hpp"
#include "config_test_support.hpp"
#include "support/case_name.hpp"

#include <regex>

namespace tg::testing
{
namespace
{

// Each test gets its own temporary root, log capture and fake clock. The endpoint is not a member:
// a test starts it in its own body, so it can first arrange files, the store or the clock, and the
// endpoint is gone before these members are destroyed.
class EndpointTest : public ::testing::Test
{
  protected:
    // Puts the ready marker in place, so an endpoint started later finds its storage at the first
    // look. LateStorageTest overrides this without calling it.
    void SetUp() override
    {
        root.makeReady();
    }
    std::string socketPath() const
    {
        return endpointSocketPath(kInstance);
    }
    // Copies the items while holding the shared lock. The caller can then compare the copy with a
    // later one without locking, while the server's thread goes on.
    static Item store()
    {
        std::shared_lock lock(itemStore().mutex);
        return itemStore().items;
    }

    TempRoot root;
    LogCapture log;
    FakeClock clock;
};

// One request and what must come back for it. The reply fields are compared whole, so a changed
// space or escape fails the row.
struct ReplyCase
{
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string contentType; // "" = no Content-Type header
    std::string replyBody;
    // Whether the items in memory differ after the request from those just before it.
    bool storeChanges;
    // Rows that do not redirect leave this out, and the test then expects no location in the
    // reply.
    std::string location = "";
};

// GoogleTest calls this when it prints a row, for example in a failure. A field added to ReplyCase
// shows there only if it is added here too.
void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "method", c.method);
    printField(os, "target", c.target);
    printField(os, "body", c.body);
    printField(os, "status", c.status);
    printField(os, "contentType", c.contentType);
    printField(os, "replyBody", c.replyBody);
    printField(os, "storeChanges", c.storeChanges);
    printField(os, "location", c.location);
}

const std::string kCfg = configPath();
const std::string kSt = statusPath();
// Content types are compared character by character: the JSON one has no space after the
// semicolon, the text one has.
const std::string kJson = "application/json;charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

// Gives one section S with n keys and no spaces: keys(2) is {"S":{"k0":"v","k1":"v"}}. Up to n =
// 10 the keys are also in sorted order, so keys(10) serves both as the body sent and, with a
// newline, as the reply expected. A key k10 would sort between k1 and k2 and break that.
std::string keys(int n)
{
    std::string s = R"({"S":{)";
    for (int i = 0; i < n; ++i)
    {
        // The comma goes before each key but the first, so no trailing comma can arise, and n = 0
        // gives an empty section.
        s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v\"";
    }
    return s + "}}";
}

class ReplyTable : public EndpointTest, public ::testing::WithParamInterface<ReplyCase>
{
};

// Runs one row against a seeded store and an endpoint of its own. Replies are checked first, then
// the effect on the store and on the plugin status.
TEST_P(ReplyTable, AnswersByteExact)
{
    {
        // The store belongs to the whole process, so it is set here rather than left as another
        // test had it. The seed has a name that must be masked and a value that must be escaped,
        // which the listing row relies on. The block ends the lock before the endpoint starts,
        // whose threads need the same mutex.
        std::unique_lock lock(itemStore().mutex);
        itemStore().items = {{"Old", {{"UserPassword", "pw"}, {"x", "<&>"}}}};
    }
    InProcessEndpoint endpoint(clock);
    const ReplyCase& c = GetParam();
    // Taken after the endpoint has started, so nothing that start-up does to the store counts as a
    // change made by the request.
    const Item before = store();
    RawClient client(socketPath());
    const RawReply reply = client.roundTrip(c.method, c.target, c.body);
    EXPECT_EQ(reply.status(), c.status) << reply.statusLine;
    EXPECT_EQ(reply.body, c.replyBody);
    EXPECT_EQ(reply.get("content-type"), c.contentType);
    // A missing header and an empty one would both read as "" above; this tells them apart.
    EXPECT_EQ(reply.has("content-type"), !c.contentType.empty());
    EXPECT_EQ(reply.get("location"), c.location);
    if (c.status == 404)
    {
        EXPECT_EQ(reply.get("x-content-type-options"), "nosniff");
    }
    EXPECT_EQ(store() != before, c.storeChanges);
    // A request that changes nothing must leave the status alone too. Rows that change the store
    // are left out here because an accepted POST sets CONFIG-CHANGED.
    if (!c.storeChanges)
    {
        EXPECT_EQ(pluginStatus().get(), "NOT-CONFIGURED");
    }
}

// An accepted POST answers with just the section it sent, keys sorted, passwords masked and <, >
// and & escaped: k and AdminPassword come back as AdminPassword, then k. A body must hold exactly
// one section of at most ten keys; null counts as no section, while a null section counts as an
// empty one. The parse error rows take their text from parseJson itself, so they fix the prefix
// and newline around it, not its wording. Methods are case-sensitive, and an unclean path is
// redirected with its query kept.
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
    CaseName{});

// The steps share one endpoint and one connection, and each builds on the store the one before
// left, so their order matters.
TEST_F(EndpointTest, SettingsFileFollowsPostsAndDeletes)
{
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    struct Step
    {
        std::string method;
        std::string body;
        // The whole settings file after the step, with passwords in the clear.
        std::string file;
        std::string status;
    };
    // A POST replaces its section whole and keeps the others: after the third step S holds only z,
    // its a, b and c are gone, and section a is untouched. S comes before a because names sort by
    // byte value, capitals first. DELETE leaves a file holding {} rather than no file, and a null
    // section is saved as {}.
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
        // Read without waiting: the file must already be saved when the reply arrives.
        EXPECT_EQ(readFile(root.itemsFile()), s.file);
        EXPECT_EQ(pluginStatus().get(), s.status);
        struct stat st
        {
        };
        ASSERT_EQ(::stat(root.itemsFile().c_str(), &st), 0);
        // The mask drops the file type and keeps the permission and special bits. The file holds
        // passwords in the clear, so only its owner may read or write it, after each save and not
        // just the first.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(GetConfigValue("B", "k"), "v");
    const RawReply listing = client.roundTrip("GET", kCfg);
    EXPECT_EQ(listing.body, "{\"B\":{\"k\":\"v\"},\"a\":{}}\n");
    const std::string printed = log.text();
    // Searched for rather than compared whole, since the log also holds the lines from start-up.
    EXPECT_NE(printed.find("Save config entries \n"), std::string::npos);
    EXPECT_NE(printed.find("Remove config entries \n"), std::string::npos);

    // A masked value never shows in a reply, only in the store and the file.
    client.roundTrip("POST", kCfg, R"({"Cred":{"dbPASSWORDx":"hunter2"}})");
    EXPECT_EQ(client.roundTrip("GET", kCfg).body.find("hunter2"), std::string::npos);
    EXPECT_NE(readFile(root.itemsFile()).find("hunter2"), std::string::npos);
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

// A status request puts the stored text between quotes in a JSON object and parses the result.
// Double quotes are first turned into single ones, in the stored status as well; text that still
// does not parse is answered as null with status 200.
TEST_F(EndpointTest, StatusIsRewrittenAndParsed)
{
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    struct Case
    {
        std::string status;
        std::string body;
        // Reading the status can change it, so the stored text is checked after each request.
        std::string storedAfter;
    };
    // In the second row the backslash and n are two characters that the parser reads as a line
    // break, which the reply escapes again. The last three do not parse: \q is no JSON escape, a
    // final backslash escapes the closing quote, and a raw tab is not allowed inside a JSON
    // string. Those three stay in the store as they were.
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
    // The logged text is the one before parsing: quotes already replaced, but < and & not yet
    // escaped as in the reply.
    EXPECT_NE(printed.find("getStatus  {\"PluginStatus\" : \"error 'https://x' <a> & b\"}\n"),
              std::string::npos)
        << printed;
}

// Start-up runs on the fake clock: wait for the marker, then load the settings file. The
// endpoint's constructor returns once both are done, so the log can be compared right after it.
TEST_F(EndpointTest, StartsAfterStorageWaitAndLoad)
{
    // The fixture has already made the marker; without this the first look would succeed and
    // nothing would wait.
    std::filesystem::remove(root.storage() + "/ready");
    writeFile(root.itemsFile(), R"({"T":{"Password":"p","Hysteresis":"4"}})");
    // Runs during the waits and makes the marker when the clock reaches 15 s. The looks at 0, 5
    // and 10 s fail, which gives the three Retry lines, and the look at 15 s finds it.
    clock.onWait(
        [&](Duration at)
        {
            if (at == std::chrono::seconds(15))
            {
                root.makeReady();
            }
        });
    InProcessEndpoint endpoint(clock);
    // The whole log is compared, which fixes the order of the steps as well. The loaded settings
    // are printed with sorted keys and the password masked.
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
    // The owner and the group may connect to the socket, others may not.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Having no settings file is not a failure: the endpoint starts, and the log says so in place of
// the two lines of a load.
TEST_F(EndpointTest, MissingSettingsFileIsReported)
{
    InProcessEndpoint endpoint(clock);
    EXPECT_EQ(log.text(), "File found!! Exit \nPlugin Secure storage found\n"
                          "items.json File not found!!!\n");
}

// A save makes a temporary file, writes it and renames it over the settings file. Each value makes
// one of these steps fail.
enum class Obstruction
{
    settingsPathIsDirectory, // rename fails: EISDIR
    storageMissing,          // the temporary file cannot be made: ENOENT
    storageFull,             // the write fails: EFBIG
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. The last return is for values outside the enum.
std::string obstructionName(Obstruction o)
{
    switch (o)
    {
        case Obstruction::settingsPathIsDirectory:
            return "settingsPathIsDirectory";
        case Obstruction::storageMissing:
            return "storageMissing";
        case Obstruction::storageFull:
            return "storageFull";
    }
    return "unknown";
}

// A change sent while the storage is obstructed, and the error it must be answered with.
struct FailedChangeCase
{
    const char* name;
    std::string method;
    std::string body;
    // Applied after a first change has been saved, so there is an earlier state that must survive.
    Obstruction obstruction;
    std::string error; // regex; ITEMS stands for the settings file's path
};

void PrintTo(const FailedChangeCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "method", c.method);
    printField(os, "body", c.body);
    printField(os, "obstruction", obstructionName(c.obstruction));
    printField(os, "error", c.error);
}

class FailedChangeTable : public EndpointTest,
                          public ::testing::WithParamInterface<FailedChangeCase>
{
};

// A change that cannot be saved must leave no trace. The test saves one change, obstructs the
// storage, sends the failing change, compares each place the settings show with its earlier state,
// then clears the obstruction and saves again.
TEST_P(FailedChangeTable, AnswersFiveHundredAndChangesNothing)
{
    const FailedChangeCase& c = GetParam();
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    ASSERT_EQ(client.roundTrip("POST", kCfg, R"({"Old":{"UserPassword":"pw","x":"1"}})").status(),
              201);
    // Differs from what a POST or a DELETE sets, so a failed change that touched the status would
    // show below.
    const std::string status = "CPU temperature monitoring started: ShutdownTemperature 90, "
                               "Hysteresis 30 secs";
    pluginStatus().set(status);
    const std::string listing = client.roundTrip("GET", kCfg).body;

    // Held by pointer because only one case needs the limit, and it must outlast the switch and be
    // lifted at a chosen point.
    std::unique_ptr<FileSizeLimit> full;
    switch (c.obstruction)
    {
        case Obstruction::settingsPathIsDirectory:
            std::filesystem::remove(root.itemsFile());
            // A file cannot be renamed onto a directory, so the temporary file is made and
            // written, and only the last step fails.
            std::filesystem::create_directories(root.itemsFile() + "/inside");
            break;
        case Obstruction::storageMissing:
            // Removes the directory with its marker and settings file, so not even the temporary
            // file can be made.
            std::filesystem::remove_all(root.storage());
            break;
        case Obstruction::storageFull:
            // The temporary file can be made but not written whole: the value in the body alone is
            // 5000 bytes.
            full = std::make_unique<FileSizeLimit>(4096);
            break;
    }
    // Taken after the obstruction, so the later comparison is with what the obstruction left, not
    // with the first save. The directory check beside it covers what reading a directory as a file
    // cannot tell.
    const std::string fileBefore = readFile(root.itemsFile());
    const bool fileWasDirectory = std::filesystem::is_directory(root.itemsFile());
    // Marks the end of the log so far, so that only the lines of the failing change are compared.
    const std::size_t logBefore = log.text().size();

    const RawReply reply = client.roundTrip(c.method, kCfg, c.body);
    // The limit covers just the one request.
    full.reset();
    EXPECT_EQ(reply.status(), 500) << reply.statusLine;
    EXPECT_EQ(reply.get("content-type"), kText);
    // Cuts the final newline. For an empty body the count would wrap to a huge number and substr
    // would give an empty string, so the checks below fail instead of an exception being thrown.
    const std::string reason = reply.body.substr(0, reply.body.size() - 1);
    EXPECT_TRUE(reply.body.ends_with("\n"));
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reply.body;
    // Puts a backslash before each character with a meaning in a regex, so the path matches only
    // itself: items.json becomes items\.json. In the replacement, $& stands for the character
    // found.
    const std::string itemsPattern =
        std::regex_replace(root.itemsFile(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The pattern must match the whole reason. Only the six characters at the end of the temporary
    // file's name are left open, as they differ from save to save.
    EXPECT_TRUE(std::regex_match(
        reason, std::regex(std::regex_replace(c.error, std::regex("ITEMS"), itemsPattern))))
        << reason;
    // The failed save's own line is printed, after the change's.
    const std::string changeLine =
        c.method == "POST" ? "Save config entries \n" : "Remove config entries \n";
    // The log gets the same text as the reply, and nothing else is printed.
    EXPECT_EQ(log.text().substr(logBefore), changeLine + reason + "\n");

    // Nothing changed: listing, lookups, settings file, plugin status.
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, listing);
    EXPECT_EQ(GetConfigValue("Old", "x"), "1");
    EXPECT_EQ(GetConfigValue("Old", "UserPassword"), "pw");
    // The refused section must not be in the store; a lookup that finds nothing gives an empty
    // string.
    EXPECT_EQ(GetConfigValue("New", "k"), "");
    EXPECT_EQ(readFile(root.itemsFile()), fileBefore);
    EXPECT_EQ(std::filesystem::is_directory(root.itemsFile()), fileWasDirectory);
    EXPECT_EQ(pluginStatus().get(), status);

    // Once the storage takes files again, the next change saves the whole store.
    std::filesystem::remove_all(root.itemsFile());
    // Puts the directory back where it was removed, and does nothing where it still exists. The
    // marker is not put back: this save works without it.
    std::filesystem::create_directories(root.storage());
    EXPECT_EQ(client.roundTrip("POST", kCfg, R"({"New":{"k":"v"}})").status(), 201);
    // Old is in the file again although its file was removed, because a save writes the store from
    // memory and not just the new section.
    EXPECT_EQ(readFile(root.itemsFile()),
              R"({"New":{"k":"v"},"Old":{"UserPassword":"pw","x":"1"}})");
    EXPECT_EQ(pluginStatus().get(), "CONFIG-CHANGED");
}

// Larger than the 4096 bytes that the storageFull case allows in a file.
const std::string kBigPost = R"({"New":{"k":")" + std::string(5000, 'v') + "\"}}";

// DELETE has no row for the full storage: it writes just {}, which fits within the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedChangeTable,
    ::testing::Values(
        FailedChangeCase{"postOntoDirectory", "POST", R"({"New":{"k":"v"}})",
                         Obstruction::settingsPathIsDirectory,
                         R"(rename ITEMS\.tmp-[A-Za-z0-9]{6} ITEMS: Is a directory)"},
        FailedChangeCase{"deleteOntoDirectory", "DELETE", "", Obstruction::settingsPathIsDirectory,
                         R"(rename ITEMS\.tmp-[A-Za-z0-9]{6} ITEMS: Is a directory)"},
        FailedChangeCase{"postWithoutStorage", "POST", R"({"New":{"k":"v"}})",
                         Obstruction::storageMissing,
                         R"(open ITEMS\.tmp-[A-Za-z0-9]{6}: No such file or directory)"},
        FailedChangeCase{"deleteWithoutStorage", "DELETE", "", Obstruction::storageMissing,
                         R"(open ITEMS\.tmp-[A-Za-z0-9]{6}: No such file or directory)"},
        FailedChangeCase{"postOntoFullStorage", "POST", kBigPost, Obstruction::storageFull,
                         R"(write ITEMS\.tmp-[A-Za-z0-9]{6}: File too large)"}),
    CaseName{});

// The storage wait gives up at 60 s; the loader then looks every 5 s. The
// gate holds it before each look so the test can change the world between.
class LateStorageTest : public EndpointTest
{
  protected:
    // Takes the marker away and does not call the base version, so start-up finds a storage
    // directory that is not ready.
    void SetUp() override
    {
        std::filesystem::remove(root.storage() + "/ready");
    }
    // The storage comes up with the user's earlier settings.
    void storageComesUp() const
    {
        // The marker comes last: once it is there the loader may read the settings file, which
        // must be complete by then.
        std::filesystem::create_directories(root.storage());
        writeFile(root.itemsFile(), kLateFile);
        root.makeReady();
    }

    // Fake clock time at which start-up stops waiting. The loader's looks are counted from here:
    // 65 s, 70 s and so on.
    static constexpr Duration kGaveUp = std::chrono::seconds(60);
    static constexpr const char* kLateFile = R"({"Keep":{"k":"v"},"S":{"old":"1"}})";
    // Waits up to 60 s pass on their own, so start-up runs through; later ones are held until step
    // or open moves the bound. It uses the base class's clock, which is built before it and
    // destroyed after it.
    ClockGate gate{clock, kGaveUp};
};

// Walks the loader through two looks: one at 65 s with a settings file but no marker, which must
// load nothing, and one after the marker has appeared, which loads. Listings in between must show
// the empty store and not start a load themselves.
TEST_F(LateStorageTest, LateFileIsLoadedOnItsOwnAndNeverByAListing)
{
    InProcessEndpoint endpoint(clock, &gate);
    ASSERT_TRUE(gate.waitHeldPast(kGaveUp)); // before the loader's first look
    EXPECT_NE(log.text().find("Plugin Secure storage NOT FOUND!!!\n"), std::string::npos);

    // The storage is there but not ready yet: neither the loader nor a
    // listing loads what it holds, and what the protection reads stays.
    writeFile(root.itemsFile(), R"({"T":{"AdminPassword":"pw","Hysteresis":"4"}})");
    writeFile(root.itemsFile() + ".tmp-Ab12Cd", R"({"T":)"); // an interrupted save
    RawClient client(socketPath());
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, "{}\n");
    // Lets the loader look once, at 65 s, and holds it again before the next look.
    ASSERT_TRUE(gate.step(kGaveUp + kStorageRetryWait));
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, "{}\n");
    EXPECT_EQ(GetConfigValue("T", "Hysteresis"), "");
    const std::size_t logBefore = log.text().size();

    // The marker appears after the loader's look at 65 s: its next look
    // loads; a listing before that still changes nothing.
    root.makeReady();
    // The clock stands at 65 s when the marker appears. The next look is at 70 s, so the load
    // comes 5 s later, within the 10 s checked below.
    const Duration appeared = kGaveUp + kStorageRetryWait;
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, "{}\n");
    EXPECT_EQ(GetConfigValue("T", "Hysteresis"), "");
    gate.open(std::chrono::hours(1));
    // The loader has its own thread, so its result is polled for rather than expected at once.
    ASSERT_TRUE(eventually([] { return GetConfigValue("T", "Hysteresis") == "4"; }));
    EXPECT_LE(clock.elapsed() - appeared, std::chrono::seconds(10));
    // The lines are written once the loaded settings are in the store.
    ASSERT_TRUE(
        eventually([&] { return log.text().ends_with("Successfully loaded items.json file\n"); }));
    // Nothing but the load itself was logged since the mark, so the listings in between printed
    // nothing.
    EXPECT_EQ(log.text().substr(logBefore),
              "Plugin Secure storage found\n"
              " load config entries :   map[T:map[AdminPassword:******* Hysteresis:4]]\n"
              "Successfully loaded items.json file\n");
    EXPECT_EQ(client.roundTrip("GET", kCfg).body,
              "{\"T\":{\"AdminPassword\":\"*******\",\"Hysteresis\":\"4\"}}\n");
    // The load also clears away the temporary file of the interrupted save.
    EXPECT_FALSE(std::filesystem::exists(root.itemsFile() + ".tmp-Ab12Cd"));
    // Loading leaves the settings file as it was, with the password unmasked.
    EXPECT_EQ(readFile(root.itemsFile()), R"({"T":{"AdminPassword":"pw","Hysteresis":"4"}})");
}

// A change made while the loader still waits for the storage, and where the store and the file
// must stand once the loader is done.
struct LateChangeCase
{
    const char* name;
    bool storageFirst; // the storage is ready before the change, else after
    // No row sets this together with storageFirst, as it would remove the storage that had just
    // come up.
    bool saveFails;    // no storage directory at the change
    std::string method;
    std::string body;
    int status;
    std::string listing;   // after the loader's next look
    std::string file;      // the settings file then
    // Read only when storageFirst is set.
    bool noMarker = false; // the storage comes up with its file but no marker
};

void PrintTo(const LateChangeCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "storageFirst", c.storageFirst);
    printField(os, "saveFails", c.saveFails);
    printField(os, "method", c.method);
    printField(os, "body", c.body);
    printField(os, "status", c.status);
    printField(os, "listing", c.listing);
    printField(os, "file", c.file);
    printField(os, "noMarker", c.noMarker);
}

class LateChangeTable : public LateStorageTest, public ::testing::WithParamInterface<LateChangeCase>
{
};

// The loader is held before its first look while the change and the storage's arrival happen in
// the row's order. It is then let go, and the result is checked after its thread has ended.
TEST_P(LateChangeTable, LateLoadNeverUndoesAnAnsweredChange)
{
    const LateChangeCase& c = GetParam();
    InProcessEndpoint endpoint(clock, &gate);
    ASSERT_TRUE(gate.waitHeldPast(kGaveUp));
    if (c.storageFirst)
    {
        storageComesUp();
        if (c.noMarker)
        {
            // Nothing sees the marker in between, because the loader is held at the gate and no
            // request has been sent yet.
            std::filesystem::remove(root.storage() + "/ready");
        }
    }
    if (c.saveFails)
    {
        // Without the directory the save fails, so the request must be answered with 500. In the
        // other rows the directory exists from the start, and a save works even without the
        // marker.
        std::filesystem::remove_all(root.storage());
    }
    RawClient client(socketPath());
    EXPECT_EQ(client.roundTrip(c.method, kCfg, c.body).status(), c.status);
    if (!c.storageFirst)
    {
        // Writes the late settings file over whatever the change saved. This is why the file and
        // the listing differ in the rows where the storage comes after a saved change.
        storageComesUp();
    }

    // Let the loader look, and wait until it is done (its thread ends).
    const std::size_t threads = threadsInProcess();
    gate.open(std::chrono::hours(1));
    ASSERT_TRUE(eventually([&] { return threadsInProcess() < threads; }));
    EXPECT_EQ(client.roundTrip("GET", kCfg).body, c.listing + "\n");
    EXPECT_EQ(readFile(root.itemsFile()), c.file);
    // In each row the late load is settled by now, either done by the loader or the change, or
    // given up because a saved change came first.
    EXPECT_FALSE(lateLoadPending());
}

// In storageThenPost the change loads Keep and S from the file, then replaces S whole: Keep stays,
// old is gone, and store and file agree. In postThenStorage the store has only the new S, while
// the file is the late one that was not merged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateChangeTable,
    ::testing::Values(
        // A change saved before the storage is ready makes the store the
        // user's own: the late file is not merged over it.
        LateChangeCase{"postThenStorage", false, false, "POST", R"({"S":{"new":"2"}})", 201,
                       R"({"S":{"new":"2"}})", R"({"Keep":{"k":"v"},"S":{"old":"1"}})"},
        LateChangeCase{"deleteThenStorage", false, false, "DELETE", "", 200, "{}",
                       R"({"Keep":{"k":"v"},"S":{"old":"1"}})"},
        // The storage is ready before the loader's next look: the change
        // loads the file first and builds on it.
        LateChangeCase{"storageThenPost", true, false, "POST", R"({"S":{"new":"2"}})", 201,
                       R"({"Keep":{"k":"v"},"S":{"new":"2"}})",
                       R"({"Keep":{"k":"v"},"S":{"new":"2"}})"},
        LateChangeCase{"storageThenDelete", true, false, "DELETE", "", 200, "{}", "{}"},
        // The file is there but the marker is not: the change reads the
        // file first rather than write over settings it never read.
        LateChangeCase{"fileWithoutMarkerThenPost", true, false, "POST", R"({"S":{"new":"2"}})",
                       201, R"({"Keep":{"k":"v"},"S":{"new":"2"}})",
                       R"({"Keep":{"k":"v"},"S":{"new":"2"}})", true},
        // A change that was not saved was not made: the late load still comes.
        LateChangeCase{"failedPostThenStorage", false, true, "POST", R"({"S":{"new":"2"}})", 500,
                       R"({"Keep":{"k":"v"},"S":{"old":"1"}})",
                       R"({"Keep":{"k":"v"},"S":{"old":"1"}})"},
        LateChangeCase{"failedDeleteThenStorage", false, true, "DELETE", "", 500,
                       R"({"Keep":{"k":"v"},"S":{"old":"1"}})",
                       R"({"Keep":{"k":"v"},"S":{"old":"1"}})"}),
    CaseName{});

TEST_F(EndpointTest, ListeningFailures)
{
    // A file left at the socket path: never removed, listening fails.
    writeFile(socketPath(), "stale");
    {
        ConfigServer server(makeConfigRouter(kPluginId));
        // The socket is set up before the wait for the storage and the load, so a failure returns
        // from here at once.
        const Error err = runConfigEndpoint(server, kInstance, clock);
        ASSERT_TRUE(err);
        // The lock beside the socket was obtained and it is the bind that fails, as the path is
        // taken.
        EXPECT_EQ(err.text(), "listen unix " + socketPath() + ": bind: Address already in use");
        EXPECT_EQ(readFile(socketPath()), "stale");
    }
    // The socket directory is missing.
    std::filesystem::remove_all(root.root() + "/run");
    {
        ConfigServer server(makeConfigRouter(kPluginId));
        const Error err = runConfigEndpoint(server, kInstance, clock);
        ASSERT_TRUE(err);
        // The lock file is made first, in the same directory as the socket, so a missing directory
        // shows as a lock error and bind is not reached.
        EXPECT_EQ(err.text(), "listen unix " + socketPath() + ": lock " + socketPath() +
                                  ".lock: No such file or directory");
    }
    EXPECT_EQ(log.text(), ""); // nothing waited, nothing loaded
}

// One connection carries the good requests from start to end, so a reply of the wrong length or a
// wrong close would upset the requests after it. The two bad requests use connections of their
// own.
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

    // A body and a header block just under their limits are accepted.
    const std::string big(kBodyLimit - 32, 'x');
    std::string pad;
    for (int i = 0; i < 10; ++i)
    {
        // Each field is 1510 bytes with its name and line end, so ten make 15100. With the request
        // line and the other fields the block stays under 16384 bytes, and no single field is near
        // that.
        pad += "X-Pad" + std::to_string(i) + ": " + std::string(1500, 'p') + "\r\n";
    }
    client.send(RawClient::request("POST", kCfg, R"({"Big":{"v":")" + big + "\"}}", pad));
    const RawReply reply = client.readReply();
    EXPECT_EQ(reply.status(), 201);
    // The value arrived whole, not cut at some buffer size.
    EXPECT_EQ(GetConfigValue("Big", "v").size(), big.size());

    // Expect: 100-continue gets its interim reply before the body is sent.
    client.send("POST " + kCfg +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n"
                "Expect: 100-continue\r\n\r\n");
    // The interim reply has to come first: a server that waited for the body here would wait for a
    // client that waits for it.
    EXPECT_EQ(client.readReply().status(), 100);
    // Ten characters of JSON and two spaces make the 12 bytes declared; spaces after the value are
    // accepted.
    client.send(R"({"S":null}  )");
    EXPECT_EQ(client.readReply().status(), 201);
    EXPECT_EQ(client.roundTrip("GET", kSt).status(), 200);

    // A body that cannot be read (broken chunk framing): 400 with the read
    // error, then the connection closes.
    RawClient broken(socketPath());
    // A chunk starts with its size in hex, and zz is no number, so the body cannot be read.
    broken.send("POST " + kCfg +
                " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "zz\r\n{}\r\n0\r\n\r\n");
    const RawReply bad = broken.readReply();
    EXPECT_EQ(bad.status(), 400);
    EXPECT_TRUE(bad.body.starts_with("Invalid config entry  ")) << bad.body;
    EXPECT_TRUE(bad.body.ends_with("\n"));
    // Some error text must follow the prefix; its wording is left open.
    EXPECT_GT(bad.body.size(), std::string("Invalid config entry  \n").size());
    EXPECT_EQ(bad.get("connection"), "close");
    // An empty status line means that no further reply came. After broken framing the server
    // cannot tell where a next request would begin.
    EXPECT_TRUE(broken.readReply().statusLine.empty());

    // One header field longer than 64 KiB is refused; the server goes on.
    RawClient other(socketPath());
    other.send(RawClient::request("GET", kSt, "", "X-Long: " + std::string(70000, 'l') + "\r\n"));
    EXPECT_EQ(other.readReply().status(), 431);
    // Asked on the first connection, which the other client's refusal must not disturb.
    EXPECT_EQ(client.roundTrip("GET", kSt).status(), 200);
}

// A HEAD request and the header it must get. The replies differ in whether the same answer to
// another method would have a body.
struct HeadCase
{
    const char* name;
    std::string target;
    int status;
    std::string contentLength; // what the same reply carries for any method
};

void PrintTo(const HeadCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "target", c.target);
    printField(os, "status", c.status);
    printField(os, "contentLength", c.contentLength);
}

class HeadTable : public EndpointTest, public ::testing::WithParamInterface<HeadCase>
{
};

// A reply to HEAD may declare a length but must not send a body. Stray bytes would be read as the
// start of the next reply, which the request sent behind it brings to light.
TEST_P(HeadTable, ReplyEndsWithItsHeaderOnAKeptConnection)
{
    const HeadCase& c = GetParam();
    InProcessEndpoint endpoint(clock);
    RawClient client(socketPath());
    // HEAD and a GET in one write: the GET's reply must follow the HEAD's
    // header directly.
    ASSERT_TRUE(client.send(RawClient::request("HEAD", c.target) + RawClient::request("GET", kSt)));
    // The argument tells the client that no body follows. It would otherwise take the 19 bytes
    // declared for a 404 from the reply to the GET.
    const RawReply head = client.readReply(true);
    EXPECT_EQ(head.status(), c.status) << head.statusLine;
    EXPECT_EQ(head.get("content-length"), c.contentLength);
    const RawReply next = client.readReply();
    EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next.body, "{\"PluginStatus\":\"NOT-CONFIGURED\"}\n");
    // Nothing may be left after the second reply, so no body came late either.
    EXPECT_EQ(client.unread(), "");
}

// The text "404 page not found" with its newline is 19 bytes; the 405 and 301 replies have no body
// and declare 0.
INSTANTIATE_TEST_SUITE_P(Cases, HeadTable,
                         ::testing::Values(HeadCase{"noRoute", "/nowhere", 404, "19"},
                                           HeadCase{"trailingSlash", kCfg + "/", 404, "19"},
                                           HeadCase{"config", kCfg, 405, "0"},
                                           HeadCase{"status", kSt, 405, "0"},
                                           HeadCase{"uncleanPath", "/kovra//plugins", 301, "0"}),
                         CaseName{});

// Here the route itself handles HEAD and sets a body, so it is the server that must leave the body
// out and still declare its length.
TEST_F(EndpointTest, HeadOnARouteOfItsOwnGetsTheLengthAndNoBody)
{
    // A router that answers HEAD itself, as a GET would be answered.
    Router router;
    // The same handler serves both methods and does not look at which one was used.
    const auto hello = [](Reply& w, const Request&) { w.body = "hello, world\n"; };
    router.handle("GET", "/x", hello);
    router.handle("HEAD", "/x", hello);
    ConfigServer server(std::move(router));
    ASSERT_FALSE(server.listen(socketPath()));
    // serve() runs until stop() is called, so it needs a thread of its own.
    std::thread serving([&] { server.serve(); });

    RawClient client(socketPath());
    ASSERT_TRUE(client.send(RawClient::request("HEAD", "/x") + RawClient::request("GET", "/x")));
    const RawReply head = client.readReply(true);
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    // "hello, world" and its newline make 13 bytes, the length of the body the GET below receives.
    EXPECT_EQ(head.get("content-length"), "13");
    // The handler sets no content type; a reply with a body then gets the plain text one.
    EXPECT_EQ(head.get("content-type"), kText);
    const RawReply get = client.readReply();
    EXPECT_EQ(get.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(get.body, "hello, world\n");
    EXPECT_EQ(client.unread(), "");

    // A HEAD whose header is refused: the 431 has no body either, and the
    // connection closes after it.
    RawClient refused(socketPath());
    refused.send(
        RawClient::request("HEAD", "/x", "", "X-Long: " + std::string(70000, 'l') + "\r\n"));
    // The header is refused before any route is chosen, yet the reply must still respect that the
    // method was HEAD.
    EXPECT_EQ(refused.readReply(true).status(), 431);
    EXPECT_TRUE(refused.readReply().statusLine.empty());
    EXPECT_EQ(refused.unread(), "");

    // stop() makes serve() return and must come before join(), which would otherwise wait for
    // good. Both come before the server and the router are destroyed.
    server.stop();
    serving.join();
}

// The declared length is far beyond the body limit and must not bring the server down or keep it
// from serving others.
TEST_F(EndpointTest, HugeDeclaredBodyLengthLeavesServerRunning)
{
    InProcessEndpoint endpoint(clock);
    {
        // Declares about 33 GiB and sends a few bytes of it, then goes away.
        RawClient greedy(socketPath());
        ASSERT_TRUE(greedy.send("POST " + kCfg +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 35555555558\r\n\r\n"
                                R"({"A":{"k":"v"}})"));
        // A second connection is served repeatedly while the first one is still open.
        RawClient other(socketPath());
        for (int i = 0; i < 20; ++i)
        {
            ASSERT_EQ(other.roundTrip("GET", kSt).status(), 200);
        }
    }
    RawClient client(socketPath());
    EXPECT_EQ(client.roundTrip("POST", kCfg, R"({"S":{"k":"1"}})").status(), 201);
    EXPECT_EQ(GetConfigValue("S", "k"), "1");
    // The bytes that did arrive form a complete configuration by themselves, but the request did
    // not, so they must not be taken as a change.
    EXPECT_EQ(GetConfigValue("A", "k"), "");
}

// The other tests read replies with the test client; this one has a separate HTTP client accept
// them.
TEST_F(EndpointTest, CurlAsClient)
{
    InProcessEndpoint endpoint(clock);
    const std::string out = root.root() + "/curl.out";
    // The command goes through the shell, hence the single quotes around the JSON. The -i option
    // puts the reply's header in the output file, and --data-binary sends the body unchanged. The
    // connection goes to the socket, so the host in the URL is not looked up.
    const std::string cmd = "curl -s -i --unix-socket " + socketPath() +
                            " -X POST --data-binary '{\"C\":{\"Password\":\"x\",\"k\":\"v\"}}' "
                            "http://localhost" +
                            kCfg + " > " + out;
    // Zero means that curl ran and got a reply it could read. An HTTP error status would give zero
    // as well, so the status line is checked separately.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string text = readFile(out);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 201 Created\r\n")) << text;
    EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // The blank line must be followed directly by the body, and the body by nothing more.
    EXPECT_TRUE(text.ends_with("\r\n\r\n{\"C\":{\"Password\":\"*******\",\"k\":\"v\"}}\n")) << text;
    // Only the reply is masked; the store has the password as it was sent.
    EXPECT_EQ(GetConfigValue("C", "Password"), "x");
}

} // namespace
} // namespace tg::testing
