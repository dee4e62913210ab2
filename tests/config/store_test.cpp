// The item store: lookups, the load and its failure table, the masked copy
// and its natural form, the settings file's exact bytes and mode, atomic
// replacement and its failures, the removal of leftover temporary files, the
// storage wait in virtual time and the late load.

#include "common/json_out.hpp"
#include "config_test_support.hpp"
#include "pluginhelper/config/config_late_load.hpp"
#include "support/case_name.hpp"

#include <functional>
#include <memory>
#include <regex>
#include <set>

namespace tg::testing
{
namespace
{

// Drives the shared item store and its settings file directly, with a temporary root for the
// storage and a log capture for the printed text. A test usually puts a map into the store, then
// loads, saves, waits or dispatches a request, and compares the store, the bytes on disk, the
// names in the directory and the log. Two locks are in play: the store's own mutex covers each
// read or replacement of the items, while changeMutex is held around a whole save, commit or late
// load. The table tests derive from this fixture and take their rows from small structs.
class StoreTest : public ::testing::Test
{
  protected:
    TempRoot root;
    LogCapture log;

    static void setStore(Item items)
    {
        std::unique_lock lock(itemStore().mutex);
        itemStore().items = std::move(items);
    }
    // Returns a copy made under the shared lock, so the result can be compared or saved after the
    // lock is gone.
    static Item store()
    {
        std::shared_lock lock(itemStore().mutex);
        return itemStore().items;
    }
    // Takes changeMutex first and keeps it until the file is written. The shared lock inside
    // store() is already released by then, so the save works from a snapshot and readers of the
    // items are not held up.
    static Error save()
    {
        std::lock_guard<std::mutex> change(itemStore().changeMutex);
        return saveItemsJsonFile(store());
    }
    // The names in the storage directory.
    std::set<std::string> storageEntries() const
    {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root.storage()))
        {
            names.insert(e.path().filename().string());
        }
        return names;
    }
};

TEST_F(StoreTest, FreshStoreAnswersEmptyText)
{
    EXPECT_EQ(GetConfigValue("ThermalPlugin", "Hysteresis"), "");
    setStore({{"ThermalPlugin", {{"Hysteresis", "5"}, {"Empty", ""}}}});
    EXPECT_EQ(GetConfigValue("ThermalPlugin", "Hysteresis"), "5");
    // A key stored with empty text gives the same answer as an absent key or section, so a caller
    // cannot tell them apart. Names are compared with their case, as the next line shows.
    EXPECT_EQ(GetConfigValue("ThermalPlugin", "Empty"), "");
    EXPECT_EQ(GetConfigValue("ThermalPlugin", "hysteresis"), "");
    EXPECT_EQ(GetConfigValue("Other", "Hysteresis"), "");
}

TEST_F(StoreTest, MaskedCopyAndNaturalForm)
{
    const Item items{{"zeta", {{"b", "2"}, {"a", "1"}}},
                     {"Alpha", {{"AdminPassWord", "secret"}, {"y", "v"}}},
                     {"beta", {}}};
    const Item masked = maskedCopy(items);
    // The key is recognised in spite of its mixed case and the Admin before it. The mask is seven
    // stars for a six-letter value, so it does not give away the length.
    EXPECT_EQ(masked.at("Alpha").at("AdminPassWord"), "*******");
    EXPECT_EQ(masked.at("Alpha").at("y"), "v");
    // Masking works on a copy; the values that get saved must stay readable.
    EXPECT_EQ(items.at("Alpha").at("AdminPassWord"), "secret");
    EXPECT_EQ(naturalForm(masked), "map[Alpha:map[AdminPassWord:******* y:v] beta:map[] "
                                   "zeta:map[a:1 b:2]]");
    EXPECT_EQ(naturalForm({}), "map[]");
}

struct LoadCase
{
    const char* name;
    std::string content;
    // The whole store after the load, not just what the file adds. A row where this equals the
    // starting store is checked as a corrupt file.
    Item expected;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "content", c.content);
    printField(os, "expected", c.expected);
}

