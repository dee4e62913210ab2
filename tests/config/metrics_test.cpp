// GET .../metrics: the Prometheus text reply, made from the same records as
// the health document, through the endpoint's router against a temporary
// root with real files. (promtool and a real Prometheus server read it in
// tests/fleet.)

#include "common/log.hpp"
#include "common/prometheus_text.hpp"
#include "operator_fixture.hpp"
#include "pluginhelper/config/metrics_handler.hpp"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tg
{
namespace
{

using namespace std::chrono_literals;

// "name{labels}" -> value, for every sample line; fails the test on a
// sample written twice, a family named twice or split by another, or a
// sample of a family without HELP and TYPE.
std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> out;
    // The set holds the families already opened, and current the one whose samples may follow. A
    // family that returns after another fails either at its second HELP line or, without one, at
    // its first sample.
    std::set<std::string> families;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        const auto end = text.find('\n', pos);
        // The text format ends its last line with a line feed too. Stopping here also keeps pos
        // from being computed from npos.
        if (end == std::string::npos)
        {
            ADD_FAILURE() << "no final line feed";
            break;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("# HELP ", 0) == 0)
        {
            // The name starts at index 7, after the marker, and ends at the next space. In "# HELP
            // x_seconds help" that space is at 16, which leaves 9 characters, "x_seconds".
            current = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(current).second) << "family named twice: " << current;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0)
        {
            EXPECT_EQ(line.substr(7, line.find(' ', 7) - 7), current);
            continue;
        }
        // Searches from the end, because a label value may contain spaces while the sample's value
        // does not.
        const auto space = line.rfind(' ');
        const std::string key = line.substr(0, space);
        // A sample without labels has no brace; find then gives npos and substr takes the whole
        // key.
        EXPECT_EQ(key.substr(0, key.find('{')), current) << "sample outside its family: " << line;
        // Values stay text, so the tests compare the exact digits written. On a duplicate, emplace
        // keeps the first value and reports the second.
        EXPECT_TRUE(out.emplace(key, line.substr(space + 1)).second) << "written twice: " << key;
    }
    return out;
}

class MetricsTest : public testing::OperatorPathsTest
{
  protected:
    // Fetches the reply and checks its form before parsing, so each test that reads metrics checks
    // that too. EXPECT is used because ASSERT needs a function that returns void.
    std::map<std::string, std::string> metrics()
    {
        const Reply w = get("/metrics");
        EXPECT_EQ(w.status, 200U);
        const std::string* type = w.header("Content-Type");
        EXPECT_TRUE(type != nullptr && *type == "text/plain; version=0.0.4; charset=utf-8");
        return samples(w.body);
    }
};

// as_int64 throws when the value is not a signed integer, so a fraction or a text in the health
// document ends the test instead of being converted.
std::string jsonNumber(const boost::json::value& v)
{
    return std::to_string(v.as_int64());
}

