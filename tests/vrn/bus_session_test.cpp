// The session across restarts of the bus daemon: it notices the lost
// connection itself and registers again, with no token call needed.

#include "pluginhelper/bus/bus_session.hpp"
#include "pluginhelper/bus/vrn.hpp"
#include "support/fake_clock.hpp"
#include "vrn/bus_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

namespace tg::test
{
namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kConnectFailed = "Unable to connect to System DBUS -";
constexpr const char* kReloadRefused = "Unable to reload DBUS config!";
constexpr const char* kTokenFailed = "Unable to obtain  token!";
// From the moment the daemon answers again until the name is back.
constexpr auto kBackWithin = seconds(10);

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++n;
    }
    return n;
}

class BusSessionTest : public BusFixture
{
  protected:
    void SetUp() override
    {
        BusFixture::SetUp();
        manager_->setToken("tok-before");
    }

    void startSession(Clock& clock)
    {
        session_ = std::make_unique<BusSession>("inst1", clock);
        ASSERT_FALSE(session_->registerNow());
        mark_ = out_->text().size();
    }

    // Standard output since the session registered first.
    std::string printed() const
    {
        return out_->text().substr(mark_);
    }

    // The bus daemon goes away: every connection on it ends, and the
    // session's connection notices on its dispatcher thread.
    void stopDaemon()
    {
        manager_.reset();
        client_.reset();
        const auto old = session_->connection();
        daemon_->stop();
        const auto limit = SteadyClock::now() + seconds(5);
        while (old->connected() && SteadyClock::now() < limit)
        {
            std::this_thread::sleep_for(milliseconds(5));
        }
        ASSERT_FALSE(old->connected());
    }

    void startManager(const std::string& token)
    {
        auto [manager, err] = FakePluginManager::start(daemon_->address());
        ASSERT_FALSE(err) << err.text();
        manager_ = std::move(manager);
        manager_->setToken(token);
    }