class LoadTable : public StoreTest, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(LoadTable, MergesAsTheFailureTableSays)
{
    // Has to stay equal to kBefore, from which the rows are built: the comparison further down
    // uses it to choose between the corrupt and the loaded checks.
    const Item before{{"keep", {{"k", "v"}}}, {"B", {{"old", "x"}}}};
    setStore(before);
    writeFile(root.itemsFile(), GetParam().content);
    // Corrupt content answers true as well. False is for a file that is missing or cannot be read.
    EXPECT_TRUE(loadItemsJsonFile(root.itemsFile()));
    EXPECT_EQ(store(), GetParam().expected);
    if (GetParam().expected == before)
    {
        // Read whole, no settings: corrupt, kept aside, nothing merged.
        EXPECT_EQ(settingsLoad(), SettingsLoad::fileCorrupt);
        EXPECT_TRUE(log.text().starts_with("settings file " + root.itemsFile() + " corrupt: "))
            << log.text();
        EXPECT_FALSE(std::filesystem::exists(root.itemsFile()));
        EXPECT_EQ(readFile(root.itemsFile() + ".corrupt"), GetParam().content);
        return;
    }
    EXPECT_EQ(settingsLoad(), SettingsLoad::loaded);
    // The line lists the merged store, sections from before the load included, with passwords
    // masked.
    EXPECT_EQ(log.text(),
              " load config entries :   " + naturalForm(maskedCopy(GetParam().expected)) + "\n");
}

const Item kBefore{{"keep", {{"k", "v"}}}, {"B", {{"old", "x"}}}};

// Takes the base by value and returns it, so calls can be nested to build a row. The named section
// is replaced whole, not merged key by key, which is also how the load treats a section found in
// the file.
Item with(Item base, const std::string& name, Section s)
{
    base[name] = std::move(s);
    return base;
}

// In twoSections, B loses "old" and holds only "n". A section that is not an object becomes an
// empty section, and a value that is not a string becomes empty text; neither makes the file
// corrupt. For duplicates the last one wins: the second "a" replaces the first, so "k" is gone and
// only "j" is left. The invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTable,
    ::testing::Values(
        LoadCase{"notJson", "{not json", kBefore}, LoadCase{"empty", "", kBefore},
        LoadCase{"trailingText", R"({"a":{"k":"v"}} x)", kBefore},
        LoadCase{"array", R"([{"a":{}}])", kBefore}, LoadCase{"string", R"("a")", kBefore},
        LoadCase{"number", "12", kBefore}, LoadCase{"null", "null", kBefore},
        LoadCase{"twoSections", R"({"a":{"Password":"p","u":"x"},"B":{"n":"1"}})",
                 with(with(kBefore, "a", {{"Password", "p"}, {"u", "x"}}), "B", {{"n", "1"}})},
        LoadCase{"sectionNotObject", R"({"a":"text","b":[1],"c":null,"d":{"k":"v"}})",
                 with(with(with(with(kBefore, "a", {}), "b", {}), "c", {}), "d", {{"k", "v"}})},
        LoadCase{"valueNotString", R"({"a":{"n":5,"t":true,"o":{},"l":[],"z":null,"s":"ok"}})",
                 with(kBefore, "a",
                      {{"n", ""}, {"t", ""}, {"o", ""}, {"l", ""}, {"z", ""}, {"s", "ok"}})},
        LoadCase{"duplicates", R"({"a":{"k":"1","k":"2"},"a":{"j":"3"}})",
                 with(kBefore, "a", {{"j", "3"}})},
        LoadCase{"invalidUtf8", "{\"a\":{\"k\":\"x\xff\"}}",
                 with(kBefore, "a", {{"k", "x\xEF\xBF\xBD"}})}),
    CaseName{});

TEST_F(StoreTest, LoadOfAbsentOrUnreadableFileAnswersFalse)
{
    EXPECT_FALSE(loadItemsJsonFile(root.itemsFile()));
    // A missing file is an ordinary state, so the load itself prints nothing about it.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(settingsLoad(), SettingsLoad::fileMissing);
    // A directory exists but cannot be read as a file: unreadable, left as
    // it is, nothing merged.
    std::filesystem::create_directory(root.storage() + "/dir");
    EXPECT_FALSE(loadItemsJsonFile(root.storage() + "/dir"));
    EXPECT_EQ(settingsLoad(), SettingsLoad::unreadable);
    EXPECT_TRUE(store().empty());
    EXPECT_TRUE(std::filesystem::is_directory(root.storage() + "/dir"));
}