// Every value the two replies both show is the same.
void expectAgreement(const boost::json::object& health, const std::map<std::string, std::string>& m)
{
    const std::string protection(health.at("Protection").as_string());
    // Each known state has its own series, 1 for the current one and 0 for the others. A missing
    // series is a failure, not a 0. ASSERT leaves only this helper; the caller goes on with its
    // next step.
    for (const char* state : kProtectionTexts)
    {
        const std::string key =
            std::string("thermal_guard_protection_state{state=\"") + state + "\"}";
        ASSERT_EQ(m.count(key), 1U) << key;
        EXPECT_EQ(m.at(key), protection == state ? "1" : "0") << key;
    }
    std::size_t cpusWithReadings = 0;
    for (const auto& [cpu, v] : health.at("CPUs").as_object())
    {
        const auto& c = v.as_object();
        const std::string label = "{cpu=\"" + std::string(cpu) + "\"}";
        const std::string temperature = "thermal_guard_cpu_temperature_celsius" + label;
        const std::string age = "thermal_guard_cpu_reading_age_seconds" + label;
        // A CPU not read yet has no temperature and no age series. A 0 there would look like a
        // real reading of 0 degrees.
        if (c.at("Reading").is_null())
        {
            EXPECT_EQ(m.count(temperature), 0U) << temperature;
            EXPECT_EQ(m.count(age), 0U) << age;
            continue;
        }
        ++cpusWithReadings;
        ASSERT_EQ(m.count(temperature), 1U) << temperature;
        EXPECT_EQ(m.at(temperature), jsonNumber(c.at("Reading")));
        ASSERT_EQ(m.count(age), 1U) << age;
        EXPECT_EQ(m.at(age), jsonNumber(c.at("AgeSeconds")));
    }
    // The loop above looks up the CPUs the health document names. Counting the temperature series
    // as well catches one for a CPU the document does not have.
    std::size_t temperatures = 0;
    for (const auto& [key, value] : m)
    {
        temperatures += key.rfind("thermal_guard_cpu_temperature_celsius{", 0) == 0 ? 1U : 0U;
    }
    EXPECT_EQ(temperatures, cpusWithReadings);
    for (const auto& [member, metric] : std::vector<std::pair<const char*, const char*>>{
             {"ShutdownTemperature", "thermal_guard_shutdown_temperature_celsius"},
             {"Hysteresis", "thermal_guard_hysteresis_seconds"}})
    {
        // Settings not known yet are null in the document and left out of the metrics, by the same
        // rule as the readings.
        if (health.at(member).is_null())
        {
            EXPECT_EQ(m.count(metric), 0U) << metric;
        }
        else
        {
            ASSERT_EQ(m.count(metric), 1U) << metric;
            EXPECT_EQ(m.at(metric), jsonNumber(health.at(member)));
        }
    }
    EXPECT_EQ(m.at("thermal_guard_shutdowns_total"),
              jsonNumber(health.at("Shutdowns").as_object().at("Count")));
    const auto& stream = health.at("EventStream").as_object();
    // The document's state is a text and the metric a flag: "connected" gives 1, whatever else the
    // document says gives 0.
    EXPECT_EQ(m.at("thermal_guard_event_stream_up"),
              stream.at("State").as_string() == "connected" ? "1" : "0");
    EXPECT_EQ(m.at("thermal_guard_event_stream_reconnects_total"),
              jsonNumber(stream.at("Reconnects")));
}

TEST_F(MetricsTest, AgreesWithTheHealthDocumentThroughout)
{
    auto& h = protectionHealth();
    // The steps run in order on the same records, each building on what the earlier ones left, so
    // moving or dropping one changes the states after it.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"before anything", [] {}},
        {"host off, two CPUs watched",
         [&]
         {
             h.setWatchedCpus(2);
             h.setState(ProtectionState::hostOff);
         }},
        {"active with a reading from the stream",
         [&]
         {
             h.setSettings(92, 30);
             h.setState(ProtectionState::monitoring);
             h.streamConnected();
             h.streamEvent();
             h.noteReading(1, 45, ReadingSource::event);
             h.noteReading(2, 50, ReadingSource::event);
             // The half second makes the ages fractional: both replies must turn 7.5 s into the
             // same whole number.
             clock.sleepFor(7500ms);
         }},
        {"degraded: CPU 2 not read for 65 s",
         [&]
         {
             h.noteReading(1, 46, ReadingSource::event);
             // CPU 2 was last read 7.5 + 58 = 65.5 s ago, CPU 1 58 s ago, so the two age series
             // differ and a mix-up of labels would show.
             clock.sleepFor(58s);
         }},
        {"degraded: stream refused, fallback reads",
         [&]
         {
             h.streamError("bad response from event source: 503 Service Unavailable");
             h.streamReconnect();
             h.setFallbackReads(true);
             // CPU 2 gets a fresh reading by another route, while CPU 1 keeps its older one from
             // the stream.
             h.noteReading(2, 51, ReadingSource::poll);
             clock.sleepFor(20s);
         }},
        {"held by ShutdownOpt", [&] { h.setState(ProtectionState::heldShutdownOpt); }},
        {"held by liquid cooling", [&] { h.setState(ProtectionState::heldLiquidCooling); }},
        {"two forced power-offs, host off",
         [&]
         {
             EXPECT_FALSE(
                 shutdownLog().add({"CPU1", 95, 96, 92, 30, "204", "204", "t1", std::nullopt}));
             EXPECT_FALSE(
                 shutdownLog().add({"CPU2", 93, 94, 92, 30, "204", "204", "t2", std::nullopt}));
             h.setState(ProtectionState::hostOff);
         }},
        {"after a restart: the count is read back", [&] { shutdownLog().forget(); }},
        {"monitoring again, stream down",
         [&]
         {
             h.setFallbackReads(false);
             h.setState(ProtectionState::monitoring);
             h.streamDown("listener ended");
         }},
    };
    // Collects the states that came up, so that the test can show its steps reached them all. A
    // state text added without a step that brings it about fails the count after the loop.
    std::set<std::string> statesSeen;
    for (const auto& [name, change] : steps)
    {
        SCOPED_TRACE(name);
        change();
        // The fake clock stands still between the two requests, so the ages in both replies must
        // be equal and not merely close.
        const Reply health = get("/health");
        const auto m = metrics();
        const auto doc = boost::json::parse(health.body).as_object();
        statesSeen.insert(std::string(doc.at("Protection").as_string()));
        expectAgreement(doc, m);
    }
    EXPECT_EQ(statesSeen.size(), std::size(kProtectionTexts));
    // The total outlived forget(), so it was read back from the stored records and not kept in a
    // counter that starts at 0.
    EXPECT_EQ(metrics().at("thermal_guard_shutdowns_total"), "2");
}

