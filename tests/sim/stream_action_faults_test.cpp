// Faults of the event path and of the actions, as the service meets them:
// the event path answered with a status while REST is not, streams held open
// and silent, an event whose id holds a raw byte followed by a cut (read
// back through the service's own stream reader), and actions carried out but
// left unanswered. Real TLS on the Unix socket, private bus, virtual time.
#include "sim_fixture.hpp"
#include "sse/read_closer.hpp"
#include "timed_fault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tg::bmcsim
{
namespace
{

using namespace std::chrono_literals;
using namespace test;

const std::string kReset = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
const std::string kComment = "/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/OrloTQService/"
                             "Actions/OrloTQService.InsertCommentInTQLog";
const std::string kForceOff = R"({"ResetType":"ForceOff"})";
const std::string kHot = R"({"Comment":"too hot"})";

TEST(TimedFault, AppliesOnceOrUntilItsTimeHasPassed)
{
    const TimePoint t0{};
    TimedFault f;
    EXPECT_FALSE(f.take(t0)) << "nothing armed";

    f.arm(t0, 0s);
    EXPECT_TRUE(f.active(t0));
    EXPECT_TRUE(f.active(t0)) << "active() does not use a one-shot fault up";
    EXPECT_TRUE(f.take(t0 + 1h)) << "a one-shot fault waits for its occasion";
    EXPECT_FALSE(f.take(t0 + 1h));

    f.arm(t0, 5s);
    EXPECT_TRUE(f.take(t0));
    EXPECT_TRUE(f.take(t0 + 4999ms));
    EXPECT_FALSE(f.take(t0 + 5s));
    EXPECT_FALSE(f.active(t0)) << "disarmed once its time was over";

    f.arm(t0, 5s);
    f.arm(t0, 0s);
    EXPECT_TRUE(f.take(t0 + 1s));
    EXPECT_FALSE(f.take(t0 + 2s)) << "arming again replaces the window";
    f.arm(t0, 5s);
    f.clear();
    EXPECT_FALSE(f.take(t0));
}

using StreamActionFaultsTest = SimulatorTest;

TEST_F(StreamActionFaultsTest, StreamStatusAnswersOnlyTheEventPath)
{
    const std::string token = busToken();
    EXPECT_EQ(sim_->command("fault stream-status 503 2s"), "ok\n");
    EXPECT_EQ(send("GET", kSseCpu1, token).status, 503);
    EXPECT_EQ(call("GET", kCpu1, token).first, 200) << "REST is not touched";
    EXPECT_EQ(send("GET", kSseCpu1, token).status, 503);
    clock_.sleepFor(2s);
    sim_->tick();
    HttpResponse back = send("GET", kSseCpu1, token);
    EXPECT_EQ(back.status, 200);
    back.body->close();
    const auto& entries = sim_->timeline().entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const TimelineEntry& e)
                            { return e.kind == "fault" && e.text == "event path answers again"; }));

    EXPECT_EQ(sim_->command("fault stream-status 404"), "ok\n");
    EXPECT_EQ(send("GET", kSseCpu1, token).status, 404);
    HttpResponse once = send("GET", kSseCpu1, token);
    EXPECT_EQ(once.status, 200) << "without a length: the next stream request only";
    once.body->close();

    EXPECT_EQ(sim_->command("fault stream-status 503 1m"), "ok\n");
    EXPECT_EQ(sim_->command("fault clear"), "ok\n");
    HttpResponse cleared = send("GET", kSseCpu1, token);
    EXPECT_EQ(cleared.status, 200) << "fault clear ends it early";
    cleared.body->close();
}

TEST_F(StreamActionFaultsTest, SilentStreamsStayOpenAndCarryNothingUntilTheSilenceEnds)
{
    const std::string token = busToken();
    HttpResponse open = send("GET", kSseCpu1, token);
    ASSERT_EQ(open.status, 200);
    const std::uint64_t before = sim_->feed().publish(kCpu1);

    EXPECT_EQ(sim_->command("fault stream-silent 30s"), "ok\n");
    EXPECT_EQ(sim_->command("set cpu1 96"), "ok\n");
    sim_->tick(); // the reading moved: an event, numbered but not written
    const std::uint64_t silenced = sim_->feed().publish(kCpu1);
    EXPECT_GT(silenced, before + 1);
    // A stream opened meanwhile gets no replay and no live event either.
    const std::string last = std::to_string(before);
    HttpResponse fresh = send("GET", kSseCpu1, token, {}, &last);
    ASSERT_EQ(fresh.status, 200);
    EXPECT_NE(sim_->command("show").find("streams-silent=1"), std::string::npos);

    clock_.sleepFor(30s);
    sim_->tick();
    const std::uint64_t after = sim_->feed().publish(kCpu1);
    const auto done = [after](const std::string& t)
    { return !eventIds(t).empty() && eventIds(t).back() == after; };
    EXPECT_EQ(eventIds(readUntil(*open.body, done)), (std::vector<std::uint64_t>{before, after}))
        << "the open stream was held and carried nothing while silent";
    EXPECT_EQ(eventIds(readUntil(*fresh.body, done)), std::vector<std::uint64_t>{after});
    open.body->close();
    fresh.body->close();
    const auto& entries = sim_->timeline().entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const TimelineEntry& e) {
                                return e.kind == "fault" && e.text == "event streams speak again";
                            }));
}

