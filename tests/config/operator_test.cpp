// The operator's paths: the health document and the stored shutdown records,
// through the endpoint's router against a temporary root with real files.

#include "operator_fixture.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "status/protection_health.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace tg
{
namespace
{

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// Builds a record that differs from the others only in n, which feeds the confirming reading and
// the last digit of the seconds: record(1) confirms at 97 and ends in 03:13:21Z. Keep n within 0
// to 9, since a second digit would make the time malformed.
ShutdownRecord record(int n)
{
    // The values are positional. In the JSON, 95 comes out as FirstReading, 92 as
    // ShutdownTemperature and 30 as Hysteresis; the unset last member adds nothing to the
    // document.
    return {"CPU1",      95,    96 + n, 92,
            30,          "204", "204",  "2026-12-15T03:13:2" + std::to_string(n) + "Z",
            std::nullopt};
}

using OperatorTest = testing::OperatorPathsTest;

// Walks one health record through a sequence of states and compares the whole document after each.
// The steps build on one another: counters, readings and elapsed time carry over, so moving or
// inserting a step changes the bodies expected after it.
TEST_F(OperatorTest, HealthFollowsTheProtection)
{
    struct Step
    {
        const char* name;
        std::function<void()> change;
        // The complete expected document without its final newline. An empty string means that
        // only the Protection member is checked.
        std::string body;
    };
    // The process-wide record that the router also reads; the fixture has put it on the virtual
    // clock, so ages move only when a step sleeps.
    auto& h = protectionHealth();
    const std::vector<Step> steps = {
        {"before anything", [] {},
         R"({"CPUs":{"CPU1":{"AgeSeconds":null,"Reading":null,"Source":null}},)"
         R"("EventStream":{"LastError":null,"LastEventAgeSeconds":null,"Reconnects":0,"State":"connecting"},)"
         R"("Hysteresis":null,"PowerReadError":null,"Protection":"starting","Settings":"defaults: storage not ready","ShutdownTemperature":null,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"host off, two CPUs watched",
         [&]
         {
             // Adds CPU2 to the document at once, with null members until its first reading is
             // noted.
             h.setWatchedCpus(2);
             h.setState(ProtectionState::hostOff);
         },
         R"({"CPUs":{"CPU1":{"AgeSeconds":null,"Reading":null,"Source":null},)"
         R"("CPU2":{"AgeSeconds":null,"Reading":null,"Source":null}},)"
         R"("EventStream":{"LastError":null,"LastEventAgeSeconds":null,"Reconnects":0,"State":"connecting"},)"
         R"("Hysteresis":null,"PowerReadError":null,"Protection":"host-off","Settings":"defaults: storage not ready","ShutdownTemperature":null,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"active with a reading from the stream",
         [&]
         {
             // Threshold first, then hysteresis. The Settings text stays as it was, because this
             // call supplies only the two numbers.
             h.setSettings(92, 30);
             h.setState(ProtectionState::monitoring);
             h.streamConnected();
             h.streamEvent();
             h.noteReading(1, 45, ReadingSource::event);
             h.noteReading(2, 47, ReadingSource::event);
             // The half second shows that ages are cut to whole seconds, not rounded: 7.5 s is
             // reported as 7.
             clock.sleepFor(7500ms);
         },
         R"({"CPUs":{"CPU1":{"AgeSeconds":7,"Reading":45,"Source":"event"},)"
         R"("CPU2":{"AgeSeconds":7,"Reading":47,"Source":"event"}},)"
         R"("EventStream":{"LastError":null,"LastEventAgeSeconds":7,"Reconnects":0,"State":"connected"},)"
         R"("Hysteresis":30,"PowerReadError":null,"Protection":"active","Settings":"defaults: storage not ready","ShutdownTemperature":92,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"degraded: stream refused, fallback reads",
         [&]
         {
             h.streamError("bad response from event source: 503 Service Unavailable");
             h.streamReconnect();
             h.setFallbackReads(true);
             // Only CPU2 is read again, so the two ages part: after the next 60 s CPU1 stands at
             // 67.5 s, reported as 67, and CPU2 at 60 with the source poll.
             h.noteReading(2, 51, ReadingSource::poll);
             clock.sleepFor(60s);
         },
         R"({"CPUs":{"CPU1":{"AgeSeconds":67,"Reading":45,"Source":"event"},)"
         R"("CPU2":{"AgeSeconds":60,"Reading":51,"Source":"poll"}},)"
         R"("EventStream":{"LastError":"bad response from event source: 503 Service Unavailable",)"
         R"("LastEventAgeSeconds":67,"Reconnects":1,"State":"connecting"},)"
         R"("Hysteresis":30,"PowerReadError":null,"Protection":"degraded","Settings":"defaults: storage not ready","ShutdownTemperature":92,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"degraded: the power state unknown, readings fresh",
         [&]
         {
             // Reconnecting changes the state but keeps LastError and the count of reconnects,
             // which remain as history.
             h.streamConnected();
             h.setFallbackReads(false);
             // Noting a reading does not count as a stream event: with no streamEvent call here,
             // LastEventAgeSeconds stays at 67 while both reading ages drop to 0.
             h.noteReading(1, 46, ReadingSource::event);
             h.noteReading(2, 52, ReadingSource::event);
             // With the stream connected, fallback off and both readings new, this failure is the
             // one thing left that makes the protection degraded; the next step clears it and gets
             // active again.
             h.powerReadFailed("read response: end of stream");
         },
         R"({"CPUs":{"CPU1":{"AgeSeconds":0,"Reading":46,"Source":"event"},)"
         R"("CPU2":{"AgeSeconds":0,"Reading":52,"Source":"event"}},)"
         R"("EventStream":{"LastError":"bad response from event source: 503 Service Unavailable",)"
         R"("LastEventAgeSeconds":67,"Reconnects":1,"State":"connected"},)"
         R"("Hysteresis":30,"PowerReadError":"read response: end of stream",)"
         R"("Protection":"degraded","Settings":"defaults: storage not ready","ShutdownTemperature":92,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"active again once the power is answered", [&] { h.powerReadAnswered(); },
         R"({"CPUs":{"CPU1":{"AgeSeconds":0,"Reading":46,"Source":"event"},)"
         R"("CPU2":{"AgeSeconds":0,"Reading":52,"Source":"event"}},)"
         R"("EventStream":{"LastError":"bad response from event source: 503 Service Unavailable",)"
         R"("LastEventAgeSeconds":67,"Reconnects":1,"State":"connected"},)"
         R"("Hysteresis":30,"PowerReadError":null,"Protection":"active","Settings":"defaults: storage not ready","ShutdownTemperature":92,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"a reading from before a host-off pause is not made fresh by resuming",
         [&]
         {
             h.setState(ProtectionState::hostOff);
             // Time goes on counting during the pause: the readings age from 0 to 100 s and the
             // last event from 67.5 to 167.5 s. Going back to monitoring therefore reports
             // degraded, although the same state with readings 7 s old was active.
             clock.sleepFor(100s);
             h.setState(ProtectionState::monitoring);
         },
         R"({"CPUs":{"CPU1":{"AgeSeconds":100,"Reading":46,"Source":"event"},)"
         R"("CPU2":{"AgeSeconds":100,"Reading":52,"Source":"event"}},)"
         R"("EventStream":{"LastError":"bad response from event source: 503 Service Unavailable",)"
         R"("LastEventAgeSeconds":167,"Reconnects":1,"State":"connected"},)"
         R"("Hysteresis":30,"PowerReadError":null,"Protection":"degraded","Settings":"defaults: storage not ready","ShutdownTemperature":92,)"
         R"("Shutdowns":{"Count":0,"Last":null}})"},
        {"held by ShutdownOpt",
         [&]
         {
             h.setFallbackReads(false);
             h.setState(ProtectionState::heldShutdownOpt);
         },
         ""},
    };
    // Each change is applied just before its request, so the document shows the state after that
    // step and all earlier ones.
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.name);
        s.change();
        const Reply w = get("/health");
        EXPECT_EQ(w.status, 200U);
        ASSERT_NE(w.header("Content-Type"), nullptr);
        EXPECT_EQ(*w.header("Content-Type"), kJsonContentType);
        if (!s.body.empty())
        {
            // The endpoint ends the document with a newline that the table leaves out.
            EXPECT_EQ(w.body, s.body + "\n");
        }
        else
        {
            EXPECT_NE(w.body.find(R"("Protection":"held-shutdown-opt")"), std::string::npos);
        }
    }
    // Both paths are read-only: another method is refused with 405 instead of being treated as a
    // read.
    EXPECT_EQ(get("/health", "POST").status, 405U);
    EXPECT_EQ(get("/shutdowns", "DELETE").status, 405U);
}

