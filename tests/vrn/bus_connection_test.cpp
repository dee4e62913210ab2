// The bus connection wrapper against a private bus daemon.

#include "common/clock.hpp"
#include "pluginhelper/bus/bus_connection.hpp"
#include "vrn/bus_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tg::test
{
namespace
{

using BusConnectionTest = BusFixture;

// The call used where a test needs one left waiting: with holdReplies(true) the manager keeps back
// its reply.
const MethodCall kTokenCall{"com.orlo.kovra.PluginMgr1", "/com/orlo/kovra/PluginTokenMgr1/Token",
                            "com.orlo.kovra.gethttptoken", "GetHTTPToken"};

TEST(BusConnectionOpen, FailsWithoutADaemon)
{
    const auto [conn, err] = BusConnection::openAddress("unix:path=/nonexistent/tg/socket");
    EXPECT_TRUE(err);
    EXPECT_FALSE(conn);
}

TEST_F(BusConnectionTest, CallsFromManyThreadsAllGetTheirReplies)
{
    auto conn = client();
    constexpr int kThreads = 6;
    constexpr int kCalls = 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop changes it while earlier threads still run; the
        // other locals outlive the threads, which are joined below.
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kCalls; ++i)
                {
                    const auto owner = nameOwner(t % 2 == 0 ? "org.freedesktop.DBus"
                                                            : "com.orlo.kovra.PluginMgr1");
                    // Only a reply that names an owner counts, so one failed call or empty answer
                    // leaves the total below 6 * 20 = 120.
                    if (!owner.err && !owner.value.empty())
                    {
                        ++ok;
                    }
                }
            });
    }
    for (auto& th : threads)
    {
        th.join();
    }
    EXPECT_EQ(ok.load(), kThreads * kCalls);
    EXPECT_TRUE(conn->connected());
}

TEST_F(BusConnectionTest, ErrorReplyCarriesTheBusMessage)
{
    // Asking for the owner of a name nobody holds makes the daemon answer with an error that
    // quotes the name; finding it in the text shows that the daemon's own message was passed on.
    const Error err = client()->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "com.example.Gone"); });
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("com.example.Gone"), std::string::npos) << err.text();
}

TEST_F(BusConnectionTest, WaitingCallFailsAndConnectionEndsWhenTheDaemonStops)
{
    auto conn = client();
    manager_->holdReplies(true);
    auto pending = std::async(std::launch::async, [&] { return conn->call(kTokenCall); });
    // The daemon may be stopped only once the call has reached the manager; stopped earlier, the
    // call could fail without ever having waited for a reply.
    ASSERT_TRUE(manager_->waitForHeld(1, std::chrono::seconds(5)));
    EXPECT_TRUE(conn->connected());

    daemon_->stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The pending call may return before connected() turns false, so the state is polled every 5
    // ms for up to 3 s rather than checked once.
    while (conn->connected() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(conn->connected());
    // A call on the closed connection fails at once instead of waiting.
    EXPECT_TRUE(conn->call(kTokenCall));
}

struct Counter
{
    std::atomic<int> hits{0};
};

// Follows sd-bus's convention for handlers: 0 leaves the message to other handlers, a positive
// value marks it handled, a negative one reports an error. For a Hit call userdata must point to a
// live Counter.
int countingHandler(sd_bus_message* m, void* userdata, sd_bus_error* /*retError*/)
{
    if (sd_bus_message_is_method_call(m, "com.example.Test", "Hit") <= 0)
    {
        return 0;
    }
    ++static_cast<Counter*>(userdata)->hits;
    const int r = sd_bus_reply_method_return(m, "");
    return r < 0 ? r : 1;
}

// A table with no members between start and end: enough to register an interface.
const sd_bus_vtable kEmpty[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};

TEST_F(BusConnectionTest, ExportingTheSameKeyAgainReplacesTheEarlierExport)
{
    auto [conn, err] = BusConnection::openAddress(daemon_->address());
    ASSERT_FALSE(err);
    Counter first;
    Counter second;
    ASSERT_FALSE(conn->exportHandler("/t", "com.example.Test", &countingHandler, &first));
    // Same path and interface as the line above, but another counter, so the counts below tell
    // which export answered.
    ASSERT_FALSE(conn->exportHandler("/t", "com.example.Test", &countingHandler, &second));
    // A vtable for an interface already exported at a path is refused by
    // sd-bus; exporting it again under our key is not.
    ASSERT_FALSE(conn->exportInterface("/t", "com.example.Empty", kEmpty, nullptr));
    EXPECT_FALSE(conn->exportInterface("/t", "com.example.Empty", kEmpty, nullptr));
    // A D-Bus interface name needs at least two elements separated by dots and allows no hyphen,
    // so this export must return an error.
    EXPECT_TRUE(conn->exportInterface("/t", "bad-name", kEmpty, nullptr));

    // The call comes from another connection and is addressed to the unique name, as conn has
    // requested no well-known one.
    const Error hit = client()->call({conn->uniqueName(), "/t", "com.example.Test", "Hit"});
    EXPECT_FALSE(hit) << hit.text();
    EXPECT_EQ(first.hits.load(), 0);
    EXPECT_EQ(second.hits.load(), 1);
}

TEST_F(BusConnectionTest, ClosedHandlerRunsOnceWhenTheDaemonGoesAway)
{
    auto [conn, err] = BusConnection::openAddress(daemon_->address());
    ASSERT_FALSE(err);
    Signal closed;
    std::atomic<int> runs{0};
    conn->onClosed(
        [&]
        {
            // Counted before the signal is given, so the run is already recorded when the waiting
            // test wakes.
            ++runs;
            closed.give();
        });
    manager_.reset();
    daemon_->stop();
    ASSERT_TRUE(closed.waitFor(std::chrono::seconds(5)));
    EXPECT_FALSE(conn->connected());
    EXPECT_TRUE(conn->dispatching()); // closed by the daemon, not shut down yet

    // Given after the close, a handler runs at once, on this thread.
    bool late = false;
    // A plain bool is enough here: the handler has finished when onClosed() returns, so there is
    // nothing to wait for.
    conn->onClosed([&] { late = true; });
    EXPECT_TRUE(late);

    conn->shutdown();
    EXPECT_FALSE(conn->dispatching());
    // Read after shutdown(), so a second run caused by the shutdown itself would be counted too.
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(BusConnectionTest, ShutdownJoinsTheDispatcherAndLaterCallsFailAtOnce)
{
    auto [conn, err] = BusConnection::openAddress(daemon_->address());
    ASSERT_FALSE(err);
    bool ran = false;
    conn->onClosed([&] { ran = true; });
    manager_->holdReplies(true);
    // The task holds its own copy of the connection handle, and blocks on its own thread while
    // this one calls shutdown().
    auto pending = std::async(std::launch::async, [c = conn] { return c->call(kTokenCall); });
    ASSERT_TRUE(manager_->waitForHeld(1, std::chrono::seconds(5)));

    conn->shutdown();
    EXPECT_FALSE(conn->dispatching());
    EXPECT_FALSE(conn->connected());
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The manager never released its reply, so the error comes from the shutdown ending the wait.
    EXPECT_TRUE(pending.get());
    EXPECT_TRUE(conn->call(kTokenCall));
    // The null userdata is never dereferenced, because the export is refused and the handler
    // cannot run.
    EXPECT_TRUE(conn->exportHandler("/t", "com.example.Test", &countingHandler, nullptr));
    conn->shutdown(); // twice is harmless
    // Our own shutdown is no close by the daemon.
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace tg::test
