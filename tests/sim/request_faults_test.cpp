// Faults aimed at single requests and streams, as the service meets them:
// a request read and never answered while others are served, failures of
// one CPU's reads, a huge reply streamed at the reader's pace, streams that
// end as soon as they open, a huge event line, and events for one CPU only.
// Real TLS on the Unix socket, private bus, virtual time.
#include "sim_fixture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace tg::bmcsim
{
namespace
{

using namespace std::chrono_literals;
using namespace test;

// Arms faults on a running simulator by text command and checks what a client then receives, along
// with the timeline entries and the output of "show". A typical test takes a bus token, arms a
// fault, sends requests that match and requests that do not, and ends by checking that normal
// service is back. Windows are passed by moving the fake clock, while results that another thread
// produces are polled for with eventually. The command words have a table test of their own, which
// needs no simulator.
const std::string kSseCpu2 =
    "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')%20and%20((OriginResource%20eq%20'/"
    "redfish/v1/Chassis/System.Embedded.1/Sensors/CPU2Temp'))";

using tg::testing::eventually;

// The kind must be equal, while the part may stand anywhere in the text. It looks once and does
// not wait, so a caller that may be ahead of the simulator wraps it in eventually.
bool noted(Simulator& sim, const std::string& kind, const std::string& part)
{
    const auto entries = sim.timeline().entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const TimelineEntry& e)
                       { return e.kind == kind && e.text.find(part) != std::string::npos; });
}

struct ParseCase
{
    std::string line;
    // True when parseAction is expected to return no error.
    bool ok;
};

TEST(RequestFaultWords, AreReadWithTheirOptionalHoldWindowAndSize)
{
    const std::vector<ParseCase> cases = {
        {"fault hang GET CPU2Temp", true},
        {"fault hang POST Reset 20s", true},
        {"fault hang * CPU1Temp 2s for 30s", true},
        {"fault hang GET", false},
        {"fault hang GET CPU2Temp soon", false},
        {"fault fail GET CPU2Temp 500", true},
        {"fault fail GET CPU2Temp 500 for 1m", true},
        {"fault fail GET CPU2Temp", false},
        {"fault fail GET CPU2Temp 99", false},
        {"fault huge-reply GET CPU1Temp 300MiB", true},
        {"fault huge-reply GET CPU1Temp 12", true},
        {"fault huge-reply GET CPU1Temp lots", false},
        {"fault huge-line 300MiB", true},
        {"fault huge-line 3TiB", false},
        {"fault stream-end-at-once 10s", true},
        {"fault close-each 60s", true},
        {"fault events-only cpu1", true},
        {"fault events-only cpu1 every 20s", true},
        {"fault events-only cpu1 every 0s", false},
        {"fault events-only 1", false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(!parseAction(splitWords(c.line)).err, c.ok) << c.line;
    }
    // The two durations go to different fields: the first is how long one request is held, the one
    // after "for" is how long the fault stays armed.
    auto hang = parseAction(splitWords("fault hang * CPU1Temp 2s for 30s"));
    EXPECT_EQ(hang.value.request.method, "*");
    EXPECT_EQ(hang.value.request.pathPart, "CPU1Temp");
    EXPECT_EQ(hang.value.request.hold, 2s);
    EXPECT_EQ(hang.value.length, 30s);
    // MiB is the binary unit: 300 * 1048576 = 314572800 bytes.
    EXPECT_EQ(parseAction(splitWords("fault huge-line 300MiB")).value.bytes, 300ULL << 20);
}

using RequestFaultsTest = SimulatorTest;

TEST_F(RequestFaultsTest, HeldRequestStaysUnansweredWhileOthersAreServedUntilLetGo)
{
    const std::string token = busToken();
    ASSERT_EQ(sim_->command("fault hang GET CPU2Temp"), "ok\n");
    // The held request blocks inside its own send(), so it gets a second client and client_ stays
    // free for the reads made meanwhile.
    auto [other, err] = HttpsUnixClient::create(sim_->controllerSocket(), sim_->caFile());
    ASSERT_FALSE(err) << err.text();
    // launch::async forces a thread of its own. A deferred task would not send anything before
    // held.get(), and the wait for held=1 would fail. As held is declared after the client, its
    // destructor waits for the thread before the client goes away.
    auto held = std::async(std::launch::async,
                           [&, c = other.get()]
                           {
                               auto [req, reqErr] = newRequest("GET", kCpu2);
                               req.setHeader("Authorization", "Bearer " + token);
                               return c->send(req).err;
                           });
    // The fault takes the next matching request, so the test must know that the background one has
    // been caught. Otherwise the CPU 2 read below could be held in its place.
    ASSERT_TRUE(
        eventually([&] { return sim_->command("show").find(" held=1") != std::string::npos; }));
    EXPECT_EQ(call("GET", kCpu1, token).first, 200) << "other requests are served meanwhile";
    EXPECT_EQ(call("GET", kCpu2, token).first, 200) << "without a window: the next match only";
    EXPECT_NE(sim_->command("show").find(" held=1"), std::string::npos);
    // This wait is 200 ms of real time, not of the fake clock.
    ASSERT_EQ(held.wait_for(200ms), std::future_status::timeout) << "still unanswered";

    ASSERT_EQ(sim_->command("fault clear"), "ok\n");
    EXPECT_TRUE(held.get()) << "let go: the connection is cut without a reply";
    EXPECT_TRUE(noted(*sim_, "fault", "CPU2Temp on connection"));
    EXPECT_TRUE(noted(*sim_, "fault", "let go, connection cut unanswered"));
    const auto entries = sim_->timeline().entries();
    // Status 0 tells the held request from the other CPU 2 read, which was answered with 200.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const TimelineEntry& e)
                            { return e.kind == "request" && e.target == kCpu2 && e.status == 0; }))
        << "the held request is in the timeline, without a status";
}