// Adds more records than are kept, drops the in-memory state and reads everything back from the
// file. The list is cut to the limit while the count goes on.
TEST_F(OperatorTest, RecordsSurviveARestartNewestFirstAtMostTwenty)
{
    for (int i = 0; i < 22; ++i)
    {
        // The remainder keeps the argument to one digit; the last round has i = 21 and so adds
        // record(1). A false result means that the record reached the file.
        EXPECT_FALSE(shutdownLog().add(record(i % 10)));
    }
    struct stat st
    {
    };
    ASSERT_EQ(::stat(shutdownsFile().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: only the owner may read or write
    // the records.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    shutdownLog().forget(); // as after a restart of the service
    // The first use after forget, so this request has to load the records from the file.
    const Reply list = get("/shutdowns");
    EXPECT_EQ(list.status, 200U);
    const auto records = shutdownLog().records();
    ASSERT_EQ(records.size(), kMaxShutdownRecords);
    EXPECT_EQ(records.front(), record(1)); // the 22nd added
    EXPECT_EQ(list.body.substr(0, 2), "[{");
    EXPECT_EQ(list.body.back(), '\n');

    const Reply health = get("/health");
    // Count covers all 22 records ever added, not the ones still listed, and Last is the newest,
    // record(1), whose confirming reading is 96 + 1 = 97.
    EXPECT_NE(health.body.find(
                  R"("Shutdowns":{"Count":22,"Last":{"CPU":"CPU1","Comment":"204",)"
                  R"("ConfirmingReading":97,"FirstReading":95,"Hysteresis":30,"Reset":"204",)"
                  R"("ShutdownTemperature":92,"Time":"2026-12-15T03:13:21Z"}})"),
              std::string::npos)
        << health.body;
}

// Each kind of bad content must be moved aside unchanged, leave the log empty but usable, and not
// disturb the settings file in the same storage.
TEST_F(OperatorTest, UnreadableRecordsAreKeptAsideAndTheSettingsUntouched)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"Count\":3,"},
        {"wrong shape", R"({"Count":"3","Records":[]})"},
        {"a record missing a member", R"({"Count":1,"Records":[{"CPU":"CPU1"}]})"},
        {"fewer counted than kept",
         R"({"Count":0,"Records":[)" + std::string(R"({"CPU":"CPU1","Comment":"204",)"
                                                   R"("ConfirmingReading":97,"FirstReading":95,)"
                                                   R"("Hysteresis":30,"Reset":"204",)"
                                                   R"("ShutdownTemperature":92,"Time":"t"}]})")},
        {"empty", ""},
    };
    const std::string settings = R"({"ThermalPlugin":{"Hysteresis":"10"}})";
    std::size_t i = 0;
    for (const auto& [name, content] : cases)
    {
        SCOPED_TRACE(name);
        // Without this the log would keep the record added in the previous round and would not
        // read the new content.
        shutdownLog().forget();
        writeFile(root.itemsFile(), settings);
        writeFile(shutdownsFile(), content);
        // The request is what triggers the load, and with it the move aside; the checks below
        // depend on it having run.
        EXPECT_NE(get("/health").body.find(R"("Shutdowns":{"Count":0,"Last":null})"),
                  std::string::npos);
        // Each one under a name of its own: an earlier one is never replaced.
        const std::string aside =
            shutdownsFile() + ".corrupt" + (i == 0 ? std::string() : "." + std::to_string(i));
        // The first copy is named .corrupt, the following ones .corrupt.1, .corrupt.2 and so on,
        // so the name depends on the copies left by earlier rounds.
        EXPECT_EQ(readFile(aside), content);
        EXPECT_FALSE(std::filesystem::exists(shutdownsFile()));
        // The new record starts a fresh file counting from 1; nothing is carried over from the
        // content set aside.
        EXPECT_FALSE(shutdownLog().add(record(1)));
        EXPECT_NE(readFile(shutdownsFile()).find(R"({"Count":1,"Records":[{"CPU":"CPU1")"),
                  std::string::npos);
        EXPECT_EQ(readFile(root.itemsFile()), settings);
        ++i;
    }
    // Checked again after the last round, to show that later copies left the earlier ones as they
    // were.
    for (std::size_t j = 0; j < i; ++j)
    {
        EXPECT_EQ(readFile(shutdownsFile() + ".corrupt" +
                           (j == 0 ? std::string() : "." + std::to_string(j))),
                  cases[j].second);
    }
}