TEST_F(StoreTest, SaveWritesExactBytesWithMode0600)
{
    // An Error is true when it holds a failure, so false here means the save worked. An empty
    // store is still written, as an empty object.
    EXPECT_FALSE(save());
    EXPECT_EQ(readFile(root.itemsFile()), "{}");

    // Covers characters that JSON allows as they are but the writer escapes: <, >, & and U+2028,
    // given here as the bytes E2 80 A8. The names test the order, which goes by byte value with
    // capitals first: B before a, and K1 before k2 although it was listed second.
    setStore({{"a", {{"x", "<b> & \"q\" \\ \n\t\x01 \xE2\x80\xA8"}}},
              {"B", {{"k2", "v"}, {"K1", ""}}},
              {"empty", {}}});
    EXPECT_FALSE(save());
    EXPECT_EQ(
        readFile(root.itemsFile()),
        R"({"B":{"K1":"","k2":"v"},"a":{"x":"\u003cb\u003e \u0026 \"q\" \\ \n\t\u0001 \u2028"},"empty":{}})");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(root.itemsFile().c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so one of those being set
    // would fail the test too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // What was written reads back unchanged.
    const Item saved = store();
    // A load merges into what is there, so without emptying the store first, data missing from the
    // file would go unnoticed.
    setStore({});
    EXPECT_TRUE(loadItemsJsonFile(root.itemsFile()));
    EXPECT_EQ(store(), saved);
    // No temporary files stay behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.storage()))
    {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

struct SaveFailCase
{
    const char* name;
    // Makes the settings file impossible to replace; the returned guard
    // undoes what must not outlive the case.
    std::function<std::shared_ptr<void>(const TempRoot&)> obstruct;
    std::string error; // regex; ITEMS stands for the settings file's path
};

void PrintTo(const SaveFailCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "error", c.error);
}

class SaveFailTable : public StoreTest, public ::testing::WithParamInterface<SaveFailCase>
{
};

std::string escapeRegex(const std::string& text)
{
    // In the replacement, $& stands for the matched character, so each special character gets a
    // backslash in front: a.b becomes a\.b.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_P(SaveFailTable, AnswersTheErrorPrintsItAndLeavesTheFile)
{
    const SaveFailCase& c = GetParam();
    // A small save that works gives the cases an earlier file, which the failing save must then
    // leave alone.
    setStore({{"s", {{"k", "first"}}}});
    ASSERT_FALSE(save());
    // A store whose text is larger than a "full" storage takes.
    setStore({{"s", {{"k", std::string(4096, 'x')}}}});
    // Has to stay in scope across the save: a limit held by the guard ends when the last pointer
    // to it goes. Cases that change only the directory return an empty pointer.
    const auto guard = c.obstruct(root);
    const std::set<std::string> entriesBefore =
        std::filesystem::exists(root.storage()) ? storageEntries() : std::set<std::string>{};
    const std::string contentBefore = readFile(root.itemsFile());

    const Error err = save();
    ASSERT_TRUE(err);
    // The path is escaped before it goes into the pattern, so its dots match only dots. The six
    // characters after .tmp- differ from save to save and are matched by class.
    const std::regex want(
        std::regex_replace(c.error, std::regex("ITEMS"), escapeRegex(root.itemsFile())));
    EXPECT_TRUE(std::regex_match(err.text(), want)) << err.text();
    // Compares the whole log, so it also shows that the first, successful save printed nothing.
    EXPECT_EQ(log.text(), err.text() + "\n");
    // The previous file (or directory, or nothing) is as it was, and no
    // temporary file stays behind.
    EXPECT_EQ(readFile(root.itemsFile()), contentBefore);
    if (std::filesystem::exists(root.storage()))
    {
        EXPECT_EQ(storageEntries(), entriesBefore);
    }
    // The store is the caller's business: the save leaves it alone.
    EXPECT_EQ(GetConfigValue("s", "k").size(), 4096u);
}

// The cases stop a save at three different steps. In storageFull the text is 4110 bytes, 4096 of x
// and 14 of JSON around them, so a limit of 4096 breaks the write. With a directory at the
// settings path the temporary file is written and only the rename fails. With no storage directory
// the temporary file cannot even be opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailTable,
    ::testing::Values(SaveFailCase{"storageFull",
                                   [](const TempRoot&)
                                   { return std::make_shared<FileSizeLimit>(4096); },
                                   "write ITEMS\\.tmp-[A-Za-z0-9]{6}: File too large"},
                      SaveFailCase{"settingsPathIsDirectory",
                                   [](const TempRoot& r)
                                   {
                                       // The file has to go first, as a directory cannot be
                                       // created where a regular file stands.
                                       std::filesystem::remove(r.itemsFile());
                                       std::filesystem::create_directories(r.itemsFile() +
                                                                           "/inside");
                                       return std::shared_ptr<void>();
                                   },
                                   "rename ITEMS\\.tmp-[A-Za-z0-9]{6} ITEMS: Is a directory"},
                      SaveFailCase{"storageMissing",
                                   [](const TempRoot& r)
                                   {
                                       std::filesystem::remove_all(r.storage());
                                       return std::shared_ptr<void>();
                                   },
                                   "open ITEMS\\.tmp-[A-Za-z0-9]{6}: No such file or directory"}),
    CaseName{});

