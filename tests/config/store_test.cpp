// The item store: lookups, the load and its failure table, the masked copy
// and its natural form, the settings file's exact bytes and mode, atomic
// replacement, the storage wait in virtual time and the lazy load.

#include "config_test_support.hpp"

#include <sys/resource.h>

#include <csignal>

namespace tg::testing
{
namespace
{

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
    static Item store()
    {
        std::shared_lock lock(itemStore().mutex);
        return itemStore().items;
    }
    static void save()
    {
        std::unique_lock lock(itemStore().mutex);
        saveItemsJsonFile();
    }
};

TEST_F(StoreTest, FreshStoreAnswersEmptyText)
{
    EXPECT_EQ(GetConfigValue("ThermalPlugin", "Hysteresis"), "");
    setStore({{"ThermalPlugin", {{"Hysteresis", "5"}, {"Empty", ""}}}});
    EXPECT_EQ(GetConfigValue("ThermalPlugin", "Hysteresis"), "5");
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
    EXPECT_EQ(masked.at("Alpha").at("AdminPassWord"), "*******");
    EXPECT_EQ(masked.at("Alpha").at("y"), "v");
    EXPECT_EQ(items.at("Alpha").at("AdminPassWord"), "secret");
    EXPECT_EQ(naturalForm(masked), "map[Alpha:map[AdminPassWord:******* y:v] beta:map[] "
                                   "zeta:map[a:1 b:2]]");
    EXPECT_EQ(naturalForm({}), "map[]");
}

struct LoadCase
{
    const char* name;
    std::string content;
    Item expected;
};

class LoadTable : public StoreTest, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(LoadTable, MergesAsTheFailureTableSays)
{
    const Item before{{"keep", {{"k", "v"}}}, {"B", {{"old", "x"}}}};
    setStore(before);
    writeFile(root.itemsFile(), GetParam().content);
    EXPECT_TRUE(loadItemsJsonFile(root.itemsFile()));
    EXPECT_EQ(store(), GetParam().expected);
    EXPECT_EQ(log.text(),
              " load config entries :   " + naturalForm(maskedCopy(GetParam().expected)) + "\n");
}

const Item kBefore{{"keep", {{"k", "v"}}}, {"B", {{"old", "x"}}}};

Item with(Item base, const std::string& name, Section s)
{
    base[name] = std::move(s);
    return base;
}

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
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, LoadOfAbsentFileAnswersFalseAndPrintsNothing)
{
    EXPECT_FALSE(loadItemsJsonFile(root.itemsFile()));
    EXPECT_EQ(log.text(), "");
    // A directory exists but cannot be read as a file: the merge sees nothing.
    std::filesystem::create_directory(root.storage() + "/dir");
    EXPECT_TRUE(loadItemsJsonFile(root.storage() + "/dir"));
    EXPECT_TRUE(store().empty());
}

TEST_F(StoreTest, SaveWritesExactBytesWithMode0600)
{
    save();
    EXPECT_EQ(readFile(root.itemsFile()), "{}");

    setStore({{"a", {{"x", "<b> & \"q\" \\ \n\t\x01 \xE2\x80\xA8"}}},
              {"B", {{"k2", "v"}, {"K1", ""}}},
              {"empty", {}}});
    save();
    EXPECT_EQ(
        readFile(root.itemsFile()),
        R"({"B":{"K1":"","k2":"v"},"a":{"x":"\u003cb\u003e \u0026 \"q\" \\ \n\t\u0001 \u2028"},"empty":{}})");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(root.itemsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // What was written reads back unchanged.
    const Item saved = store();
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

// Restores the file-size limit and SIGXFSZ handling on scope exit.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    FileSizeLimit(FileSizeLimit&&) = delete;
    FileSizeLimit& operator=(FileSizeLimit&&) = delete;

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(StoreTest, FailedSaveLeavesPreviousFileByteIdentical)
{
    setStore({{"s", {{"k", "first"}}}});
    save();
    const std::string before = readFile(root.itemsFile());

    // A write that fails part-way (the storage is "full" past 64 bytes).
    setStore({{"s", {{"k", std::string(4096, 'x')}}}});
    {
        FileSizeLimit limit(64);
        save();
    }
    EXPECT_EQ(readFile(root.itemsFile()), before);
    const std::string printed = log.text();
    EXPECT_NE(printed.find("write " + root.itemsFile() + ".tmp-"), std::string::npos) << printed;

    // The storage directory gone: nothing can be created, the error is printed.
    std::filesystem::remove_all(root.storage());
    save();
    EXPECT_NE(log.text().find("open " + root.itemsFile() + ".tmp-"), std::string::npos);
    std::filesystem::create_directories(root.storage());

    // Only the old file is in the directory after the failure: no temp left.
    writeFile(root.itemsFile(), before);
    {
        FileSizeLimit limit(64);
        save();
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.storage()))
    {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(readFile(root.itemsFile()), before);
}

struct WaitCase
{
    const char* name;
    int markerAfterTries; // 0: present at once; -1: never
    int retryLines;
    bool found;
};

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
    EXPECT_EQ(clock.elapsed(), c.retryLines * kStorageRetryWait);
    for (const auto& w : clock.waits())
    {
        EXPECT_EQ(w, std::chrono::seconds(5));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitTable,
                         ::testing::Values(WaitCase{"presentAtOnce", 0, 0, true},
                                           WaitCase{"afterThirdTry", 3, 3, true},
                                           WaitCase{"afterTwelfthTry", 12, 12, false},
                                           WaitCase{"never", -1, 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(StoreTest, LazyLoadMergesLateFileOnce)
{
    markLoadPending(true);
    {
        std::unique_lock lock(itemStore().mutex);
        loadPendingLocked(); // no file yet: still pending
    }
    EXPECT_TRUE(loadPending());
    writeFile(root.itemsFile(), R"({"late":{"Password":"p"}})");
    {
        std::unique_lock lock(itemStore().mutex);
        loadPendingLocked();
    }
    EXPECT_FALSE(loadPending());
    EXPECT_EQ(GetConfigValue("late", "Password"), "p");
    EXPECT_EQ(log.text(), " load config entries :   map[late:map[Password:*******]]\n");
}

} // namespace
} // namespace tg::testing
