// The pacing of the listener's stream opens, in virtual time, against a
// client whose streams answer 200 and end at once (or as scripted).

#include "protection/event_queue.hpp"
#include "protection/listener.hpp"
#include "protection/subscription.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_client.hpp"
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tg
{
namespace
{

using testing::FakeClock;
using testing::LogCapture;
using testing::ScriptedHttpClient;
using testing::ScriptedReply;
using testing::wholeSeconds;
using namespace std::chrono_literals;

// Status 200 with no body and no error: the stream opens, brings no event and ends cleanly.
ScriptedReply emptyStream()
{
    return ScriptedReply{200, "", Error(), "OK"};
}

// The blank line after the data completes the event; the stream then ends like an empty one.
ScriptedReply streamWithOneEvent()
{
    return ScriptedReply{
        200,
        R"(data: {"Events":[{"OriginOfCondition":{"@odata.id":"/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp"}}]})"
        "\n\n",
        Error(), "OK"};
}

ScriptedReply unauthorized()
{
    return ScriptedReply{401, "", Error(), "Unauthorized"};
}

TEST(ListenerPacing, StreamOpensArePacedAndAnEventResetsThePace)
{
    LogCapture log(LogCapture::Sinks::stderrOnly); // the source's status lines
    struct Case
    {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::vector<long long> openedAt; // seconds of virtual time
        std::vector<bool> tokenCalls;    // refresh flag of each call
    };
    const auto empty = emptyStream();
    const auto withEvent = streamWithOneEvent();
    // In the first row the waits are 1, 2, 4, 8 and 16 s, then 30 s each, which gives opens at 0,
    // 1, 3, 7, 15, 31, 61, 91 and 121. In the second row the event at 7 makes the next wait 1 s,
    // and the empty stream at 8 starts the doubling afresh: 1 s, then 2 s. In the third the retry
    // after the 401 waits 1 s without raising the pace, so the next wait is 1 s again.
    const Case cases[] = {
        {"streams that end at once: 1 s, doubling up to 30 s",
         {empty, empty, empty, empty, empty, empty, empty, empty, empty},
         {0, 1, 3, 7, 15, 31, 61, 91, 121},
         {false, true, true, true, true, true, true, true, true}},
        {"an event brings the pace back to 1 s",
         {empty, empty, empty, withEvent, empty, empty, empty},
         {0, 1, 3, 7, 8, 9, 11},
         {false, true, true, true, true, true, true}},
        {"401 first: one retry with a fresh token, a second later",
         {unauthorized(), empty, empty},
         {0, 1, 2},
         {false, true, true}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedHttpClient client;
        for (const auto& r : c.replies)
        {
            client.push(r);
        }
        ListenerStop stop;
        std::vector<long long> openedAt;
        // Notes the virtual time of each open and stops the listener on the last scripted reply,
        // so that no open goes beyond the script.
        client.onSend(
            [&](std::size_t count)
            {
                openedAt.push_back(wholeSeconds(clock.elapsed()));
                if (count == c.replies.size())
                {
                    stop.stop(); // the listener ends after this stream
                }
            });
        std::vector<bool> tokenCalls;
        const TokenProvider tokens = [&tokenCalls](bool refresh)
        {
            tokenCalls.push_back(refresh);
            // Numbers the tokens by call, t1 first, so that a request shows which call its token
            // came from.
            return std::string("t") + std::to_string(tokenCalls.size());
        };
        // Nobody reads this queue while the listener runs on this same thread, so it needs room
        // for all that a row produces.
        EventQueue queue(100);
        ListenerOptions options;
        options.clock = &clock;
        options.stop = &stop;
        ListenRTQE(client, tokens, queue, buildSubscriptionPath(2), options);

        EXPECT_EQ(openedAt, c.openedAt);
        EXPECT_EQ(tokenCalls, c.tokenCalls);
        // Every request carries the token fetched for it, after the wait.
        const auto requests = client.requests();
        // Must be fatal, since the loop below matches the requests to token numbers by index.
        ASSERT_EQ(requests.size(), c.openedAt.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
        {
            ASSERT_NE(requests[i].header("Authorization"), nullptr);
            EXPECT_EQ(*requests[i].header("Authorization"), "Bearer t" + std::to_string(i + 1));
        }
        // The rows give 4, 6 and 3 opens before second 10; the bound caps the rate apart from the
        // exact times above.
        std::size_t inFirstTenSeconds = 0;
        for (long long t : openedAt)
        {
            inFirstTenSeconds += t < 10 ? 1U : 0U;
        }
        EXPECT_LE(inFirstTenSeconds, 12U);
    }
}

TEST(ListenerPacing, ThePacingWaitEndsOnTheStop)
{
    LogCapture log(LogCapture::Sinks::stderrOnly);
    ScriptedHttpClient client;
    client.push(emptyStream());
    // This second reply must stay unused; it is there so that a wrong second open would show up as
    // a second request.
    client.push(emptyStream());
    ListenerStop stop;
    FakeClock clock;
    // The wait before the second open is where the stop comes.
    clock.onWait([&stop](Duration) { stop.stop(); });
    EventQueue queue(100);
    ListenerOptions options;
    options.clock = &clock;
    options.stop = &stop;
    ListenRTQE(
        client, [](bool) { return std::string("t"); }, queue, buildSubscriptionPath(1), options);
    EXPECT_EQ(client.requests().size(), 1U);
    // The listener did ask for the 1 s wait, so the stop came during the pacing and not before it.
    EXPECT_EQ(clock.waits(), std::vector<Duration>{1s});
}

} // namespace
} // namespace tg