TEST_F(StoreTest, DirectoryFlushFailingAfterTheRenameIsAWarningAndTheChangeStands)
{
    // The new content is the file once the rename is done: a post or a
    // delete whose directory flush fails is answered as done, and memory,
    // file and plugin status all hold the change.
    struct Case
    {
        const char* name;
        const char* method;
        std::string body;
        unsigned status;
        std::string file;
        std::string pluginStatus;
        const char* entriesLine;
    };
    const Case cases[] = {
        {"post", "POST", R"({"ThermalPlugin":{"ShutdownOpt":"No"}})", 201,
         R"({"ThermalPlugin":{"ShutdownOpt":"No"}})", "CONFIG-CHANGED", "Save config entries "},
        {"delete", "DELETE", "", 200, "{}", "NOT-CONFIGURED", "Remove config entries "},
    };
    const Router router = makeConfigRouter(kPluginId);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // File, memory and plugin status are set afresh for each case, so the delete does not
        // depend on what the post left behind.
        writeFile(root.itemsFile(), R"({"ThermalPlugin":{"ShutdownOpt":"Yes"}})");
        setStore({{"ThermalPlugin", {{"ShutdownOpt", "Yes"}}}});
        pluginStatus().set("CPU temperature monitoring in progess, current CPU temperature 50 ");
        // The log keeps growing over both cases; its length at this point marks where the output
        // of this one begins.
        const std::string logBefore = log.text();
        // Declared outside the block so that the reply outlives the failing sync, which is meant
        // for this one request.
        Reply reply;
        {
            FailingDirectorySync failing;
            reply = router.dispatch(Request{c.method,
                                            std::string(kEndpointPrefix) + kPluginId + "/config",
                                            c.body, std::nullopt});
        }
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(readFile(root.itemsFile()), c.file);
        // Encoding the store gives the same bytes as the file, so memory and disk hold the same
        // change and neither was rolled back.
        EXPECT_EQ(encodeItem(store()), c.file);
        EXPECT_EQ(pluginStatus().get(), c.pluginStatus);
        EXPECT_EQ(log.text().substr(logBefore.size()),
                  std::string(c.entriesLine) + "\n" + "warning: settings saved, but sync " +
                      root.storage() + ": Input/output error\n");
        EXPECT_EQ(storageEntries(), (std::set<std::string>{"items.json"}));
    }
}

struct WaitCase
{
    const char* name;
    int markerAfterTries; // 0: present at once; -1: never
    // Each retry line goes with one wait, so this also gives the expected time: 3 lines mean 15 s.
    int retryLines;
    bool found;
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "markerAfterTries", c.markerAfterTries);
    printField(os, "retryLines", c.retryLines);
    printField(os, "found", c.found);
}