struct RawIdCase
{
    std::string word;
    char byte;
};

// The stream reader keeps a CR inside a line (only LF and CR LF end one) and
// a NUL as they are, so the event's id is one that no request may carry.
TEST_F(StreamActionFaultsTest, RawIdEventReachesTheReaderAsAnUnsendableIdThenTheStreamIsCut)
{
    const std::string token = busToken();
    for (const RawIdCase& c : std::vector<RawIdCase>{{"cr", '\r'}, {"nul", '\0'}})
    {
        HttpResponse res = send("GET", kSseCpu1, token);
        ASSERT_EQ(res.status, 200) << c.word;
        const std::uint64_t plain = sim_->feed().publish(kCpu1);
        auto reader = sse::NewReadCloser(res.body);
        auto first = reader->Next();
        ASSERT_FALSE(first.err) << c.word << ": " << first.err.text();
        EXPECT_EQ(first.value.ID, std::to_string(plain));

        EXPECT_EQ(sim_->command("fault raw-id " + c.word), "ok\n");
        auto raw = reader->Next();
        ASSERT_FALSE(raw.err) << c.word << ": " << raw.err.text();
        const std::string n = std::to_string(plain + 1);
        EXPECT_EQ(raw.value.ID, n + c.byte + n) << c.word;
        EXPECT_NE(raw.value.Data.find(kCpu1), std::string::npos) << "a CPU 1 sensor event";
        auto cut = reader->Next();
        ASSERT_TRUE(cut.err) << c.word;
        EXPECT_FALSE(cut.err.is(endOfStream())) << c.word << ": a cut, not a clean end";

        // A reconnect that names the raw id never leaves the client.
        const std::size_t seen = sim_->timeline().entries().size();
        auto [req, reqErr] = newRequest("GET", kSseCpu1);
        ASSERT_FALSE(reqErr);
        req.setHeader("Authorization", "Bearer " + token);
        req.setHeader("Last-Event-ID", raw.value.ID);
        EXPECT_TRUE(client_->send(req).err) << c.word;
        EXPECT_EQ(sim_->timeline().entries().size(), seen) << c.word;

        // A reconnect with the last plain id gets the event again, plainly.
        const std::string last = std::to_string(plain);
        HttpResponse again = send("GET", kSseCpu1, token, {}, &last);
        ASSERT_EQ(again.status, 200);
        auto replay = sse::NewReadCloser(again.body)->Next();
        ASSERT_FALSE(replay.err) << replay.err.text();
        EXPECT_EQ(replay.value.ID, n) << c.word;
        again.body->close();
    }
    const auto& entries = sim_->timeline().entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const TimelineEntry& e) {
                                return e.kind == "fault" &&
                                       e.text.find("sent with id \"2\\x0d2\"") != std::string::npos;
                            }));
}

struct DropCase
{
    std::string command;
    int droppedResets;   // of the two resets posted
    int droppedComments; // of the two comments posted
};

TEST_F(StreamActionFaultsTest, DroppedActionIsCarriedOutAndLeftUnanswered)
{
    const std::string token = busToken();
    const std::vector<DropCase> cases = {
        {"fault action-drop reset", 1, 0},       // the next reset
        {"fault action-drop comment", 0, 1},     // the next comment
        {"fault action-drop", 1, 1},             // the next of each
        {"fault action-drop 10s", 2, 2},         // every action for 10 s
        {"fault action-drop comment 10s", 0, 2}, // every comment for 10 s
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(sim_->command(c.command), "ok\n") << c.command;
        const int resets = sim_->host().resets();
        const std::size_t comments = sim_->host().comments().size();
        int unanswered[2] = {0, 0};
        for (int round = 0; round < 2; ++round)
        {
            for (int which = 0; which < 2; ++which)
            {
                // A fresh connection each time: the client does not send it twice.
                client_->closeIdleConnections();
                auto [req, reqErr] = newRequest("POST", which == 0 ? kReset : kComment,
                                                which == 0 ? kForceOff : kHot, true);
                ASSERT_FALSE(reqErr);
                req.setHeader("Authorization", "Bearer " + token);
                auto [res, err] = client_->send(req);
                if (err)
                {
                    ++unanswered[which];
                }
                else
                {
                    EXPECT_EQ(res.status, 204) << c.command;
                }
            }
        }
        EXPECT_EQ(unanswered[0], c.droppedResets) << c.command;
        EXPECT_EQ(unanswered[1], c.droppedComments) << c.command;
        EXPECT_EQ(sim_->host().resets(), resets + 2) << c.command << ": every reset carried out";
        EXPECT_EQ(sim_->host().comments().size(), comments + 2) << c.command;
        clock_.sleepFor(10s);
        sim_->tick();
    }
    int cut = 0;
    for (const auto& e : sim_->timeline().entries())
    {
        cut += e.kind == "request" && e.status == 0 ? 1 : 0;
    }
    EXPECT_EQ(cut, 1 + 1 + 2 + 4 + 2) << "each unanswered action is in the timeline without status";
}

} // namespace
} // namespace tg::bmcsim