TEST_F(RequestFaultsTest, TimedHoldEndsInACutAndAWindowHoldsEveryMatch)
{
    const std::string token = busToken();
    // Returns true when the request ends in an error instead of a reply. Idle connections are
    // closed first, so a connection left over from an earlier call is not reused and cannot blur
    // the result.
    auto cut = [&](const std::string& target)
    {
        auto [req, reqErr] = newRequest("GET", target);
        req.setHeader("Authorization", "Bearer " + token);
        client_->closeIdleConnections();
        return static_cast<bool>(client_->send(req).err);
    };
    ASSERT_EQ(sim_->command("fault hang GET CPU1Temp 20s"), "ok\n");
    EXPECT_TRUE(cut(kCpu1)) << "held 20 s (virtual), then cut";
    EXPECT_TRUE(noted(*sim_, "fault", "held long enough"));
    // Without a "for" window the fault was spent on the first match, so the same read now
    // succeeds.
    EXPECT_FALSE(cut(kCpu1));

    ASSERT_EQ(sim_->command("fault hang * CPU1Temp 1s for 30s"), "ok\n");
    EXPECT_TRUE(cut(kCpu1));
    EXPECT_TRUE(cut(kCpu1)) << "every match inside the window";
    EXPECT_FALSE(cut(kCpu2));
    // However much of the window the two 1 s holds have used up, another 30 s is certain to pass
    // its end.
    clock_.sleepFor(30s);
    EXPECT_FALSE(cut(kCpu1)) << "the window is over";
}

TEST_F(RequestFaultsTest, FailureAnswersOnlyTheMatchingCpuOnceOrForAWindow)
{
    const std::string token = busToken();
    ASSERT_EQ(sim_->command("fault fail GET CPU2Temp 500"), "ok\n");
    // A read that does not match leaves the fault armed: CPU 1 gets 200 first, and the 500 still
    // waits for CPU 2.
    EXPECT_EQ(call("GET", kCpu1, token).first, 200);
    EXPECT_EQ(call("GET", kCpu2, token).first, 500);
    EXPECT_EQ(call("GET", kCpu2, token).first, 200);

    ASSERT_EQ(sim_->command("fault fail GET CPU2Temp 503 for 10s"), "ok\n");
    EXPECT_EQ(call("GET", kCpu2, token).first, 503);
    EXPECT_EQ(call("GET", kCpu2, token).first, 503);
    EXPECT_EQ(call("GET", kCpu1, token).first, 200);
    clock_.sleepFor(10s);
    EXPECT_EQ(call("GET", kCpu2, token).first, 200);
}

TEST_F(RequestFaultsTest, HugeReplyIsJsonWithTheResourceAfterItsPadding)
{
    const std::string token = busToken();
    constexpr std::size_t kSize = 600 * 1024; // larger than the pieces the simulator may queue
    ASSERT_EQ(sim_->command("fault huge-reply GET CPU1Temp 600KiB"), "ok\n");
    auto [status, json] = call("GET", kCpu1, token);
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(json.is_object());
    const auto& o = json.get_object();
    ASSERT_TRUE(o.contains("Padding") && o.at("Padding").is_string());
    const auto& padding = o.at("Padding").get_string();
    // The size in the command counts the padding alone, 600 * 1024 = 614400 spaces, so the whole
    // body is longer than that.
    EXPECT_EQ(padding.size(), kSize);
    EXPECT_EQ(std::count(padding.begin(), padding.end(), ' '), static_cast<long>(kSize));
    EXPECT_TRUE(o.contains("Reading")) << "the sensor's members follow the padding";
    EXPECT_TRUE(eventually([&] { return noted(*sim_, "fault", "went out in full"); }));
    EXPECT_EQ(call("GET", kCpu1, token).first, 200) << "the next read is plain again";
}