TEST_F(MetricsTest, CountsReadingsExchangesEventsAndDroppedLines)
{
    auto& h = protectionHealth();
    h.setWatchedCpus(2);
    h.noteReading(1, 40, ReadingSource::event);
    h.noteReading(1, 41, ReadingSource::event);
    h.noteReadFailed(1, ReadingSource::event);
    h.noteReadFailed(2, ReadingSource::poll);
    h.noteReading(2, 39, ReadingSource::poll);
    h.noteReading(3, 50, ReadingSource::poll); // no such CPU: ignored
    h.streamEvent();
    h.streamEvent();
    h.streamEvent();
    controllerExchanges().note(ExchangeKind::sensor, ExchangeOutcome::answered);
    controllerExchanges().note(ExchangeKind::sensor, ExchangeOutcome::deadline);
    // A refusal carries the HTTP status, which becomes a label of its own. Two with 503 make one
    // series of value 2, and the 401 of another kind stays apart from it.
    controllerExchanges().note(ExchangeKind::stream, ExchangeOutcome::refused, 503);
    controllerExchanges().note(ExchangeKind::stream, ExchangeOutcome::refused, 503);
    controllerExchanges().note(ExchangeKind::power, ExchangeOutcome::refused, 401);

    // A log output that takes nothing: each line is dropped.
    int fds[2] = {-1, -1};
    // Non-blocking, so that a full pipe makes write fail at once instead of waiting for a reader.
    // Nobody reads from it, yet the read end stays open until later: closing it now would turn the
    // failure into a broken pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    while (::write(fds[1], "xxxxxxxxxxxxxxxx", 16) > 0)
    {
    }
    // The counter belongs to the whole process and may have moved before this test, so the
    // expected value is this start plus the two lines printed below.
    const std::uint64_t droppedBefore = logLinesDropped();
    setLogFds(fds[1], -1);
    printLine("one");
    printLine("two");
    // Standard output is put back before the pipe is closed, so the log does not keep a closed
    // descriptor, whose number the next open could reuse.
    setLogFds(STDOUT_FILENO, -1);
    ::close(fds[0]);
    ::close(fds[1]);

    const auto m = metrics();
    // Fixed combinations of labels are present from the start with value 0, such as CPU1's polls
    // and the reset exchanges. Refusals are the exception, with a series for a status once it has
    // been seen.
    const std::map<std::string, std::string> expected = {
        {R"(thermal_guard_cpu_readings_total{cpu="CPU1",source="event",outcome="answered"})", "2"},
        {R"(thermal_guard_cpu_readings_total{cpu="CPU1",source="event",outcome="failed"})", "1"},
        {R"(thermal_guard_cpu_readings_total{cpu="CPU1",source="poll",outcome="answered"})", "0"},
        {R"(thermal_guard_cpu_readings_total{cpu="CPU2",source="poll",outcome="answered"})", "1"},
        {R"(thermal_guard_cpu_readings_total{cpu="CPU2",source="poll",outcome="failed"})", "1"},
        {R"(thermal_guard_cpu_temperature_celsius{cpu="CPU2"})", "39"},
        {"thermal_guard_event_stream_events_total", "3"},
        {R"(thermal_guard_controller_exchanges_total{kind="sensor",outcome="answered"})", "1"},
        {R"(thermal_guard_controller_exchanges_total{kind="sensor",outcome="deadline"})", "1"},
        {R"(thermal_guard_controller_exchanges_total{kind="sensor",outcome="transport_error"})",
         "0"},
        {R"(thermal_guard_controller_exchanges_total{kind="reset",outcome="answered"})", "0"},
        {R"(thermal_guard_controller_exchanges_total{kind="stream",outcome="refused",status="503"})",
         "2"},
        {R"(thermal_guard_controller_exchanges_total{kind="power",outcome="refused",status="401"})",
         "1"},
        {"thermal_guard_log_lines_dropped_total", std::to_string(droppedBefore + 2)},
        {"process_max_fds", std::to_string(::sysconf(_SC_OPEN_MAX))},
    };
    for (const auto& [key, value] : expected)
    {
        ASSERT_EQ(m.count(key), 1U) << key;
        EXPECT_EQ(m.at(key), value) << key;
    }
    EXPECT_EQ(
        m.count(R"(thermal_guard_cpu_readings_total{cpu="CPU3",source="poll",outcome="answered"})"),
        0U);
    // No refusal seen, no series for it.
    EXPECT_EQ(
        m.count(
            R"(thermal_guard_controller_exchanges_total{kind="comment",outcome="refused",status="503"})"),
        0U);
    // The build facts sit in the labels, so the check is whether a series with exactly these
    // labels exists.
    EXPECT_EQ(m.count(std::string("thermal_guard_build_info{version=\"") + TG_VERSION_EXPECTED +
                      "\",architecture=\"" + buildArchitecture() + "\"}"),
              1U);
    EXPECT_GT(std::stoull(m.at("process_resident_memory_bytes")), 1'000'000U);
    // The three standard streams are open at the least.
    EXPECT_GE(std::stoull(m.at("process_open_fds")), 3U);
    const double started = std::stod(m.at("process_start_time_seconds"));
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // One second of slack allows for rounding in the start time, which is worked out separately
    // from the clock read here.
    EXPECT_LE(started, now + 1);
    EXPECT_GT(started, now - 3600); // this test process started within the hour
    EXPECT_EQ(get("/metrics", "POST").status, 405U);
}

