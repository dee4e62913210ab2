// A plug-in manager that never answers the token call fails it at the
// deadline, over a real bus daemon; one that answers in time is unaffected.
#include "bus_fixture.hpp"
#include "pluginhelper/bus/vrn.hpp"

#include <chrono>

namespace tg::test
{
namespace
{

using std::chrono::steady_clock;

static_assert(kTokenCallDeadline == std::chrono::seconds(10));

constexpr Duration kShort = std::chrono::milliseconds(200);

using TokenDeadlineTest = BusFixture;

TEST_F(TokenDeadlineTest, UnansweredTokenCallFailsAtTheDeadline)
{
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err) << err.text();
    manager_->holdReplies(true);
    const auto start = steady_clock::now();
    const auto got = GetToken(*conn, kShort);
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.value, "");
    EXPECT_EQ(got.err.text().rfind("GetHTTPToken: no reply within 200 ms", 0), 0U)
        << got.err.text();
    EXPECT_GE(took, kShort);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(manager_->calls(), 1);

    // The connection still serves: an answered call within the deadline.
    manager_->holdReplies(false);
    manager_->releaseHeld();
    manager_->setToken("fresh");
    const auto again = GetToken(*conn, kShort);
    EXPECT_FALSE(again.err) << again.err.text();
    EXPECT_EQ(again.value, "fresh");
}

} // namespace
} // namespace tg::test