TEST_F(RequestFaultsTest, StreamsOpenedInTheWindowEndAtOnce)
{
    const std::string token = busToken();
    ASSERT_EQ(sim_->command("fault stream-end-at-once 10s"), "ok\n");
    // Two rounds show that the fault lasts for its window and is not used up by the first stream.
    for (int i = 0; i < 2; ++i)
    {
        client_->closeIdleConnections();
        HttpResponse res = send("GET", kSseCpu1, token);
        EXPECT_EQ(res.status, 200);
        auto [text, err] = readAll(*res.body);
        EXPECT_FALSE(err) << "a clean end: " << err.text();
        EXPECT_EQ(text, "");
    }
    EXPECT_TRUE(noted(*sim_, "stream", "ended at once"));
    clock_.sleepFor(10s);
    HttpResponse open = send("GET", kSseCpu1, token);
    ASSERT_EQ(open.status, 200);
    const std::uint64_t id = sim_->feed().publish(kCpu1);
    // An open stream has no end to read up to, so this stops at the first complete id line, or at
    // the time limit of readUntil.
    const auto got =
        readUntil(*open.body, [](const std::string& t) { return !eventIds(t).empty(); });
    EXPECT_EQ(eventIds(got), std::vector<std::uint64_t>{id})
        << "after the window streams stay open";
    open.body->close();
}

TEST_F(RequestFaultsTest, HugeEventLineGoesOutWholeBeforeTheNextEvent)
{
    const std::string token = busToken();
    // The stream has to be open before the command is given, because a huge line with no stream to
    // carry it is refused, as the end of this test shows.
    HttpResponse res = send("GET", kSseCpu1, token);
    ASSERT_EQ(res.status, 200);
    ASSERT_EQ(sim_->command("fault huge-line 2MiB"), "ok\n");
    const std::uint64_t during = sim_->feed().publish(kCpu1);
    // The size covers only the x characters: 6 + 2097152 + 2 = 2097160 bytes on the wire.
    const std::string line = "data: " + std::string(2 << 20, 'x') + "\n\n";
    const std::string text = readUntil(
        *res.body, [&](const std::string& t) { return t.size() >= line.size(); }, 20s);
    // Comparing inside EXPECT_TRUE keeps two megabytes of text out of a failure message.
    EXPECT_TRUE(text == line) << "nothing inside the line (" << text.size() << " bytes read)";
    // The next event must wait for this note. The one published during the line does not arrive on
    // this stream, since the next id read is that of the later event.
    ASSERT_TRUE(eventually([&] { return noted(*sim_, "fault", "huge event line out in full"); }));
    EXPECT_NE(sim_->command("show").find("streams-silent=0"), std::string::npos);
    const std::uint64_t after = sim_->feed().publish(kCpu1);
    EXPECT_GT(after, during);
    EXPECT_EQ(
        eventIds(readUntil(*res.body, [](const std::string& t) { return !eventIds(t).empty(); })),
        std::vector<std::uint64_t>{after});
    res.body->close();
    // Ends streams from the simulator's side, so none is left even if it has not yet noticed the
    // client's close.
    EXPECT_EQ(sim_->command("fault stream-drop"), "ok\n");
    EXPECT_NE(sim_->command("fault huge-line 1MiB"), "ok\n") << "no stream to send it on";
}

TEST_F(RequestFaultsTest, EventsOnlyForOneCpuAtItsOwnPeriod)
{
    const std::string token = busToken();
    HttpResponse one = send("GET", kSseCpu1, token);
    HttpResponse two = send("GET", kSseCpu2, token);
    ASSERT_EQ(one.status, 200);
    ASSERT_EQ(two.status, 200);
    ASSERT_EQ(sim_->command("fault events-only cpu1 every 20s"), "ok\n");
    ASSERT_EQ(sim_->command("set cpu2 95"), "ok\n");
    // The fixture turns the ticker off, so the test has to call tick() itself after changing a
    // reading or moving the clock.
    sim_->tick();
    clock_.sleepFor(20s);
    sim_->tick(); // CPU 1's period; CPU 2's change stays unsent
    auto some = [](const std::string& t) { return !eventIds(t).empty(); };
    const auto periodic = eventIds(readUntil(*one.body, some));
    ASSERT_EQ(periodic.size(), 1U) << "CPU 1's event at its period";
    // Had CPU 2's change been sent, it would come first on its stream.
    ASSERT_EQ(sim_->command("event cpu2"), "ok\n");
    // Both CPUs draw ids from one sequence. If the periodic event has id 7, the requested one must
    // be 8 and the change after the clear 9; an extra event for either CPU in between would shift
    // them.
    EXPECT_EQ(eventIds(readUntil(*two.body, some)), std::vector<std::uint64_t>{periodic[0] + 1})
        << "no event for CPU 2 but the one asked for";
    ASSERT_EQ(sim_->command("fault clear"), "ok\n");
    ASSERT_EQ(sim_->command("set cpu2 80"), "ok\n");
    sim_->tick();
    EXPECT_EQ(eventIds(readUntil(*two.body, some)), std::vector<std::uint64_t>{periodic[0] + 2})
        << "CPU 2's events are back";
    one.body->close();
    two.body->close();
}

} // namespace
} // namespace tg::bmcsim