// The number of kept copies is bounded. Once the names run out, a load leaves the unreadable file
// where it is, and only the next save overwrites it.
TEST_F(OperatorTest, WithEveryNameForKeptCopiesTakenTheUnreadableFileIsReplacedBySaving)
{
    // Fills the names in the scheme the log uses, the first without a number. The check of
    // .corrupt.9 below needs a limit of at least ten.
    for (std::size_t j = 0; j < kMaxCorruptCopies; ++j)
    {
        writeFile(shutdownsFile() + ".corrupt" + (j == 0 ? std::string() : "." + std::to_string(j)),
                  "kept " + std::to_string(j));
    }
    writeFile(shutdownsFile(), "torn");
    EXPECT_NE(get("/health").body.find(R"("Shutdowns":{"Count":0,"Last":null})"),
              std::string::npos);
    EXPECT_EQ(readFile(shutdownsFile()), "torn");
    EXPECT_EQ(readFile(shutdownsFile() + ".corrupt.9"), "kept 9");
    EXPECT_FALSE(shutdownLog().add(record(1)));
    EXPECT_NE(readFile(shutdownsFile()).find(R"({"Count":1,)"), std::string::npos);
    EXPECT_EQ(readFile(shutdownsFile() + ".corrupt"), "kept 0");
}

