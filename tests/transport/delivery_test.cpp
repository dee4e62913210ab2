// When a pooled connection breaks, the management client sends a request
// again only if it cannot have reached the controller or is a harmless read:
// a reset or a log comment reaches the controller at most once.
#include "transport_fixture.hpp"

namespace tg::testing
{
namespace
{

using fakebmc::Reply;

const std::string kWarm = "/redfish/v1";
const std::string kAction = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";

enum class Break
{
    IdleClosedByPeer,   // the controller closed the idle connection: seen before writing
    PeerStoppedReading, // the connection looks alive but the write fails
    DroppedAfterRead,   // the controller read the request, then cut the connection
};

TEST_F(TransportTest, RequestIsSentAgainOnlyWhenThatCannotRepeatAnAction)
{
    struct Case
    {
        const char* what;
        std::string method;
        Break how;
        bool succeeds;
        std::size_t received;      // requests for kAction the controller read
        bool lastOnWarmConnection; // else on a fresh one
    };
    const std::vector<Case> cases = {
        {"POST, idle connection closed by the peer", "POST", Break::IdleClosedByPeer, true, 1,
         false},
        {"POST, write on the pooled connection fails", "POST", Break::PeerStoppedReading, true, 1,
         false},
        {"POST, dropped after the controller read it", "POST", Break::DroppedAfterRead, false, 1,
         true},
        {"GET, dropped after the controller read it", "GET", Break::DroppedAfterRead, true, 2,
         false},
        {"HEAD, dropped after the controller read it", "HEAD", Break::DroppedAfterRead, true, 2,
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        client->closeIdleConnections();
        bmc->clearRoutes();
        bmc->clearRequests();

        // One exchange leaves a connection in the pool.
        Reply warm = Reply::json("{}");
        warm.stopReading = c.how == Break::PeerStoppedReading;
        bmc->queueReply(kWarm, warm);
        EXPECT_EQ(fetch(kWarm), "{}");
        if (c.how == Break::IdleClosedByPeer)
        {
            bmc->dropConnections();
        }
        if (c.how == Break::DroppedAfterRead)
        {
            bmc->queueReply(kAction, Reply::hangUpNow());
        }
        bmc->queueReply(kAction, Reply::plain(204));

        const bool post = c.method == "POST";
        auto [req, rerr] =
            newRequest(c.method, kAction, post ? R"({"ResetType":"ForceOff"})" : "", post);
        ASSERT_FALSE(rerr);
        auto [res, err] = client->send(req);
        if (c.succeeds)
        {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(res.status, 204);
            EXPECT_FALSE(readAll(*res.body).err);
        }
        else
        {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text().rfind(
                          c.method + " \"https://localhost" + kAction + "\": read response: ", 0),
                      0U)
                << err.text();
        }

        const auto recorded = bmc->requests();
        ASSERT_EQ(recorded.size(), 1 + c.received);
        EXPECT_EQ(recorded[0].target, kWarm);
        for (std::size_t i = 1; i < recorded.size(); ++i)
        {
            EXPECT_EQ(recorded[i].method, c.method);
            EXPECT_EQ(recorded[i].target, kAction);
        }
        EXPECT_EQ(recorded.back().connection == recorded[0].connection, c.lastOnWarmConnection);
    }
}

// Requests on a connection that is not pooled are never sent again.
TEST_F(TransportTest, FreshConnectionLostAfterTheRequestIsAnError)
{
    for (const std::string method : {"GET", "POST"})
    {
        SCOPED_TRACE(method);
        client->closeIdleConnections();
        bmc->clearRequests();
        bmc->queueReply(kAction, Reply::hangUpNow());
        bmc->queueReply(kAction, Reply::plain(204));
        const bool post = method == "POST";
        auto [req, rerr] = newRequest(method, kAction, post ? "{}" : "", post);
        ASSERT_FALSE(rerr);
        auto [res, err] = client->send(req);
        ASSERT_TRUE(err);
        EXPECT_EQ(bmc->requestCount(), 1U);
        bmc->clearRoutes();
    }
}

} // namespace
} // namespace tg::testing
