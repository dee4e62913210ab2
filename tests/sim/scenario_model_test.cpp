// Scenario lines and the host model over virtual time.
#include "model.hpp"
#include "scenario.hpp"
#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

namespace tg::bmcsim
{
namespace
{

using namespace std::chrono_literals;
using Kind = Action::Kind;

// Covers scenario text from single actions to timed playback, then the host model that readings
// come from. Single lines are split into words before parseAction sees them, while parseScenario
// takes a whole text and returns steps for ScenarioPlayer. The player is told the time in each
// call, whereas HostModel uses the clock it was built with, so those checks move the fake clock
// before they read. In the action table, 0 or an empty text is the expected value of a field that
// the form does not set.
struct ActionCase
{
    std::string line;
    Kind kind;
    int cpu;
    double value;
    Duration length;
    int status;
    // The default lets rows without a text leave it out, and an empty text is then expected.
    std::string text{};
};

TEST(Scenario, ParsesEveryActionForm)
{
    // Durations are compared after conversion: "1.5s" is 1500 ms, "1m" is 60 s, and a bare "5"
    // counts as seconds.
    const std::vector<ActionCase> cases = {
        {"cpu1 60", Kind::cpuSet, 1, 60, 0s, 0},
        {"cpu2 91.9", Kind::cpuSet, 2, 91.9, 0s, 0},
        {"cpu1 ramp 96 over 3s", Kind::cpuRamp, 1, 96, 3s, 0},
        {"cpu1 spike 97 for 500ms", Kind::cpuSpike, 1, 97, 500ms, 0},
        {"cpu1 ramp 40 over 1m", Kind::cpuRamp, 1, 40, 60s, 0},
        {"power on", Kind::powerOn, 0, 0, 0s, 0},
        {"power off", Kind::powerOff, 0, 0, 0s, 0},
        {"event cpu2", Kind::event, 2, 0, 0s, 0},
        {"fault stream-end", Kind::faultStreamEnd, 0, 0, 0s, 0},
        {"fault stream-drop", Kind::faultStreamDrop, 0, 0, 0s, 0},
        {"fault status 401", Kind::faultStatus, 0, 0, 0s, 401},
        {"fault status 503 5", Kind::faultStatus, 0, 0, 5s, 503},
        {"fault socket-off 1.5s", Kind::faultSocketOff, 0, 0, 1500ms, 0},
        {"fault stream-status 503 80s", Kind::faultStreamStatus, 0, 0, 80s, 503},
        {"fault stream-status 404", Kind::faultStreamStatus, 0, 0, 0s, 404},
        {"fault stream-silent 1m", Kind::faultStreamSilent, 0, 0, 60s, 0},
        {"fault raw-id cr", Kind::faultRawId, 0, 0, 0s, 0, "cr"},
        {"fault raw-id nul", Kind::faultRawId, 0, 0, 0s, 0, "nul"},
        {"fault action-drop", Kind::faultActionDrop, 0, 0, 0s, 0, ""},
        {"fault action-drop reset", Kind::faultActionDrop, 0, 0, 0s, 0, "reset"},
        {"fault action-drop 20s", Kind::faultActionDrop, 0, 0, 20s, 0, ""},
        {"fault action-drop comment 5s", Kind::faultActionDrop, 0, 0, 5s, 0, "comment"},
        {"threshold 100", Kind::threshold, 0, 100, 0s, 0},
    };
    for (const auto& c : cases)
    {
        auto [a, err] = parseAction(splitWords(c.line));
        // A refused line ends the whole table here, since its fields would mean nothing. A wrong
        // field only fails its own check and the loop goes on.
        ASSERT_FALSE(err) << c.line << ": " << err.text();
        EXPECT_EQ(a.kind, c.kind) << c.line;
        EXPECT_EQ(a.cpu, c.cpu) << c.line;
        EXPECT_DOUBLE_EQ(a.value, c.value) << c.line;
        EXPECT_EQ(a.length, c.length) << c.line;
        EXPECT_EQ(a.status, c.status) << c.line;
        EXPECT_EQ(a.text, c.text) << c.line;
    }
}

TEST(Scenario, RefusesBadActions)
{
    // Many of these are one word away from a valid form. "ramp" takes "over" and "spike" takes
    // "for", not the reverse; CPU numbers start at 1; and the optional word of "action-drop" comes
    // before its duration.
    for (const std::string line : {"cpu0 50",
                                   "cpux 50",
                                   "cpu1",
                                   "cpu1 hot",
                                   "cpu1 ramp 96 for 3s",
                                   "cpu1 spike 97 over 2s",
                                   "cpu1 ramp 96 over",
                                   "cpu1 ramp 96 over -2s",
                                   "power maybe",
                                   "fault status 42",
                                   "fault status 503 soon",
                                   "fault socket-off",
                                   "fault unplug",
                                   "fault stream-status 42 5s",
                                   "fault stream-silent",
                                   "fault raw-id",
                                   "fault raw-id lf",
                                   "fault action-drop soon",
                                   "fault action-drop reset comment",
                                   "fault action-drop 5s reset",
                                   "dance"})
    {
        EXPECT_TRUE(parseAction(splitWords(line)).err) << line;
    }
}

TEST(Scenario, FileStepsRunInTimeOrderAndErrorsNameTheLine)
{
    // Five lines give three steps, as the comment and the blank line yield none. The step at 0
    // moves to the front although it is written later, and the two steps at 5s keep their order in
    // the file.
    auto [steps, err] = parseScenario("# demo\n"
                                      "at 5s cpu1 90\n"
                                      "\n"
                                      "at 0 cpu1 50\n"
                                      "at 5s mark hot now\n");
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(steps.size(), 3U);
    EXPECT_EQ(steps[0].source, "cpu1 50");
    EXPECT_EQ(steps[1].source, "cpu1 90");
    EXPECT_EQ(steps[2].action.text, "hot now");

    auto bad = parseScenario("at 1s cpu1 50\nat soon cpu1 60\n");
    ASSERT_TRUE(bad.err);
    EXPECT_NE(bad.err.text().find("line 2"), std::string::npos) << bad.err.text();
    EXPECT_TRUE(parseScenario("cpu1 50\n").err) << "a step needs its time";

    ScenarioPlayer player;
    player.start(steps, TimePoint{});
    // Each call hands out only steps not yet returned: the one at 0, then none, then both at 5s. A
    // step is due at its exact time, not just after it.
    EXPECT_EQ(player.due(TimePoint{} + 1s).size(), 1U);
    EXPECT_EQ(player.due(TimePoint{} + 4s).size(), 0U);
    EXPECT_EQ(player.due(TimePoint{} + 5s).size(), 2U);
    EXPECT_TRUE(player.finished());
}

TEST(HostModel, RampSpikeAndPowerFollowTime)
{
    testing::FakeClock clock;
    HostConfig config;
    config.initialReading = 50;
    config.powerOnDelay = 5s;
    HostModel host(clock, config);

    // The ramp is linear and starts from the current reading: 50 to 90 over 4 s is 10 per second,
    // so 60 after 1 s.
    host.ramp(1, 90, 4s);
    clock.sleepFor(1s);
    EXPECT_DOUBLE_EQ(host.reading(1), 60);
    EXPECT_DOUBLE_EQ(host.reading(2), 50) << "other CPUs keep their profile";
    clock.sleepFor(3s);
    EXPECT_DOUBLE_EQ(host.reading(1), 90);

    host.spike(1, 99, 2s);
    EXPECT_DOUBLE_EQ(host.reading(1), 99);
    // Sleeping exactly the length of the spike is enough to end it.
    clock.sleepFor(2s);
    EXPECT_DOUBLE_EQ(host.reading(1), 90) << "the profile returns after the spike";

    // With true the host comes back by itself after powerOnDelay. At 4 s of the 5 s tick() still
    // returns false; one second later it returns true and the host is on.
    host.powerOff(true);
    EXPECT_FALSE(host.poweredOn());
    EXPECT_DOUBLE_EQ(host.reading(1), config.ambientReading);
    clock.sleepFor(4s);
    EXPECT_FALSE(host.tick());
    clock.sleepFor(1s);
    EXPECT_TRUE(host.tick());
    EXPECT_TRUE(host.poweredOn());
    // The power cycle leaves the profile alone: the reading is the 90 the ramp ended at, not the
    // initial 50.
    EXPECT_DOUBLE_EQ(host.reading(1), 90);

    host.powerOff(false);
    // Twelve times powerOnDelay, so a pending restart would have shown by now.
    clock.sleepFor(60s);
    EXPECT_FALSE(host.tick()) << "a plain power-off waits for power on";
    EXPECT_FALSE(host.poweredOn());
}

} // namespace
} // namespace tg::bmcsim