// A file that cannot be read at the moment is not the same as a file with bad content: it must be
// neither moved aside nor overwritten, and the read is tried again on a later use.
TEST_F(OperatorTest, RecordsThatCannotBeReadNowAreLeftAloneAndReadLater)
{
    const std::string stored =
        R"({"Count":5,"Records":[{"CPU":"CPU2","Comment":"204","ConfirmingReading":97,)"
        R"("FirstReading":95,"Hysteresis":30,"Reset":"204","ShutdownTemperature":92,)"
        R"("Time":"t"}]})";
    // Reading the records fails with no free descriptor, or opens and then
    // fails (EISDIR) as on an I/O error.
    enum class Obstacle
    {
        noFreeDescriptor,
        readError,
    };
    const std::pair<const char*, Obstacle> cases[] = {
        {"no free descriptor", Obstacle::noFreeDescriptor},
        {"read error", Obstacle::readError},
    };
    // UBSan checks the dynamic type of a virtual call's object through a
    // pipe the first time it meets that type, which cannot work with every
    // descriptor taken: one document made beforehand introduces the types.
    get("/health");
    for (const auto& [name, obstacle] : cases)
    {
        SCOPED_TRACE(name);
        shutdownLog().forget();
        writeFile(shutdownsFile(), stored);
        {
            // Optional, so that the descriptors can be given back before the end of the block. It
            // is filled only after the stored file has been written, since writing needs a
            // descriptor itself.
            std::optional<testing::NoFreeDescriptors> noFreeDescriptor;
            if (obstacle == Obstacle::noFreeDescriptor)
            {
                noFreeDescriptor.emplace();
            }
            else
            {
                // A directory in the file's place can be opened for reading, but the read itself
                // fails. The real file waits under another name.
                std::filesystem::rename(shutdownsFile(), shutdownsFile() + ".away");
                std::filesystem::create_directory(shutdownsFile());
            }
            EXPECT_NE(get("/health").body.find(R"("Shutdowns":{"Count":0,"Last":null})"),
                      std::string::npos);
            // A record made meanwhile is kept in memory, not written over
            // the records that could not be read.
            EXPECT_TRUE(shutdownLog().add(record(1)));
            // Must come before the file is read back below, which needs a free descriptor; it does
            // nothing in the read error case.
            noFreeDescriptor.reset();
            if (obstacle == Obstacle::readError)
            {
                std::filesystem::remove(shutdownsFile());
                std::filesystem::rename(shutdownsFile() + ".away", shutdownsFile());
            }
        }
        // A position of 0 means that the file begins with this text, so the five stored records
        // are still counted there.
        EXPECT_EQ(readFile(shutdownsFile()).find(R"({"Count":5,)"), 0U);
        EXPECT_FALSE(std::filesystem::exists(shutdownsFile() + ".corrupt"));
        // The next use reads them, and the record made meanwhile is written.
        EXPECT_NE(get("/health").body.find(R"("Shutdowns":{"Count":6,)"), std::string::npos);
        // The record made meanwhile is newer than the stored one, so CPU1 comes first.
        EXPECT_EQ(readFile(shutdownsFile()).find(R"({"Count":6,"Records":[{"CPU":"CPU1")"), 0U);
    }
}