class WaitTable : public StoreTest, public ::testing::WithParamInterface<WaitCase>
{
};

TEST_P(WaitTable, TriesFiveSecondsApart)
{
    FakeClock clock;
    const WaitCase& c = GetParam();
    if (c.markerAfterTries == 0)
    {
        root.makeReady();
    }
    clock.onWait(
        [&](Duration at)
        {
            // The callback gets the time elapsed so far, not the length of one wait. With a value
            // of 3 the marker appears when that time is 15 s.
            if (c.markerAfterTries > 0 && at == c.markerAfterTries * kStorageRetryWait)
            {
                root.makeReady();
            }
        });
    EXPECT_EQ(waitforstorage(clock), c.found);
    std::string expected;
    for (int i = 0; i < c.retryLines; ++i)
    {
        expected += "File not found!! Retry \n";
    }
    if (c.found)
    {
        expected += "File found!! Exit \n";
    }
    EXPECT_EQ(log.text(), expected);
    // Rules out a wait that prints no line, and with it a further wait after the last retry.
    EXPECT_EQ(clock.elapsed(), c.retryLines * kStorageRetryWait);
    for (const auto& w : clock.waits())
    {
        EXPECT_EQ(w, std::chrono::seconds(5));
    }
}

// A marker that comes with the third wait is found by the fourth look. After the twelfth wait, at
// 60 s, there is no further look: a marker that appears just then is missed, and the result is the
// same as for one that never comes.
INSTANTIATE_TEST_SUITE_P(Cases, WaitTable,
                         ::testing::Values(WaitCase{"presentAtOnce", 0, 0, true},
                                           WaitCase{"afterThirdTry", 3, 3, true},
                                           WaitCase{"afterTwelfthTry", 12, 12, false},
                                           WaitCase{"never", -1, 12, false}),
                         CaseName{});

TEST_F(StoreTest, MarkerThatCannotBeQueriedCountsAsFound)
{
    // A path component that is a file gives ENOTDIR, not "does not exist".
    std::filesystem::remove_all(root.root() + "/mnt/storage");
    writeFile(root.root() + "/mnt/storage", "not a directory");
    FakeClock clock;
    EXPECT_TRUE(waitforstorage(clock));
    EXPECT_EQ(log.text(), "File found!! Exit \n");
    std::filesystem::remove(root.root() + "/mnt/storage");
    std::filesystem::create_directories(root.storage());
}

TEST_F(StoreTest, LateLoadNeedsMarkerAndAPendingLoad)
{
    // The late load expects its caller to hold changeMutex. It must not lock it again itself,
    // since std::mutex is not recursive.
    const auto lateLoad = []
    {
        std::lock_guard<std::mutex> change(itemStore().changeMutex);
        loadLateSettingsLocked();
    };
    writeFile(root.itemsFile(), R"({"late":{"Password":"p"}})");
    lateLoad(); // not armed: the storage wait found the storage
    EXPECT_EQ(GetConfigValue("late", "Password"), "");

    markLoadPending(true);
    lateLoad(); // no marker yet
    // Without the marker the load stays pending and prints nothing, so it can be tried again and
    // again without filling the log.
    EXPECT_TRUE(lateLoadPending());
    EXPECT_EQ(GetConfigValue("late", "Password"), "");
    EXPECT_EQ(log.text(), "");

    root.makeReady();
    lateLoad();
    EXPECT_FALSE(lateLoadPending());
    EXPECT_EQ(GetConfigValue("late", "Password"), "p");
    // This is the whole log up to here, so the two earlier calls added nothing. The one-letter
    // password shows as seven stars too.
    EXPECT_EQ(log.text(), "Plugin Secure storage found\n"
                          " load config entries :   map[late:map[Password:*******]]\n"
                          "Successfully loaded items.json file\n");

    // Loaded once only.
    writeFile(root.itemsFile(), R"({"other":{"k":"v"}})");
    lateLoad();
    EXPECT_EQ(GetConfigValue("other", "k"), "");

    // A saved change drops a pending load; an absent file settles it too.
    markLoadPending(true);
    {
        // The block releases the mutex before lateLoad() below locks it again on the same thread.
        std::lock_guard<std::mutex> change(itemStore().changeMutex);
        commitLocked({{"mine", {}}});
    }
    EXPECT_FALSE(lateLoadPending());
    // The marker is still in place, so the load gets as far as looking for the file, finds none
    // and is no longer pending.
    std::filesystem::remove(root.itemsFile());
    markLoadPending(true);
    lateLoad();
    EXPECT_FALSE(lateLoadPending());
    EXPECT_TRUE(log.text().ends_with("Plugin Secure storage found\nitems.json File not found!!!\n"))
        << log.text();
}

