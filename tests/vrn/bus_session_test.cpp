// Tokens across a restart of the bus daemon: the session registers again.

#include "pluginhelper/bus_session.hpp"
#include "vrn/bus_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tg::test
{
namespace
{

constexpr const char* kEnter = "Enter: vrn package DbusWatchdogInit \n";
constexpr const char* kBusName = "com.orlo.kovra.Plugin1.pinst1";

class BusSessionTest : public BusFixture
{
  protected:
    void SetUp() override
    {
        BusFixture::SetUp();
        auto [conn, err] = DbusWatchdogInit("inst1");
        ASSERT_FALSE(err) << err.text();
        session_ = std::make_unique<BusSession>(conn, [] { return DbusWatchdogInit("inst1"); });
        manager_->setToken("tok-before");
    }

    // The bus daemon goes away: every connection on it ends.
    void stopDaemon()
    {
        manager_.reset();
        client_.reset();
        const auto old = session_->connection();
        daemon_->stop();
        // The session's connection notices the end on its dispatcher thread.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (old->connected() && std::chrono::steady_clock::now() < limit)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(old->connected());
    }

    // The daemon comes back on the same socket, and so does the plug-in manager.
    void startDaemonAgain(const std::string& token)
    {
        ASSERT_FALSE(daemon_->restart());
        auto [manager, err] = FakePluginManager::start(daemon_->address());
        ASSERT_FALSE(err) << err.text();
        manager_ = std::move(manager);
        manager_->setToken(token);
    }

    // Standard output from here on (the old capture ends first).
    void recapture()
    {
        out_.reset();
        out_ = std::make_unique<StdoutCapture>();
    }

    std::unique_ptr<BusSession> session_;
};

TEST_F(BusSessionTest, TokenFromTheRegisteredConnectionWithoutRegisteringAgain)
{
    const auto first = session_->connection();
    const auto [token, err] = session_->token();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(token, "tok-before");
    EXPECT_EQ(session_->connection(), first);
    EXPECT_EQ(out_->text(), kEnter); // the first registration's line only
}

TEST_F(BusSessionTest, DaemonRestartedRegistersAgainAndGetsTheToken)
{
    stopDaemon();
    startDaemonAgain("tok-after");
    recapture();

    const auto [token, err] = session_->token();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(token, "tok-after");
    EXPECT_EQ(out_->text(), kEnter);
    // The name and the object are back, on the new connection.
    const auto owner = nameOwner(kBusName);
    ASSERT_FALSE(owner.err) << owner.err.text();
    EXPECT_EQ(owner.value, session_->connection()->uniqueName());
    EXPECT_EQ(introspect(kBusName, kPluginObjectPath).value, kPluginIntrospection);
}

TEST_F(BusSessionTest, DaemonStillDownFailsUntilItIsBack)
{
    stopDaemon();
    recapture();

    const auto down = session_->token();
    ASSERT_TRUE(down.err);
    EXPECT_TRUE(down.value.empty());
    EXPECT_NE(out_->text().find("Unable to connect to System DBUS -"), std::string::npos)
        << out_->text();

    startDaemonAgain("tok-back");
    const auto [token, err] = session_->token();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(token, "tok-back");
}

TEST_F(BusSessionTest, RegistrationRefusedIsTriedAgainAtTheNextCall)
{
    stopDaemon();
    daemon_.reset();
    startBus({.root = {}, .denyReload = true});
    recapture();

    // Connected again, but the reload is refused: no token is asked for.
    const auto refused = session_->token();
    ASSERT_TRUE(refused.err);
    EXPECT_NE(out_->text().find("Unable to reload DBUS config!"), std::string::npos)
        << out_->text();
    EXPECT_EQ(manager_->calls(), 0);

    // Still refused at the next call: the session keeps trying.
    recapture();
    EXPECT_TRUE(session_->token().err);
    EXPECT_NE(out_->text().find(kEnter), std::string::npos);
    EXPECT_EQ(manager_->calls(), 0);
}

} // namespace
} // namespace tg::test