TEST_F(OperatorTest, RecordSavedWhenOnlyTheDirectoryFlushFailsIsNoFailure)
{
    // In force until the end of the test, so it covers the save below.
    testing::FailingDirectorySync failing;
    EXPECT_FALSE(shutdownLog().add(record(1)));
    EXPECT_EQ(readFile(shutdownsFile()).find(R"({"Count":1,)"), 0U);
}

// The clean-up goes by the records file's own name: a temporary file of another file in the same
// directory stays.
TEST_F(OperatorTest, LoadRemovesTheRecordsLeftoverTemporaryFiles)
{
    writeFile(shutdownsFile() + ".tmp-Ab12Cd", R"({"Count":)");
    writeFile(root.storage() + "/items.json.tmp-Ab12Cd", R"({"s":)");
    shutdownLog().load();
    EXPECT_FALSE(std::filesystem::exists(shutdownsFile() + ".tmp-Ab12Cd"));
    // The settings file's own leftovers are the settings load's business.
    EXPECT_TRUE(std::filesystem::exists(root.storage() + "/items.json.tmp-Ab12Cd"));
}

// While the storage is not ready, a record waits in memory and the existing file is left alone; a
// load after it becomes ready merges the two and saves.
TEST_F(OperatorTest, RecordBeforeTheStorageIsReadyIsKeptAndWrittenLater)
{
    // Takes back the marker for a ready storage that the fixture's constructor set up.
    std::filesystem::remove(root.storage() + "/ready");
    writeFile(shutdownsFile(),
              R"({"Count":5,"Records":[{"CPU":"CPU2","Comment":"204","ConfirmingReading":97,)"
              R"("FirstReading":95,"Hysteresis":30,"Reset":"204","ShutdownTemperature":92,)"
              R"("Time":"t"}]})");
    EXPECT_TRUE(shutdownLog().add(record(3)));
    EXPECT_EQ(readFile(shutdownsFile()).find(R"({"Count":5,)"), 0U);
    // Written as soon as the file has been read, without waiting for
    // another record.
    root.makeReady();
    shutdownLog().load();
    EXPECT_EQ(readFile(shutdownsFile()).find(R"({"Count":6,"Records":[{"CPU":"CPU1")"), 0U);
    // With the file read and the storage ready, adding writes straight away again.
    EXPECT_FALSE(shutdownLog().add(record(4)));
    const auto records = shutdownLog().records();
    // The stored file counts 5 but lists a single record, so two additions give three records here
    // and a count of 7 in the health document.
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0], record(4));
    EXPECT_EQ(records[1], record(3));
    EXPECT_EQ(records[2].cpu, "CPU2");
    EXPECT_NE(get("/health").body.find(R"("Shutdowns":{"Count":7,)"), std::string::npos);
}

} // namespace
} // namespace tg