struct LeftoverCase
{
    const char* name;
    bool lateLoad;     // through the late load, else the start-up load
    bool settingsFile; // a settings file is there
};

void PrintTo(const LeftoverCase& c, std::ostream* os)
{
    *os << c.name;
    printField(os, "lateLoad", c.lateLoad);
    printField(os, "settingsFile", c.settingsFile);
}

class LeftoverTable : public StoreTest, public ::testing::WithParamInterface<LeftoverCase>
{
};

TEST_P(LeftoverTable, LoadRemovesOnlyTheSavesTemporaryFiles)
{
    // A save's temporary name is the settings file's name, .tmp- and exactly six letters or
    // digits.
    const std::set<std::string> leftovers = {"items.json.tmp-Ab12Cd", "items.json.tmp-000000",
                                             "items.json.tmp-zzzzzz"};
    // Near misses of that pattern: five characters, seven, an underscore, another file's name, no
    // .tmp- part and a letter in front. The last entry, "ready", is also the marker without which
    // the late load would not run.
    const std::set<std::string> others = {"items.json.tmp-Ab12C",
                                          "items.json.tmp-Ab12Cde",
                                          "items.json.tmp-Ab_2Cd",
                                          "other.json.tmp-Ab12Cd",
                                          "items.json.bak",
                                          "xitems.json.tmp-Ab12Cd",
                                          "ready"};
    for (const auto& name : leftovers)
    {
        writeFile(root.storage() + "/" + name, R"({"torn":)");
    }
    for (const auto& name : others)
    {
        writeFile(root.storage() + "/" + name, "keep");
    }
    // A directory of that name is nothing a save made.
    std::filesystem::create_directory(root.storage() + "/items.json.tmp-Dir123");
    // The expected names start from what must survive; the leftovers are left out, so one that is
    // not removed shows up as a difference.
    std::set<std::string> want = others;
    want.insert("items.json.tmp-Dir123");
    if (GetParam().settingsFile)
    {
        writeFile(root.itemsFile(), R"({"s":{"k":"v"}})");
        want.insert("items.json");
    }

    if (GetParam().lateLoad)
    {
        markLoadPending(true);
        // Held until the end of this branch, as the late load needs; the checks after it take only
        // the store's own lock.
        std::lock_guard<std::mutex> change(itemStore().changeMutex);
        loadLateSettingsLocked();
    }
    else
    {
        // Without a settings file the load answers false, but the leftovers must be gone all the
        // same, which the comparison below checks for both kinds of load.
        EXPECT_EQ(loadItemsJsonFile(root.itemsFile()), GetParam().settingsFile);
    }
    EXPECT_EQ(storageEntries(), want);
    EXPECT_EQ(GetConfigValue("s", "k"), GetParam().settingsFile ? "v" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftoverTable,
                         ::testing::Values(LeftoverCase{"startUp", false, true},
                                           LeftoverCase{"startUpWithoutFile", false, false},
                                           LeftoverCase{"late", true, true},
                                           LeftoverCase{"lateWithoutFile", true, false}),
                         CaseName{});

TEST_F(StoreTest, LateLoaderOnTheRealClockStopsAtOnce)
{
    // Its thread sleeps 5 s between looks; going away must not wait for that.
    const auto start = std::chrono::steady_clock::now();
    {
        LateSettingsLoader loader(realClock());
        // The marker was not created, so the load is still pending and the thread has something to
        // wait for when the loader is destroyed at the closing brace.
        EXPECT_TRUE(lateLoadPending());
    }
    // Two seconds is well below one 5 s sleep, so a destructor that sat the sleep out would fail,
    // while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
} // namespace tg::testing
