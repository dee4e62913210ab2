// A settings file that fails to load is never written over: only a file
// read whole that holds no settings is corrupt (kept aside under the first
// free ".corrupt" name, defaults used, changes saved); one that cannot be
// opened or read is left as it is, its changes are refused with 503 until
// it is read, and it is read again every 5 s. The health document tells
// which.

#include "common/json_in.hpp"
#include "config_test_support.hpp"
#include "support/case_name.hpp"

#include <atomic>
#include <cerrno>
#include <functional>

namespace tg::testing
{
namespace
{

using namespace std::chrono_literals;

std::atomic<int> gOpenError{0};

// Every open for reading fails with gOpenError.
int failingOpen(const char* /*path*/)
{
    errno = gOpenError.load();
    return -1;
}

const std::string kStored = R"({"A":{"k":"v"},"B":{"n":"1"}})";
const std::string kPost = R"({"S":{"x":"y"}})";

struct LoadFailureCase
{
    const char* name;
    std::function<void(const TempRoot&)> prepare;
    // What the health document's "Settings" member says after the start;
    // ROOT stands for the test's root.
    std::string settings;
    // The file is kept under this name (relative to the storage), if any.
    std::string keptAs;
    // The file cannot be read: changes are refused until the cause is gone.
    int openError = 0;
    bool unreadable = false;
};

void PrintTo(const LoadFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class SettingsLoadTable : public ::testing::TestWithParam<LoadFailureCase>
{
  protected:
    void SetUp() override
    {
        root.makeReady();
    }
    void TearDown() override
    {
        setReadOpen(nullptr);
    }
    static std::string health()
    {
        RawClient client(endpointSocketPath(kInstance));
        const RawReply r =
            client.roundTrip("GET", std::string(kEndpointPrefix) + kPluginId + "/health");
        auto parsed = parseJson(r.body);
        if (parsed.err || !parsed.value.is_object())
        {
            return "no health document: " + r.body;
        }
        const auto* s = parsed.value.get_object().if_contains("Settings");
        return s != nullptr && s->is_string() ? std::string(s->get_string()) : "no Settings";
    }
    static RawReply change(const std::string& method, const std::string& body = "")
    {
        RawClient client(endpointSocketPath(kInstance));
        return client.roundTrip(method, configPath(), body);
    }
    std::string withRoot(const std::string& text) const
    {
        std::string out = text;
        const auto at = out.find("ROOT");
        if (at != std::string::npos)
        {
            out.replace(at, 4, root.root());
        }
        return out;
    }

    TempRoot root;
    LogCapture log;
    FakeClock clock;
};

TEST_P(SettingsLoadTable, StoreFileHealthAndTheNextChange)
{
    const LoadFailureCase& c = GetParam();
    c.prepare(root);
    if (c.openError != 0)
    {
        gOpenError = c.openError;
        setReadOpen(failingOpen);
    }
    const std::string before = std::filesystem::exists(root.itemsFile()) &&
                                       std::filesystem::is_regular_file(root.itemsFile())
                                   ? readFile(root.itemsFile())
                                   : std::string();
    // The retry every 5 s is held until the test steps the clock.
    ClockGate gate(clock, 1s);
    InProcessEndpoint endpoint(clock, &gate);

    // The store keeps its defaults.
    EXPECT_EQ(change("GET").body, "{}\n");
    EXPECT_EQ(health(), withRoot(c.settings));
    if (!c.keptAs.empty())
    {
        EXPECT_FALSE(std::filesystem::exists(root.itemsFile()));
        EXPECT_EQ(readFile(root.storage() + "/" + c.keptAs), before);
        EXPECT_NE(log.text().find("settings file " + root.itemsFile() + " corrupt: "),
                  std::string::npos)
            << log.text();
    }

    if (!c.unreadable)
    {
        // Defaults, and the next change is saved.
        EXPECT_EQ(change("POST", kPost).status(), 201);
        EXPECT_EQ(readFile(root.itemsFile()), kPost);
        if (!c.keptAs.empty())
        {
            EXPECT_EQ(readFile(root.storage() + "/" + c.keptAs), before);
        }
        return;
    }

    // Unreadable: the file is left alone and no change is saved over it.
    for (const char* method : {"POST", "DELETE", "POST"})
    {
        SCOPED_TRACE(method);
        const RawReply r = change(method, method == std::string("POST") ? kPost : "");
        EXPECT_EQ(r.status(), 503);
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
        EXPECT_TRUE(r.body.starts_with("settings not changed: settings file ")) << r.body;
    }
    EXPECT_EQ(change("GET").body, "{}\n");
    if (!before.empty())
    {
        EXPECT_EQ(readFile(root.itemsFile()), before);
    }
    // Said once, however often it is tried.
    const std::string said = log.text();
    std::size_t lines = 0;
    const std::string line = "settings file " + root.itemsFile() + " not read: ";
    for (auto at = said.find(line); at != std::string::npos; at = said.find(line, at + 1))
    {
        ++lines;
    }
    EXPECT_EQ(lines, 1U) << said;

    // The cause goes away: the next look, 5 s on, loads the file.
    setReadOpen(nullptr);
    if (std::filesystem::is_directory(root.itemsFile()))
    {
        std::filesystem::remove(root.itemsFile());
        writeFile(root.itemsFile(), kStored);
    }
    gate.open(6s);
    for (int i = 0; i < 5000 && health() != "loaded"; ++i)
    {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(health(), "loaded");
    EXPECT_EQ(change("POST", kPost).status(), 201);
    EXPECT_EQ(readFile(root.itemsFile()), R"({"A":{"k":"v"},"B":{"n":"1"},"S":{"x":"y"}})");
}

void store(const TempRoot& root, const std::string& content)
{
    writeFile(root.itemsFile(), content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoadTable,
    ::testing::Values(
        LoadFailureCase{"missing", [](const TempRoot&) {}, "defaults: file missing", ""},
        LoadFailureCase{"empty", [](const TempRoot& r) { store(r, ""); },
                        "defaults: file corrupt, kept as ROOT/mnt/storage/items.json.corrupt",
                        "items.json.corrupt"},
        LoadFailureCase{"truncatedJson",
                        [](const TempRoot& r) { store(r, R"({"A":{"k":"v"},"B":{"n")"); },
                        "defaults: file corrupt, kept as ROOT/mnt/storage/items.json.corrupt",
                        "items.json.corrupt"},
        LoadFailureCase{"wrongTopLevelType",
                        [](const TempRoot& r) { store(r, R"([{"A":{"k":"v"}}])"); },
                        "defaults: file corrupt, kept as ROOT/mnt/storage/items.json.corrupt",
                        "items.json.corrupt"},
        LoadFailureCase{"corruptWithEarlierCopyKept",
                        [](const TempRoot& r)
                        {
                            writeFile(r.itemsFile() + ".corrupt", "earlier");
                            store(r, "{");
                        },
                        "defaults: file corrupt, kept as ROOT/mnt/storage/items.json.corrupt.1",
                        "items.json.corrupt.1"},
        LoadFailureCase{"permissionDenied", [](const TempRoot& r) { store(r, kStored); },
                        "unreadable: open: Permission denied", "", EACCES, true},
        LoadFailureCase{"tooManyOpenFiles", [](const TempRoot& r) { store(r, kStored); },
                        "unreadable: open: Too many open files", "", EMFILE, true},
        LoadFailureCase{"readError",
                        [](const TempRoot& r) { std::filesystem::create_directory(r.itemsFile()); },
                        "unreadable: read: Is a directory", "", 0, true}),
    CaseName{});

} // namespace
} // namespace tg::testing