    // Real time, bounded: how long until the session's connection owns the
    // bus name again.
    std::optional<SteadyClock::duration> waitUntilRegistered()
    {
        client_.reset();
        const auto start = SteadyClock::now();
        while (SteadyClock::now() - start < kBackWithin)
        {
            const auto owner = nameOwner(kBusName);
            const auto conn = session_->connection();
            if (!owner.err && conn && owner.value == conn->uniqueName())
            {
                return SteadyClock::now() - start;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return std::nullopt;
    }

    void expectObjectAnswers()
    {
        const auto doc = introspect(kBusName, kPluginObjectPath);
        EXPECT_FALSE(doc.err) << doc.err.text();
        EXPECT_EQ(doc.value, kPluginIntrospection);
        EXPECT_FALSE(ping(kBusName, kPluginObjectPath));
        const auto id = machineId(kBusName, kPluginObjectPath);
        EXPECT_FALSE(id.err) << id.err.text();
        EXPECT_FALSE(id.value.empty());
    }

    std::size_t mark_ = 0;
    std::unique_ptr<testing::FakeClock> fakeClock_;
    // Declared last: the session, and with it its watcher, ends first.
    std::unique_ptr<BusSession> session_;
};

TEST_F(BusSessionTest, TokenFromTheRegisteredConnectionWithoutRegisteringAgain)
{
    startSession(realClock());
    const auto first = session_->connection();
    const auto [token, err] = session_->token();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(token, "tok-before");
    EXPECT_EQ(session_->connection(), first);
    EXPECT_EQ(out_->text(), kEnter); // the first registration's line only
    EXPECT_EQ(session_->busName(), kBusName);
}

TEST_F(BusSessionTest, DaemonRestartBringsNameAndObjectBackWithoutATokenCall)
{
    startSession(realClock());
    // The token is good for an hour: nothing but the restart itself may bring
    // the name back.
    ASSERT_EQ(session_->token().value, "tok-before");
    const auto old = session_->connection();

    manager_.reset();
    client_.reset();
    ASSERT_FALSE(daemon_->restart());
    startManager("tok-after");

    const auto took = waitUntilRegistered();
    ASSERT_TRUE(took) << "not registered again within 10 s; printed:\n" << printed();
    std::cout << "[ measured ] bus name back "
              << std::chrono::duration_cast<milliseconds>(*took).count()
              << " ms after the bus daemon answered again\n";
    expectObjectAnswers();
    EXPECT_EQ(manager_->calls(), 0);
    // The dead connection was replaced and its dispatcher thread joined.
    EXPECT_NE(session_->connection(), old);
    EXPECT_FALSE(old->connected());
    EXPECT_FALSE(old->dispatching());
    EXPECT_TRUE(session_->connection()->dispatching());
    // The registration that succeeded printed its entry line only.
    EXPECT_TRUE(printed().ends_with(kEnter)) << printed();
}

TEST_F(BusSessionTest, DaemonDownForAWhileThenBack)
{
    startSession(realClock());
    stopDaemon();

    // The watcher tried at once, and failed: the daemon is still away.
    const auto limit = SteadyClock::now() + seconds(5);
    while (printed().find(kConnectFailed) == std::string::npos && SteadyClock::now() < limit)
    {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_NE(printed().find(kConnectFailed), std::string::npos) << printed();
    // A token asked for meanwhile fails with the registration's error.
    const auto down = session_->token();
    EXPECT_TRUE(down.err);
    EXPECT_TRUE(down.value.empty());

    ASSERT_FALSE(daemon_->restart());
    const auto took = waitUntilRegistered();
    ASSERT_TRUE(took) << "not registered again within 10 s; printed:\n" << printed();
    std::cout << "[ measured ] bus name back "
              << std::chrono::duration_cast<milliseconds>(*took).count()
              << " ms after the bus daemon answered again\n";
    expectObjectAnswers();

    startManager("tok-back");
    const auto [token, err] = session_->token();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(token, "tok-back");
}

// Virtual time: the watcher's retries, and what each attempt prints. The
// clock's hook changes the bus daemon at given waits.
TEST_F(BusSessionTest, WatcherRetriesEveryFewSecondsUntilRegistered)
{
    struct Case
    {
        const char* name;
        bool denyingAfterFirstWait; // back after the first wait, refusing the reload
        std::size_t connectFailures;
        std::size_t reloadsRefused;
    };
    // Attempts: at the loss, after wait 1, a token call during wait 2, after
    // wait 2, after wait 3 (the daemon is back as it should be: registered).
    const std::array cases{
        Case{"daemon down", false, 4, 0},
        Case{"reload refused", true, 1, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        session_.reset();
        startBus();
        fakeClock_ = std::make_unique<testing::FakeClock>();
        testing::FakeClock& clock = *fakeClock_;
        startSession(clock);

        // Shared with the hook, which runs on the watcher thread.
        struct Seen
        {
            Signal stopped; // the test thread is done with the daemon
            Signal back;
            std::atomic<bool> tokenFailed{false};
        };
        const auto seen = std::make_shared<Seen>();
        clock.onWait(
            [this, c, seen, &clock](Duration)
            {
                const std::size_t n = clock.waits().size();
                EXPECT_TRUE(seen->stopped.waitFor(seconds(10)));
                if (n == 1 && c.denyingAfterFirstWait)
                {
                    EXPECT_FALSE(daemon_->restart(true));
                }
                else if (n == 2)
                {
                    seen->tokenFailed = static_cast<bool>(session_->token().err);
                }
                else if (n == 3)
                {
                    // Back for good; the refused attempts' connection ends.
                    const auto kept = session_->connection();
                    EXPECT_FALSE(daemon_->restart(false));
                    const auto limit = SteadyClock::now() + seconds(5);
                    while (kept->connected() && SteadyClock::now() < limit)
                    {
                        std::this_thread::sleep_for(milliseconds(5));
                    }
                    seen->back.give();
                }
            });
        stopDaemon();
        seen->stopped.give();
        ASSERT_TRUE(seen->back.waitFor(seconds(10))) << printed();
        ASSERT_TRUE(waitUntilRegistered()) << printed();

        const auto waits = clock.waits();
        ASSERT_EQ(waits.size(), 3U);
        for (const Duration d : waits)
        {
            EXPECT_EQ(d, kReregistrationRetry);
        }
        EXPECT_TRUE(seen->tokenFailed.load());
        const std::string out = printed();
        EXPECT_EQ(count(out, kEnter), 5U) << out;
        EXPECT_EQ(count(out, kConnectFailed), c.connectFailures) << out;
        EXPECT_EQ(count(out, kReloadRefused), c.reloadsRefused) << out;
        EXPECT_EQ(count(out, kTokenFailed), 0U) << out; // no token call without registration
        EXPECT_TRUE(out.ends_with(kEnter)) << out;
        expectObjectAnswers();
    }
}

} // namespace
} // namespace tg::test
