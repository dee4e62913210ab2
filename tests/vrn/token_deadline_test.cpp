// Every bus wait has a deadline, over a real bus daemon: a plug-in manager
// that never answers the token call fails it at the deadline (one that
// answers in time is unaffected); a bus daemon that stops answering (frozen)
// fails a registration attempt within its time at every step, and a token
// asked for while the session must register again first still comes back
// within the token's time.
#include "bus_fixture.hpp"
#include "pluginhelper/bus/bus_session.hpp"
#include "pluginhelper/bus/vrn.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace tg::test
{
namespace
{

using std::chrono::steady_clock;

static_assert(kTokenCallDeadline == std::chrono::seconds(10));
static_assert(kRegistrationDeadline == std::chrono::seconds(10));
static_assert(kBusOpenDeadline == std::chrono::seconds(10));
static_assert(kBusCallDeadline == std::chrono::seconds(10));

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

// A frozen daemon: a fresh connection gets no answer to its authentication
// and Hello, and on a connection made before, ReloadConfig gets no reply.
// Each attempt fails within its time, with its step named.
TEST_F(TokenDeadlineTest, RegistrationOnAFrozenDaemonFailsWithinItsTime)
{
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err) << err.text();
    daemon_->freeze();
    struct Case
    {
        const char* name;
        std::shared_ptr<BusConnection> current;
        std::string error;
    };
    const Case cases[] = {
        {"on the connection made before", conn, "ReloadConfig: no reply within"},
        {"on a new connection", nullptr, "bus connection: no answer within 300 ms"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto start = steady_clock::now();
        const auto got = DbusWatchdogInit("inst1", c.current, std::chrono::milliseconds(300));
        const auto took = steady_clock::now() - start;
        ASSERT_TRUE(got.err);
        EXPECT_EQ(got.err.text().rfind(c.error, 0), 0U) << got.err.text();
        EXPECT_GE(took, std::chrono::milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    daemon_->resume();
}

// The session's connection drops and the daemon comes back frozen: the
// watcher's attempts wait on it, and a token asked for meanwhile (which must
// register first) fails within the token's time instead of waiting on the
// registration. Once the daemon answers, registration and token work again.
TEST_F(TokenDeadlineTest, TokenWhileRegisteringAgainReturnsWithinItsTime)
{
    const BusDeadlines deadlines{std::chrono::milliseconds(800), std::chrono::milliseconds(500)};
    BusSession session("inst1", realClock(), deadlines);
    ASSERT_FALSE(session.registerNow());
    ASSERT_EQ(session.token().value, "token");
    const auto old = session.connection();

    manager_.reset();
    client_.reset();
    ASSERT_FALSE(daemon_->restart());
    daemon_->freeze();
    const auto limit = steady_clock::now() + std::chrono::seconds(5);
    while (old->connected() && steady_clock::now() < limit)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(old->connected());

    for (int i = 0; i < 3; ++i)
    {
        const auto start = steady_clock::now();
        const auto got = session.token();
        const auto took = steady_clock::now() - start;
        EXPECT_TRUE(got.err);
        EXPECT_EQ(got.value, "");
        EXPECT_LT(took, std::chrono::milliseconds(500) + std::chrono::seconds(1)) << got.err.text();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    daemon_->resume();
    auto [manager, err] = FakePluginManager::start(daemon_->address());
    ASSERT_FALSE(err) << err.text();
    manager_ = std::move(manager);
    manager_->setToken("back");
    const auto back = steady_clock::now() + std::chrono::seconds(10);
    Result<std::string> got{std::string(), makeError("not tried")};
    while (got.err && steady_clock::now() < back)
    {
        got = session.token();
        if (got.err)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, "back");
}

} // namespace
} // namespace tg::test
