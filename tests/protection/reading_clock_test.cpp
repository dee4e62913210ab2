// The monitoring loop, the reading watchdog and the settings refresh driven
// together in virtual time, with the listener's writes on a timeline: every
// watched CPU is read at least every 65 s while the host is on, whatever the
// other CPU's events or a hung exchange do, and the health document says so.

#include "protection/monitor.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/settings.hpp"
#include "protection/subscription.hpp"
#include "scripted_controller.hpp"
#include "sensor_paths.hpp"
#include "status/protection_health.hpp"
#include "timeline.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tg
{
namespace
{

using testing::SettingsMap;
using testing::TimedCall;
using testing::TimedController;
using testing::TimelineClock;
using testing::TimelineListener;
using testing::wholeSeconds;
using namespace std::chrono_literals;
using Step = TimedController::Step;

// Intel, base 97: shutdown temperature 92, default hysteresis 30 s.
class World
{
  public:
    explicit World(long long cpuCount) : watchdog(queue, watchedCpuPaths(cpuCount), clock)
    {
        controller.beforeEachCall([this] { listener.flush(); });
        protectionHealth().reset(clock);
        protectionHealth().setWatchedCpus(static_cast<int>(cpuCount));
        protectionHealth().streamConnected();
    }
    ~World()
    {
        protectionHealth().reset(realClock());
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    World(World&&) = delete;
    World& operator=(World&&) = delete;

    // Runs the loop until `shutdowns` power-offs were asked for or limit.
    void run(std::size_t shutdowns, Duration limit)
    {
        loop.runUntil(
            [&] {
                return controller.times("shutdown").size() >= shutdowns || clock.elapsed() >= limit;
            });
    }

    // The longest time a CPU went without a read being started, from 0 to
    // the last ForceOff (after it the host is going off), or to the end of
    // the run when there was none.
    Duration longestGap(int cpu) const
    {
        const auto offs = controller.times("shutdown");
        const Duration until = offs.empty() ? clock.elapsed() : offs.back();
        Duration last{};
        Duration longest{};
        auto times = controller.times("temp CPU" + std::to_string(cpu));
        times.push_back(until);
        for (Duration t : times)
        {
            if (t > until)
            {
                break;
            }
            longest = std::max(longest, t - last);
            last = t;
        }
        return longest;
    }

    TimelineClock clock;
    TimedController controller{clock};
    SettingsMap store;
    ProtectionSettings settings{controller, store.lookup(), clock, "Intel", 97.0};
    EventQueue queue;
    ReadingWatchdog watchdog;
    TimelineListener listener{watchdog, queue};
    MonitoringLoop loop{controller, settings, watchdog, clock};
};

std::string timesText(const std::vector<Duration>& times)
{
    std::string out;
    for (Duration t : times)
    {
        out += std::to_string(wholeSeconds(t)) + " ";
    }
    return out;
}

// CPU 2 at 95 °C is hidden behind CPU 1's events (50 °C, every 20 s) after
// its one event came to nothing: it is read again within 65 s on its own
// clock and the host is forced off once.
TEST(ReadingClock, AHotCpuIsReadAgainWhateverTheOtherCpuSends)
{
    struct Case
    {
        const char* name;
        std::vector<Step> cpu2Reads; // then 95 for ever
        bool cpu2Event;              // its one event reaches the queue at 30 s
    };
    const Case cases[] = {
        {"its read fails", {Step{std::nullopt}}, true},
        {"its confirming read fails", {Step{95.0}, Step{std::nullopt}}, true},
        {"its event is lost in a reconnect", {}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(2);
        w.controller.script(1, {}, 50);
        w.controller.script(2, c.cpu2Reads, 95);
        w.listener.every(w.clock, kCpu1, 20s, 20s, 900s);
        if (c.cpu2Event)
        {
            w.clock.at(30s, [&w] { w.listener.send(kCpu2); });
        }
        w.run(1, 900s);

        SCOPED_TRACE("CPU2 read at " + timesText(w.controller.times("temp CPU2")));
        ASSERT_EQ(w.controller.times("shutdown").size(), 1U);
        EXPECT_LE(w.controller.times("shutdown").front(), 30s + 65s + 30s)
            << "the failed attempt, 65 s, the dwell";
        EXPECT_LE(w.longestGap(2), 65s);
        EXPECT_LE(w.longestGap(1), 65s);
    }
}

// An exchange that never answers runs out its deadline (10 s here) and
// fails: the loop goes on, every CPU is read again within 65 s, the ForceOff
// follows a hung comment, and a ForceOff that timed out is not sent again
// for the same decision.
TEST(ReadingClock, AHungExchangeDelaysTheLoopByItsDeadlineOnly)
{
    const Step hung{std::nullopt, 10s};
    struct Case
    {
        const char* name;
        std::vector<Step> cpu1Reads; // then 95 for ever
        Step comment;
        Step shutdown;
        Duration eventPeriod; // CPU 1's events from 5 s on; 0: one only
        std::size_t shutdowns;
        std::vector<Duration> shutdownTimes;
    };
    const Case cases[] = {
        // 5: hangs to 15; the queued event at 10 is read at 15, confirmed at 45.
        {"the sensor read", {hung}, {204.0}, {204.0}, 5s, 1, {45s}},
        // Confirmed at 35; the comment hangs to 45, then the ForceOff.
        {"the comment", {}, hung, {204.0}, 0s, 1, {45s}},
        // Confirmed at 35; the ForceOff hangs to 45; 30 s wait, in which
        // CPU 1, silent since 5 s, is read at 65 and starts a dwell; the host
        // is still on at 75, confirmed at 95, a second decision.
        {"the ForceOff, the host staying on", {}, {204.0}, hung, 0s, 2, {35s, 95s}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(1);
        w.controller.script(1, c.cpu1Reads, 95);
        w.controller.setComment(c.comment);
        w.controller.setShutdown(c.shutdown);
        if (c.eventPeriod > Duration::zero())
        {
            w.listener.every(w.clock, kCpu1, 5s, c.eventPeriod, 600s);
        }
        else
        {
            w.clock.at(5s, [&w] { w.listener.send(kCpu1); });
        }
        w.run(c.shutdowns, 600s);

        EXPECT_EQ(w.controller.times("shutdown"), c.shutdownTimes);
        EXPECT_LE(w.longestGap(1), 65s)
            << "CPU1 read at " << timesText(w.controller.times("temp CPU1"));
        // Every ForceOff follows its own comment within the deadline, and
        // every decision (comment) brings exactly one ForceOff.
        const auto comments = w.controller.times("comment");
        const auto offs = w.controller.times("shutdown");
        ASSERT_EQ(comments.size(), offs.size());
        for (std::size_t i = 0; i < offs.size(); ++i)
        {
            EXPECT_LE(offs[i] - comments[i], 10s);
        }
    }
}

// A dwell holds nothing back: while one CPU waits for its confirming read
// the loop keeps reading every CPU and can run the other CPU's dwell beside
// it, and a hold of monitoring during a dwell ends that decision.
TEST(ReadingClock, DwellsRunSideBySideAndAHoldEndsThem)
{
    struct Case
    {
        const char* name;
        std::string hysteresis;
        std::vector<Step> cpu1Reads; // then cpu1Value for ever
        double cpu1Value;
        bool holdFrom20To50; // "ShutdownOpt" is "No" from 20 s to 50 s
        Duration firstShutdown;
    };
    const Case cases[] = {
        // CPU 1 at 95 at 5 s, 50 at its confirmation; CPU 2 hot from its
        // event at 10 s: decided at 70 s on its own dwell, not after CPU 1's.
        {"a spike of the other CPU", "60", {Step{95.0}}, 50, false, 70s},
        // Both hot: CPU 1 decides at 35 s and the power-off ends CPU 2's dwell.
        {"both CPUs hot", "30", {}, 95, false, 35s},
        // CPU 1's confirmation at 35 s finds the hold and is dropped when it
        // ends (65 s); CPU 1, silent since 5 s, is read at 65 s on the
        // watchdog's clock and decided a dwell later.
        {"a hold during the dwell", "30", {}, 95, true, 95s},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(c.holdFrom20To50 ? 1 : 2);
        w.store.set("Hysteresis", c.hysteresis);
        w.controller.script(1, c.cpu1Reads, c.cpu1Value);
        w.clock.at(5s, [&w] { w.listener.send(kCpu1); });
        if (c.holdFrom20To50)
        {
            w.clock.at(20s, [&w] { w.store.set("ShutdownOpt", "No"); });
            w.clock.at(50s, [&w] { w.store.set("ShutdownOpt", ""); });
        }
        else
        {
            w.controller.script(2, {}, 95);
            w.clock.at(10s, [&w] { w.listener.send(kCpu2); });
        }
        w.run(2, 200s);

        const auto cpu2Reads = w.controller.times("temp CPU2");
        SCOPED_TRACE("CPU1 read at " + timesText(w.controller.times("temp CPU1")) +
                     "CPU2 read at " + timesText(cpu2Reads));
        ASSERT_FALSE(w.controller.times("shutdown").empty());
        EXPECT_EQ(w.controller.times("shutdown").front(), c.firstShutdown);
        EXPECT_EQ(w.controller.times("comment").size(), w.controller.times("shutdown").size());
        EXPECT_LE(w.longestGap(1), 65s);
        if (!c.holdFrom20To50)
        {
            EXPECT_LE(w.longestGap(2), 65s);
        }
    }
}

// "Protection" follows the ages of the readings: a loop stuck in an
// exchange that never ends (no deadline here) turns it "degraded" once the
// last reading is 65 s old, and a fresh reading brings "active" back. The
// health record's fallback flag is the watchdog's at every moment.
TEST(ReadingClock, HealthTurnsDegradedWhenAReadingAgesPast65Seconds)
{
    World w(1);
    w.controller.script(1, {Step{50.0}, Step{50.0}, Step{std::nullopt, 100s}}, 50);
    w.listener.every(w.clock, kCpu1, 10s, 20s, 400s);
    std::vector<std::string> seen;
    for (Duration t : {40s, 94s, 96s, 149s, 151s, 175s})
    {
        w.clock.at(t,
                   [&w, &seen, t]
                   {
                       const auto doc = protectionHealth().document();
                       seen.push_back(std::to_string(wholeSeconds(t)) + " " +
                                      std::string(doc.at("Protection").as_string()));
                       EXPECT_EQ(protectionHealth().fallbackReads(),
                                 w.watchdog.state().fallbackReads);
                   });
    }
    w.loop.runUntil([&w] { return w.clock.elapsed() >= 200s; });

    // Read at 10 and 30; the read at 50 hangs until 150; read again at 150.
    EXPECT_EQ(w.controller.times("temp CPU1").at(2), 50s);
    EXPECT_EQ(seen, (std::vector<std::string>{"40 active", "94 active", "96 degraded",
                                              "149 degraded", "151 active", "175 active"}));
}

TEST(ReadingClock, HealthWantsEveryCpuReadAndFollowsTheFallbackFlag)
{
    World w(2);
    w.controller.script(1, {}, 50);
    w.controller.script(2, {}, 50);
    // CPU 1's events come every 20 s; CPU 2 stays silent: its fallback reads
    // start at 60 s and keep it read.
    w.listener.every(w.clock, kCpu1, 20s, 20s, 400s);
    std::vector<std::string> seen;
    for (Duration t : {30s, 59s, 61s, 200s})
    {
        w.clock.at(t,
                   [&w, &seen, t]
                   {
                       const auto doc = protectionHealth().document();
                       seen.push_back(std::to_string(wholeSeconds(t)) + " " +
                                      std::string(doc.at("Protection").as_string()) +
                                      (w.watchdog.fallbackReadsFor(kCpu2) ? " CPU2-poll" : "") +
                                      (w.watchdog.fallbackReadsFor(kCpu1) ? " CPU1-poll" : ""));
                       EXPECT_EQ(protectionHealth().fallbackReads(),
                                 w.watchdog.state().fallbackReads);
                   });
    }
    w.loop.runUntil([&w] { return w.clock.elapsed() >= 220s; });

    // No reading of CPU 2 before its first fallback read: not "active".
    EXPECT_EQ(seen, (std::vector<std::string>{"30 degraded", "59 degraded", "61 degraded CPU2-poll",
                                              "200 degraded CPU2-poll"}));
    EXPECT_LE(w.longestGap(2), 65s);
    EXPECT_LE(w.longestGap(1), 65s);
}

// A power read that fails leaves the power state unknown, never "off": the
// CPUs are read and decided on as with the host on, the health document
// says "degraded" with the read's error, the power is read again every 30 s,
// and only an answered "Off" brings the power gate and "host-off". Sampled
// every second: "host-off" only after an answered "Off", "PowerReadError"
// exactly while the last power read failed, and "active" only while the
// reading is younger than 65 s (ages run on from the last reading, whatever
// the loop did meanwhile).
TEST(ReadingClock, AFailedPowerReadIsUnknownAndProtectionGoesOn)
{
    using Power = std::optional<bool>; // nullopt: the read fails
    struct Case
    {
        const char* name;
        std::vector<std::pair<Duration, Power>> power; // from then on
        std::vector<Step> cpu1Reads;                   // then cpu1Value for ever
        double cpu1Value;
        bool forceOffFails;
        std::vector<Duration> powerReads;    // the first ones
        std::vector<Duration> shutdowns;     // up to 400 s
        std::vector<std::string> protection; // at 50, 150 and 350 s
    };
    const Case cases[] = {
        // Unknown from the start: read again at 30, 60, 90, answered on at 120.
        {"fails, then on",
         {{0s, std::nullopt}, {100s, true}},
         {},
         50,
         false,
         {0s, 30s, 60s, 90s, 120s},
         {},
         {"degraded", "active", "active"}},
        // Answered off at 120: the gate, polled every 30 s; no reading after.
        {"fails, then off",
         {{0s, std::nullopt}, {100s, false}},
         {},
         50,
         false,
         {0s, 30s, 60s, 90s, 120s, 150s},
         {},
         {"degraded", "host-off", "host-off"}},
        {"fails throughout",
         {{0s, std::nullopt}},
         {},
         50,
         false,
         {0s, 30s, 60s, 90s, 120s},
         {},
         {"degraded", "degraded", "degraded"}},
        // Event at 10 s at 95 (and 30 s, during the dwell), confirmed at
        // 40 s: forced off once; the host then cools (30) and nothing more
        // is decided.
        {"hot while it fails",
         {{0s, std::nullopt}},
         {Step{95.0}, Step{95.0}, Step{95.0}},
         30,
         false,
         {0s, 30s},
         {40s},
         {"degraded", "degraded", "degraded"}},
        // As measured: CPU 1 at 95, the ForceOff failing, power reads failing
        // from 60 s to 300 s. Decided at 40 s with the host on; from the
        // gate at 70 s on, the power is unknown and the decisions go on, one
        // every 40 s (the dwell started by the reading at 50 s, in the wait
        // after the power-off, is kept through the gate).
        {"hot, ForceOff failing, fails from 60 to 300 s",
         {{0s, true}, {60s, std::nullopt}, {300s, true}},
         {},
         95,
         true,
         {0s, 70s, 110s},
         {40s, 80s, 120s, 160s, 200s, 240s, 280s, 320s, 360s},
         {"active", "degraded", "active"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(1);
        w.controller.script(1, c.cpu1Reads, c.cpu1Value);
        if (c.forceOffFails)
        {
            w.controller.setShutdown(Step{std::nullopt});
        }
        const auto powerAt = [&c](Duration t)
        {
            Power p = true;
            for (const auto& [from, value] : c.power)
            {
                if (from <= t)
                {
                    p = value;
                }
            }
            return p;
        };
        w.controller.setPower(powerAt(0s));
        for (const auto& [from, value] : c.power)
        {
            w.clock.at(from, [&w, value = value] { w.controller.setPower(value); });
        }
        w.listener.every(w.clock, kCpu1, 10s, 20s, 400s);
        std::vector<std::string> seen;
        std::vector<std::string> wrong;
        for (Duration t = 1s; t < 400s; t += 1s)
        {
            w.clock.at(t,
                       [&, t]
                       {
                           const auto doc = protectionHealth().document();
                           const std::string protection(doc.at("Protection").as_string());
                           if (t == 50s || t == 150s || t == 350s)
                           {
                               seen.push_back(protection);
                           }
                           const auto reads = w.controller.times("power");
                           const Power last = reads.empty() ? true : powerAt(reads.back());
                           const std::string at = std::to_string(wholeSeconds(t)) + " s: ";
                           if (protection == "host-off" && last != false)
                           {
                               wrong.push_back(at + "host-off without an answered Off");
                           }
                           if (doc.at("PowerReadError").is_null() == !last.has_value())
                           {
                               wrong.push_back(at + "PowerReadError " +
                                               boost::json::serialize(doc.at("PowerReadError")));
                           }
                           const auto& age = doc.at("CPUs").at("CPU1").at("AgeSeconds");
                           // Never read: counted from the start of monitoring (0 s).
                           const auto ageSeconds = age.is_null() ? wholeSeconds(t) : age.as_int64();
                           if (protection == "active" && ageSeconds >= 65)
                           {
                               wrong.push_back(at + "active with AgeSeconds " +
                                               boost::json::serialize(age));
                           }
                       });
        }
        w.loop.runUntil([&w] { return w.clock.elapsed() >= 400s; });

        const auto powerReads = w.controller.times("power");
        SCOPED_TRACE("power read at " + timesText(powerReads) + "CPU1 read at " +
                     timesText(w.controller.times("temp CPU1")));
        ASSERT_GE(powerReads.size(), c.powerReads.size());
        EXPECT_EQ(std::vector<Duration>(powerReads.begin(),
                                        powerReads.begin() +
                                            static_cast<std::ptrdiff_t>(c.powerReads.size())),
                  c.powerReads);
        EXPECT_EQ(w.controller.times("shutdown"), c.shutdowns);
        EXPECT_EQ(w.controller.times("comment").size(), c.shutdowns.size());
        EXPECT_EQ(seen, c.protection);
        EXPECT_EQ(wrong, std::vector<std::string>{});
        // Read every 20 s unless the host was answered off.
        const auto reads = w.controller.times("temp CPU1");
        const bool answeredOff = seen.back() == "host-off";
        EXPECT_LE(w.longestGap(1), answeredOff ? 400s : 65s);
        if (answeredOff)
        {
            EXPECT_LE(reads.back(), 120s);
        }
        else
        {
            EXPECT_GE(reads.back(), 380s);
        }
    }
}

// CPU 1's event comes just as its confirming read falls due (35 s): the
// settings refresh and the read for that event begin once the hysteresis has
// passed, so that reading is the confirmation. Before, it was passed over as
// a reading within the dwell, and the confirming read sent after it failed,
// which dropped the decision.
TEST(ReadingClock, AReadingForAnEventOnceTheHysteresisHasPassedConfirms)
{
    World w(1);
    w.controller.script(1, {Step{95.0}, Step{95.0}, Step{std::nullopt}}, 95.0);
    w.clock.at(5s, [&w] { w.listener.send(kCpu1); });
    w.clock.at(35s, [&w] { w.listener.send(kCpu1); });
    w.run(1, 300s);

    EXPECT_EQ(w.controller.times("shutdown"), (std::vector<Duration>{35s}));
    EXPECT_EQ(w.controller.times("temp CPU1"), (std::vector<Duration>{5s, 35s}));
}

// While the power state is unknown it is read again every 30 s. When that
// re-read and a silent CPU's fallback read fall due together while another
// exchange is in flight, the CPU goes first: a power re-read put ahead of it
// could leave it unread past its 65 s.
TEST(ReadingClock, AnOwedCpuReadGoesAheadOfAPowerReRead)
{
    World w(2);
    w.controller.setPower(std::nullopt);
    // CPU 1's events at 5, 15, ... s; its read at 55 s hangs until 63 s,
    // across the moment (60 s) both CPU 2's first fallback read and the
    // power re-read fall due.
    w.controller.script(
        1, {Step{50.0}, Step{50.0}, Step{50.0}, Step{50.0}, Step{50.0}, Step{50.0, 8s}}, 50.0);
    w.listener.every(w.clock, kCpu1, 5s, 10s, 100s);
    w.loop.runUntil([&w] { return w.clock.elapsed() >= 100s; });

    std::vector<std::string> after;
    for (const auto& call : w.controller.calls())
    {
        if (call.at >= 60s && after.size() < 2)
        {
            after.push_back(call.what + " at " + std::to_string(wholeSeconds(call.at)));
        }
    }
    EXPECT_EQ(after, (std::vector<std::string>{"temp CPU2 at 63", "power at 63"}));
    EXPECT_LE(w.longestGap(2), 65s);
}

// Every power read hangs to its 10 s deadline, so the power is read again
// 30 s after each failure: at 0, 40 and 80 s. Both CPUs' events come at
// 22 s, then they fall silent and fall due at 82 and 86 s. The re-read at
// 80 s would still be in flight then: it waits for those reads (at most its
// 10 s past its time), so neither CPU waits behind it.
TEST(ReadingClock, APowerReReadWaitsForACpuReadThatFallsDueWithinItsDeadline)
{
    World w(2);
    w.controller.setPower(std::nullopt, 10s);
    std::vector<Step> slow(20, Step{50.0, 4s});
    w.controller.script(1, slow, 50.0);
    w.clock.at(22s,
               [&w]
               {
                   w.listener.send(kCpu1);
                   w.listener.send(kCpu2);
               });
    w.loop.runUntil([&w] { return w.clock.elapsed() >= 300s; });

    SCOPED_TRACE("power read at " + timesText(w.controller.times("power")) + "CPU1 read at " +
                 timesText(w.controller.times("temp CPU1")) + "CPU2 read at " +
                 timesText(w.controller.times("temp CPU2")));
    EXPECT_LE(w.longestGap(1), 65s);
    EXPECT_LE(w.longestGap(2), 65s);
    // The re-reads go on: never more than 30 s after the last failure, the
    // 10 s a due CPU read may hold them and the CPU read then in flight.
    const auto power = w.controller.times("power");
    ASSERT_GE(power.size(), 5U);
    for (std::size_t i = 1; i < power.size(); ++i)
    {
        EXPECT_LE(power[i] - power[i - 1], 10s + 30s + 10s + 4s);
    }
}

// CPU 1, hot at 5 s, has its confirmation fall due (35 s) while an event is
// handled and the announcement of new settings for it hangs to its deadline.
// The confirmation goes next:
//  - the event is CPU 2's (31 s to 41 s): CPU 1's confirming read goes ahead
//    of CPU 2's read, which hangs too;
//  - the event is CPU 1's own (34 s to 44 s): the read after the
//    announcement is the confirming one. It hangs to 54 s and answers 95; no
//    read of CPU 1 waits in front of it.
TEST(ReadingClock, AConfirmationDueDuringAnAnnouncementGoesNext)
{
    struct Case
    {
        const char* name;
        std::vector<Step> cpu1;
        std::vector<Step> cpu2;
        int eventCpu;
        Duration eventAt;
        std::vector<Duration> cpu1Reads;
        Duration shutdownAt;
    };
    const std::vector<Case> cases = {
        {"another CPU's event", {}, {Step{std::nullopt, 10s}}, 2, 31s, {5s, 41s}, 41s},
        {"its own CPU's event", {Step{95.0, 0s}, Step{95.0, 10s}}, {}, 1, 34s, {5s, 44s}, 54s},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        World w(2);
        w.controller.script(1, c.cpu1, 95.0);
        w.controller.script(2, c.cpu2, 50.0);
        w.clock.at(5s, [&w] { w.listener.send(kCpu1); });
        w.clock.at(c.eventAt - 1s,
                   [&w]
                   {
                       w.controller.setAnnouncement(Step{std::nullopt, 10s});
                       w.store.set("Hysteresis", "31");
                   });
        w.clock.at(c.eventAt, [&w, &c] { w.listener.send(c.eventCpu == 1 ? kCpu1 : kCpu2); });
        w.run(1, 300s);

        SCOPED_TRACE("CPU1 read at " + timesText(w.controller.times("temp CPU1")) +
                     "CPU2 read at " + timesText(w.controller.times("temp CPU2")));
        EXPECT_EQ(w.controller.times("announce"), (std::vector<Duration>{0s, c.eventAt}));
        EXPECT_EQ(w.controller.times("temp CPU1"), c.cpu1Reads);
        EXPECT_EQ(w.controller.times("shutdown"), (std::vector<Duration>{c.shutdownAt}));
    }
}

// Every power read hangs to its 10 s deadline: at 0 and 40 s, so the next is
// due at 80 s. CPU 1 reads 95 for its event at 22 s (60 s hysteresis), CPU 2
// is read for its event at 31 s. At 82 s CPU 1 is owed a read and its
// confirmation is due: that read, the confirming one, hangs to 92 s. CPU 2,
// unasked for 60 s since 91 s, goes next, ahead of the power re-read 12 s
// past its time.
TEST(ReadingClock, APowerReReadPastItsTimeStillWaitsForACpuReadThatIsDue)
{
    World w(2);
    w.store.set("Hysteresis", "60");
    w.controller.setPower(std::nullopt, 10s);
    w.controller.script(1, {Step{50.0, 0s}, Step{95.0, 0s}, Step{std::nullopt, 10s}}, 50.0);
    w.clock.at(12s, [&w] { w.listener.send(kCpu1); });
    w.clock.at(22s, [&w] { w.listener.send(kCpu1); });
    w.clock.at(31s, [&w] { w.listener.send(kCpu2); });
    w.loop.runUntil([&w] { return w.clock.elapsed() >= 120s; });

    SCOPED_TRACE("power read at " + timesText(w.controller.times("power")) + "CPU1 read at " +
                 timesText(w.controller.times("temp CPU1")) + "CPU2 read at " +
                 timesText(w.controller.times("temp CPU2")));
    EXPECT_EQ(w.controller.times("temp CPU1"), (std::vector<Duration>{12s, 22s, 82s, 112s}));
    const auto cpu2 = w.controller.times("temp CPU2");
    ASSERT_GE(cpu2.size(), 2U);
    EXPECT_EQ(cpu2[1], 92s);
    const auto power = w.controller.times("power");
    ASSERT_GE(power.size(), 3U);
    EXPECT_EQ(power[2], 92s);
}

// CPU 1 is read for its event at 10 s; CPU 2 reads 95 for its event at 20 s
// (50 s hysteresis). At 70 s CPU 1 has gone unasked for 60 s just as CPU 2's
// confirmation falls due: CPU 1 is read first, and the confirming read,
// which hangs to 80 s, follows at once; the host is forced off at 80 s.
TEST(ReadingClock, ACpuUnaskedFor60SecondsGoesAheadOfAnotherCpusConfirmation)
{
    World w(2);
    w.store.set("Hysteresis", "50");
    w.controller.script(2, {Step{95.0, 0s}, Step{95.0, 10s}}, 50.0);
    w.clock.at(10s, [&w] { w.listener.send(kCpu1); });
    w.clock.at(20s, [&w] { w.listener.send(kCpu2); });
    w.run(1, 200s);

    SCOPED_TRACE("CPU1 read at " + timesText(w.controller.times("temp CPU1")) + "CPU2 read at " +
                 timesText(w.controller.times("temp CPU2")));
    const auto cpu1 = w.controller.times("temp CPU1");
    ASSERT_GE(cpu1.size(), 2U);
    EXPECT_EQ(cpu1[1], 70s);
    EXPECT_EQ(w.controller.times("temp CPU2"), (std::vector<Duration>{20s, 70s}));
    EXPECT_EQ(w.controller.times("shutdown"), (std::vector<Duration>{80s}));
}

// CPU 1 reads 95 with no hysteresis: forced off at 5 s, and the host stays
// on. The wait after the power-off ends at 35 s, while CPU 2's event of 34 s
// is handled and the announcement of new settings hangs to 44 s: the power
// gate's read goes next, at 44 s, not behind CPU 2's read (which would hang
// to 54 s).
TEST(ReadingClock, AWaitAfterAPowerOffThatEndsDuringAnAnnouncementGoesToThePowerGate)
{
    World w(2);
    w.store.set("Hysteresis", "0");
    w.controller.script(1, {}, 95.0);
    w.controller.script(2, {Step{50.0, 10s}}, 50.0);
    w.clock.at(5s, [&w] { w.listener.send(kCpu1); });
    w.clock.at(33s,
               [&w]
               {
                   w.controller.setAnnouncement(Step{std::nullopt, 10s});
                   w.store.set("Hysteresis", "1");
               });
    w.clock.at(34s, [&w] { w.listener.send(kCpu2); });
    w.loop.runUntil([&w] { return w.clock.elapsed() >= 60s; });

    SCOPED_TRACE("power read at " + timesText(w.controller.times("power")) + "CPU2 read at " +
                 timesText(w.controller.times("temp CPU2")));
    EXPECT_EQ(w.controller.times("announce"), (std::vector<Duration>{0s, 34s}));
    ASSERT_FALSE(w.controller.times("shutdown").empty());
    EXPECT_EQ(w.controller.times("shutdown")[0], 5s);
    const auto power = w.controller.times("power");
    ASSERT_GE(power.size(), 2U);
    EXPECT_EQ(power[1], 44s);
}

} // namespace
} // namespace tg
