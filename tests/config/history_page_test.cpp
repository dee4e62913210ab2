// The last hour as the operator sees it: the reading history ring, the
// flight recorder kept with each shutdown record, the history document and
// the status page, through the endpoint's router against a temporary root
// with real files.

#include "operator_fixture.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "pluginhelper/config/status_page.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>
#include <optional>
#include <utility>

namespace tg
{
namespace
{

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// Writes whole seconds in the form parseUtcTimestamp reads, such as 2026-12-15T03:13:22Z, so that
// the page can place a test record in time. The tm fields count years from 1900 and months from 0,
// hence the two additions.
std::string utcText(std::chrono::system_clock::time_point t)
{
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    ::gmtime_r(&s, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Builds a record with fixed values, leaving the tests to choose the time and the flight recorder.
// A null optional stands for a record saved without readings, which is not the same as an empty
// list of them.
ShutdownRecord record(std::string time, std::optional<std::vector<CpuHistory>> readings)
{
    return {"CPU1", 95, 96, 92, 30, "204", "204", std::move(time), std::move(readings)};
}

using HistoryPageTest = testing::OperatorPathsTest;

TEST_F(HistoryPageTest, HistoryKeepsTheHighestReadingOfEachStepForAnHour)
{
    // The fake clock stands still between sleeps, so the notes fall at exactly 0, 3, 9, 10 and 35
    // s and the first page is asked for at 37.5 s. Changing one sleep shifts the expected ages
    // after it.
    auto& h = readingHistory();
    h.setWatchedCpus(2);
    h.note(1, 45);
    clock.sleepFor(3s);
    h.note(1, 47); // the step's highest
    clock.sleepFor(6s);
    h.note(1, 44);
    h.note(3, 99); // no such CPU
    clock.sleepFor(1s);
    h.note(1, 50);       // the next step
    clock.sleepFor(25s); // a step without readings leaves a gap
    h.note(2, 61);
    clock.sleepFor(2500ms);

    // An age runs from the start of the step, not from the reading, and is cut to whole seconds.
    // CPU1's steps began at 0 and 10 s, giving 37 and 27. CPU2's reading at 35 s lies in the step
    // from 30 s, giving 7. CPU3 must not appear.
    Reply w = get("/history");
    EXPECT_EQ(w.status, 200U);
    ASSERT_NE(w.header("Content-Type"), nullptr);
    EXPECT_EQ(*w.header("Content-Type"), kJsonContentType);
    EXPECT_EQ(w.body,
              R"({"CPUs":{"CPU1":[{"AgeSeconds":37,"Reading":47},{"AgeSeconds":27,"Reading":50}],)"
              R"("CPU2":[{"AgeSeconds":7,"Reading":61}]},"SpanSeconds":3600,"StepSeconds":10})"
              "\n");

    // An hour on, the first step has left the hour; the second is its oldest.
    clock.sleepFor(3605s - 37500ms);
    // The clock now stands at 3605 s. The step that began at 0 would be 3605 s old, past the 3600
    // s span, while the one from 10 s is 3595 s old and stays.
    w = get("/history");
    EXPECT_EQ(w.body,
              R"({"CPUs":{"CPU1":[{"AgeSeconds":3595,"Reading":50}],)"
              R"("CPU2":[{"AgeSeconds":3575,"Reading":61}]},"SpanSeconds":3600,"StepSeconds":10})"
              "\n");
    EXPECT_EQ(get("/history", "POST").status, 405U);
}

TEST_F(HistoryPageTest, TheRingHoldsTheLastHourAndWraps)
{
    auto& h = readingHistory();
    h.setWatchedCpus(1);
    // Three hours of readings, one every 5 s.
    constexpr int kNotes = 3 * 720;
    for (int i = 0; i < kNotes; ++i)
    {
        // No sleep before the first note or after the last: the clock ends at 2159 * 5 = 10795 s,
        // exactly at the last reading.
        if (i > 0)
        {
            clock.sleepFor(5s);
        }
        h.note(1, i);
    }
    const auto hour = h.recent(kHistorySpan);
    ASSERT_EQ(hour.size(), 1U);
    ASSERT_EQ(hour[0].points.size(), kHistoryPoints);
    // The oldest step kept began at 10795 - 3595 = 7200 s. It took notes 1440 and 1441, and the
    // higher one is 2160 - 719 = 1441.
    EXPECT_EQ(hour[0].points.front(), (HistoryPoint{3595, kNotes - 719}));
    EXPECT_EQ(hour[0].points.back(), (HistoryPoint{5, kNotes - 1})) << "the open step counts";
    for (std::size_t i = 1; i < hour[0].points.size(); ++i)
    {
        // An even spacing of 10 s shows that the wrap neither skipped nor repeated a step, and
        // that the points come oldest first.
        EXPECT_EQ(hour[0].points[i - 1].ageSeconds - hour[0].points[i].ageSeconds, 10);
    }
    // The shorter span is read from the same ring: its 10 s steps run from 595 s down to the open
    // one at 5 s.
    const auto tenMinutes = h.recent(kFlightRecorderSpan);
    ASSERT_EQ(tenMinutes[0].points.size(), kFlightRecorderPoints);
    EXPECT_EQ(tenMinutes[0].points.front().ageSeconds, 595);
}

TEST_F(HistoryPageTest, FlightRecorderIsKeptWithTheRecordAndOlderRecordsStillLoad)
{
    std::vector<HistoryPoint> full;
    for (int i = 0; i < static_cast<int>(kFlightRecorderPoints); ++i)
    {
        // Ages run from 590 down to 0 s before the decision, one for each step of ten minutes.
        // Readings cycle through 90 to 96, so points lost or put out of order would fail the
        // comparison after reloading.
        full.push_back({590 - 10 * i, 90 + i % 7});
    }
    const ShutdownRecord withFlight =
        record("2026-12-15T03:13:22Z", std::vector<CpuHistory>{{1, full}, {2, {{20, 55}}}});
    // A false Error means success, so this expects the record to be stored. The file is then
    // checked as text, because a comparison of loaded records alone would not notice a changed
    // member name.
    EXPECT_FALSE(shutdownLog().add(withFlight));
    EXPECT_NE(readFile(shutdownsFile())
                  .find(R"("Readings":{"CPU1":[{"Reading":90,"SecondsBefore":590},)"),
              std::string::npos);
    shutdownLog().forget(); // as after a restart
    ASSERT_EQ(shutdownLog().records().size(), 1U);
    EXPECT_EQ(shutdownLog().records().front(), withFlight);

    // A file written before records carried readings.
    const std::string older = R"({"CPU":"CPU2","Comment":"204","ConfirmingReading":97,)"
                              R"("FirstReading":95,"Hysteresis":30,"Reset":"204",)"
                              R"("ShutdownTemperature":92,"Time":"2026-12-14T01:00:00Z"})";
    // Count is 7 with a single record present: it is a running total of shutdowns, not the number
    // of records kept. The add further down must carry it on to 8 rather than count the list.
    writeFile(shutdownsFile(), R"({"Count":7,"Records":[)" + older + "]}");
    // Drops what is held in memory, so the next records() has to read the file just written.
    shutdownLog().forget();
    auto records = shutdownLog().records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.front().cpu, "CPU2");
    EXPECT_FALSE(records.front().readings.has_value());
    // A new record beside it: both are saved, each in its own form.
    EXPECT_FALSE(shutdownLog().add(withFlight));
    const std::string saved = readFile(shutdownsFile());
    EXPECT_NE(saved.find(R"("Count":8)"), std::string::npos) << saved;
    // The older text must come back byte for byte. That pins the order of its members and shows
    // that no empty Readings member is added to a record that had none.
    EXPECT_NE(saved.find(older), std::string::npos) << saved;
    EXPECT_NE(get("/").status, 200U) << "the page has no trailing slash";
    EXPECT_EQ(get("").status, 200U);
}

TEST_F(HistoryPageTest, RecordsWithReadingsOutOfShapeAreUnreadable)
{
    std::string sixtyOne;
    // The loop runs up to and including the limit, which gives one point too many. The points are
    // well formed in themselves, so their number is the sole reason to refuse them.
    for (int i = 0; i <= static_cast<int>(kFlightRecorderPoints); ++i)
    {
        sixtyOne += std::string(i == 0 ? "" : ",") + R"({"Reading":90,"SecondsBefore":1})";
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not an object", R"("Readings":[])"},
        {"a third CPU", R"("Readings":{"CPU3":[]})"},
        {"more points than ten minutes hold", R"("Readings":{"CPU1":[)" + sixtyOne + "]}"},
        {"a point older than ten minutes",
         R"("Readings":{"CPU1":[{"Reading":90,"SecondsBefore":601}]})"},
        {"a point after the decision",
         R"("Readings":{"CPU1":[{"Reading":90,"SecondsBefore":-1}]})"},
        {"a reading that is no integer",
         R"("Readings":{"CPU1":[{"Reading":90.5,"SecondsBefore":1}]})"},
    };
    for (const auto& [name, readings] : cases)
    {
        // The cases share one record and differ in the Readings member alone, so a refusal can be
        // put down to it. One bad member makes the whole file unreadable, not just its record.
        SCOPED_TRACE(name);
        shutdownLog().forget();
        writeFile(shutdownsFile(), R"({"Count":1,"Records":[{"CPU":"CPU1","Comment":"204",)"
                                   R"("ConfirmingReading":97,"FirstReading":95,"Hysteresis":30,)" +
                                       readings +
                                       R"(,"Reset":"204","ShutdownTemperature":92,"Time":"t"}]})");
        EXPECT_TRUE(shutdownLog().records().empty());
        EXPECT_TRUE(std::filesystem::exists(shutdownsFile() + ".corrupt"));
        // The set-aside copy has to go before the next case, or its existence check would pass on
        // the file this case left.
        std::filesystem::remove(shutdownsFile() + ".corrupt");
    }
}

TEST_F(HistoryPageTest, PageShowsTheStateReadingsChartAndShutdownsAsText)
{
    // The page draws on two separate stores: the table of current readings and the banner come
    // from the health record, the chart from the history ring. Both need their CPU count and their
    // notes.
    auto& health = protectionHealth();
    health.setWatchedCpus(2);
    health.setSettings(92, 30);
    health.setState(ProtectionState::monitoring);
    health.streamConnected();
    health.streamEvent();
    readingHistory().setWatchedCpus(2);
    for (int i = 0; i < 30; ++i)
    {
        // The last pass notes 45 + 29 = 74 and then sleeps 10 s, hence "74" and "10 s ago" for
        // CPU1 below. CPU2 gets its health reading after the loop and so shows an age of 0 s.
        health.noteReading(1, 45 + i, ReadingSource::event);
        readingHistory().note(1, 45 + i);
        readingHistory().note(2, 50);
        clock.sleepFor(10s);
    }
    health.noteReading(2, 50, ReadingSource::poll);
    // Holds the five characters HTML needs escaped: both angle brackets, both kinds of quote and
    // the ampersand.
    const std::string hostile =
        R"(bad response from event source: 503 <script>alert("x")</script> 'q' & more)";
    health.streamError(hostile);
    // Record times are calendar times, so they are taken from the system clock and not from the
    // fake one. Ten minutes ago lies within the charted hour, which the power-off mark depends on.
    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(shutdownLog().add(
        record(utcText(now - 10min), std::vector<CpuHistory>{{1, {{30, 95}, {0, 96}}}})));
    // This record's time cannot be parsed and it has no readings. The page must still list it,
    // with the time shown as escaped text.
    ShutdownRecord odd = record("<b>2026</b>", std::nullopt);
    odd.comment = "<img src=x onerror=\"alert(1)\">";
    EXPECT_FALSE(shutdownLog().add(odd));

    const Reply w = get("");
    EXPECT_EQ(w.status, 200U);
    ASSERT_NE(w.header("Content-Type"), nullptr);
    EXPECT_EQ(*w.header("Content-Type"), "text/html; charset=utf-8");
    ASSERT_NE(w.header("Content-Security-Policy"), nullptr);
    // With this policy a browser loads nothing the page does not expressly allow, a second barrier
    // should a text slip through unescaped.
    EXPECT_NE(w.header("Content-Security-Policy")->find("default-src 'none'"), std::string::npos);
    ASSERT_NE(w.header("X-Content-Type-Options"), nullptr);
    const std::string& page = w.body;
    const auto has = [&page](const std::string& text)
    { return page.find(text) != std::string::npos; };
    EXPECT_TRUE(has(R"(class="banner warn"><b>DEGRADED</b>Protection: degraded)")) << page;
    // The two bytes are the degree sign in UTF-8. The literal is split before the C because C is a
    // hex digit and would be read as part of the escape.
    EXPECT_TRUE(has("<td>CPU1</td><td class=\"reading\">74 \xC2\xB0"
                    "C</td><td>10 s ago</td><td>event</td>"));
    EXPECT_TRUE(has("<td>CPU2</td><td class=\"reading\">50 \xC2\xB0"
                    "C</td><td>0 s ago</td><td>poll</td>"));
    EXPECT_TRUE(has("Shutdown temperature <b>92 \xC2\xB0"
                    "C</b>, dwell <b>30 s</b>"));
    EXPECT_TRUE(has("<line class=\"limit\""));
    EXPECT_TRUE(has("limit 92 \xC2\xB0"
                    "C</text>"));
    EXPECT_TRUE(has("<path class=\"c1\" d=\"M"));
    EXPECT_TRUE(has("<path class=\"c2\" d=\"M"));
    EXPECT_TRUE(has("forced power-off</text>")) << "the power-off of ten minutes ago is marked";
    EXPECT_TRUE(has("2 in all"));
    EXPECT_TRUE(has("not recorded")) << "the record without a flight recorder";
    EXPECT_TRUE(has("<svg class=\"flight\""));
    // Outside texts are text.
    EXPECT_TRUE(
        has("503 &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &#39;q&#39; &amp; more"));
    EXPECT_TRUE(has("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
    EXPECT_TRUE(has("&lt;b&gt;2026&lt;/b&gt;"));
    // The page has no script or image of its own, so finding either tag would mean that an outside
    // text got in as markup.
    EXPECT_FALSE(has("<script")) << page;
    EXPECT_FALSE(has("<img"));
    EXPECT_FALSE(has("http://")) << "nothing from outside";
    EXPECT_FALSE(has("https://"));
}

TEST_F(HistoryPageTest, BannerNamesEveryState)
{
    struct Case
    {
        ProtectionState state;
        const char* banner;
    };
    // Both held states share the heading NOT PROTECTED and differ in the text after it, so the
    // expected strings reach past the heading.
    const std::vector<Case> cases = {
        {ProtectionState::starting, R"(class="banner idle"><b>STARTING</b>Protection: starting)"},
        {ProtectionState::hostOff, R"(class="banner idle"><b>HOST OFF</b>Protection: host-off)"},
        {ProtectionState::heldShutdownOpt,
         R"(class="banner bad"><b>NOT PROTECTED</b>Protection: held-shutdown-opt)"},
        {ProtectionState::heldLiquidCooling,
         R"(class="banner bad"><b>NOT PROTECTED</b>Protection: held-liquid-cooling)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.banner);
        protectionHealth().setState(c.state);
        EXPECT_NE(get("").body.find(c.banner), std::string::npos);
    }
    // Monitoring has no banner of its own name. With the stream connected and a fresh reading it
    // shows as active; after a stream error the page test above sees it as degraded.
    protectionHealth().setState(ProtectionState::monitoring);
    protectionHealth().streamConnected();
    protectionHealth().noteReading(1, 40, ReadingSource::event);
    EXPECT_NE(get("").body.find(R"(class="banner ok"><b>PROTECTED</b>Protection: active)"),
              std::string::npos);

    // The view is filled by hand and rendered directly, since a text outside the known states
    // cannot be set through the enum. The fallback heading must still escape the text.
    StatusPageView unknown;
    unknown.health["Protection"] = "<new-state>";
    EXPECT_NE(renderStatusPage(unknown).find(R"(<b>UNKNOWN</b>Protection: &lt;new-state&gt;)"),
              std::string::npos);
}

TEST_F(HistoryPageTest, PageStaysUnder64KiBAtAFullHourWithLongTexts)
{
    // The largest page the records can make: two CPUs with a point in every
    // step of the hour at readings that swing across the whole range, the
    // longest error texts of quotation marks (six bytes each once escaped),
    // and twenty stored records of the last hour, each with a full flight
    // recorder for both CPUs.
    auto& health = protectionHealth();
    health.setWatchedCpus(2);
    health.setSettings(92, 30);
    health.setState(ProtectionState::monitoring);
    readingHistory().setWatchedCpus(2);
    for (std::size_t i = 0; i < kHistoryPoints; ++i)
    {
        // Going from the lowest int32 to about a million at alternate steps makes the chart's line
        // cross its full height, with long numbers in the table.
        const std::int32_t t = i % 2 == 0 ? std::numeric_limits<std::int32_t>::min()
                                          : 1000000 + static_cast<std::int32_t>(i);
        readingHistory().note(1, t);
        readingHistory().note(2, -t / 3);
        health.noteReading(1, t, ReadingSource::event);
        health.noteReading(2, -1000000000, ReadingSource::poll);
        clock.sleepFor(10s);
    }
    // One MiB of quotation marks alone would exceed the page's bound many times over, so the text
    // has to be cut before it is shown.
    health.streamDown(std::string(1 << 20, '"'));
    std::vector<HistoryPoint> flight;
    for (int i = 0; i < static_cast<int>(kFlightRecorderPoints); ++i)
    {
        flight.push_back({590 - 10 * i, i % 2 == 0 ? -2000000000 : 2000000000});
    }
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < kMaxShutdownRecords; ++i)
    {
        // Twenty records two minutes apart reach back 38 minutes, so they all lie within the hour
        // and can be marked in the chart.
        ShutdownRecord r = record(utcText(now - std::chrono::minutes(2 * i)),
                                  std::vector<CpuHistory>{{1, flight}, {2, flight}});
        r.cpu = std::string(4096, '<');
        // Uncut, 4096 quotation marks escape to 24576 bytes, and twenty such comments to 491520,
        // far over 64 KiB. The bound holds only if stored texts are shortened too.
        r.comment = std::string(4096, '"');
        r.reset = std::string(4096, '\'');
        r.firstReading = std::numeric_limits<std::int32_t>::min();
        r.confirmingReading = std::numeric_limits<std::int32_t>::min();
        r.shutdownTemperature = std::numeric_limits<std::int32_t>::min();
        r.hysteresis = std::numeric_limits<std::int32_t>::min();
        EXPECT_FALSE(shutdownLog().add(r));
    }

    const Reply w = get("");
    EXPECT_EQ(w.status, 200U);
    EXPECT_LE(w.body.size(), kMaxStatusPageBytes);
    // A single line feed in the whole body shows that the long texts and the charts add none.
    EXPECT_EQ(std::count(w.body.begin(), w.body.end(), '\n'), 1);
    std::cout << "status page at a full hour, 20 records, longest texts: " << w.body.size()
              << " bytes\n";

    // And a plain full hour: two CPUs at ordinary temperatures, one record.
    shutdownLog().forget();
    std::filesystem::remove(shutdownsFile());
    health.streamConnected();
    // Starts the ring again, so that the extreme readings do not set the scale of the ordinary
    // chart.
    readingHistory().reset(clock);
    readingHistory().setWatchedCpus(2);
    for (std::size_t i = 0; i < kHistoryPoints; ++i)
    {
        readingHistory().note(1, 60 + static_cast<std::int32_t>(i % 30));
        readingHistory().note(2, 55 + static_cast<std::int32_t>(i % 20));
        clock.sleepFor(10s);
    }
    EXPECT_FALSE(shutdownLog().add(
        record(utcText(now - 5min), std::vector<CpuHistory>{{1, flight}, {2, flight}})));
    std::cout << "status page at a full hour, ordinary readings, 1 record: " << get("").body.size()
              << " bytes\n";
}

TEST(HtmlTextTest, EscapesCutsAndReplaces)
{
    struct Case
    {
        const char* name;
        std::string in;
        std::size_t max;
        std::string out;
    };
    // CR, LF and tab become one space each, so CR LF gives two. Other controls and invalid bytes
    // become U+FFFD; the explicit length 6 keeps the NUL from ending that input. In the cut case
    // the degree sign takes the third and fourth bytes, so a plain cut at 3 would split it: it is
    // dropped whole and an ellipsis follows.
    const std::vector<Case> cases = {
        {"markup", R"(<a href="x">&'</a>)", 160,
         "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
        {"line breaks and tabs", "a\r\nb\tc", 160, "a  b c"},
        {"other controls and invalid UTF-8",
         std::string("a\0b\x7f"
                     "c\xff",
                     6),
         160,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"},
        {"cut at a whole character",
         "ab\xC2\xB0"
         "cd",
         3, "ab\xE2\x80\xA6"},
        {"fits exactly", "abcd", 4, "abcd"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(htmlText(c.in, c.max), c.out);
    }
}

TEST(UtcTimestampTest, ReadsTheRecordsTimeForm)
{
    // The epoch itself gives 0, a valid time. Failure is an empty optional, so callers must test
    // for a value and not for zero.
    EXPECT_EQ(parseUtcTimestamp("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parseUtcTimestamp("2026-12-15T03:13:22Z"), 1797304402);
    EXPECT_EQ(parseUtcTimestamp("2024-02-29T23:59:59Z"), 1709251199);
    // Wrong in turn: a day that February lacks, a space for the T, hour 24, no Z, no timestamp at
    // all, and a letter among the digits.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15 03:13:22Z", "2026-12-15T24:00:00Z",
                            "2026-12-15T03:13:22", "t", "2026-12-15T03:1x:22Z"})
    {
        EXPECT_FALSE(parseUtcTimestamp(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace tg