TEST(PrometheusText, EscapesOutsideTextsAndWritesValuesExactly)
{
    // Backslash, quotation mark and line feed are the characters escaped in a label value. Angle
    // brackets, carriage return and tab pass unchanged, since this is not HTML. In the raw strings
    // on the right, \n is two characters.
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"plain", "plain"},
        {"a \"quoted\" <script>", R"(a \"quoted\" <script>)"},
        {"back\\slash", R"(back\\slash)"},
        {"two\nlines", R"(two\nlines)"},
        {"cr\rtab\t", "cr\rtab\t"},
    };
    for (const auto& [in, out] : labels)
    {
        EXPECT_EQ(escapeLabelValue(in), out) << in;
    }
    PrometheusText t;
    // Help text has a rule of its own: backslash and line feed are escaped there.
    t.family("x_seconds", "gauge", "help with \\ and\nnewline");
    t.sample("x_seconds", {{"a", "1"}, {"b", "q\""}}, 0.25);
    t.sample("x_seconds", {}, std::numeric_limits<double>::quiet_NaN());
    t.sample("x_seconds", {}, -std::numeric_limits<double>::infinity());
    // Must come out in full. The default six digits of a C++ stream would give 1.7345e+09 and lose
    // the seconds.
    t.sample("x_seconds", {}, 1734501234.5);
    t.sample("x_seconds", {}, std::int64_t{-3});
    // The largest 64-bit count shows that integers do not pass through double, which would round
    // it to a number ending in 616. The explicit types here and above select the integer forms.
    t.sample("x_seconds", {}, std::uint64_t{18446744073709551615U});
    EXPECT_EQ(t.text(), "# HELP x_seconds help with \\\\ and\\nnewline\n"
                        "# TYPE x_seconds gauge\n"
                        "x_seconds{a=\"1\",b=\"q\\\"\"} 0.25\n"
                        "x_seconds NaN\n"
                        "x_seconds -Inf\n"
                        "x_seconds 1734501234.5\n"
                        "x_seconds -3\n"
                        "x_seconds 18446744073709551615\n");
}

} // namespace
} // namespace tg
