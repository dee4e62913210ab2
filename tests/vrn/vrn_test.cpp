// Registration and token calls against a private bus daemon.

#include "common/text.hpp"
#include "pluginhelper/bus/vrn.hpp"
#include "vrn/bus_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tg::test
{
namespace
{

// Runs the command through the shell and collects its standard output; the exit status is dropped.
// Callers that want error messages too must add 2>&1. An empty string can also mean that the pipe
// did not open.
std::string runCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        return out;
    }
    std::array<char, 1024> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
    {
        // Only the n bytes just read are valid; the last block is usually shorter than the buffer.
        out.append(buf.data(), n);
    }
    pclose(pipe);
    return out;
}

using VrnTest = BusFixture;

TEST_F(VrnTest, RegistersOwnsTheNameAndPrintsOnlyTheEntryLine)
{
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->connected());
    EXPECT_EQ(out_->text(), kEnter);

    const auto owner = nameOwner(kBusName);
    ASSERT_FALSE(owner.err) << owner.err.text();
    // GetNameOwner answers with the owner's unique name, so equality shows that this very
    // connection holds the bus name.
    EXPECT_EQ(owner.value, conn->uniqueName());
}

TEST_F(VrnTest, ExportedObjectAnswersIntrospectAndPeer)
{
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err) << err.text();

    const auto doc = introspect(kBusName, kPluginObjectPath);
    ASSERT_FALSE(doc.err) << doc.err.text();
    EXPECT_EQ(doc.value, kPluginIntrospection);
    // The served document leaves out the interface named after the bus name, although that
    // interface is exported; the calls below reach it directly.
    EXPECT_EQ(doc.value.find(kBusName), std::string::npos);

    EXPECT_FALSE(ping(kBusName, kPluginObjectPath));
    const auto id = machineId(kBusName, kPluginObjectPath);
    EXPECT_FALSE(id.err) << id.err.text();

    // The interface named after the bus name is there, with no members.
    const Error unknown = client()->call({kBusName, kPluginObjectPath, kBusName, "Anything"});
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown.text().find("Unknown method"), std::string::npos) << unknown.text();
    // Starts at 1 so that a reply handler that never ran cannot pass for an empty property list;
    // the handler sets it to 0 before counting.
    std::size_t properties = 1;
    const Error all = client()->call(
        {kBusName, kPluginObjectPath, "org.freedesktop.DBus.Properties", "GetAll"},
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kBusName); },
        [&](sd_bus_message* m)
        {
            properties = 0;
            if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
            {
                return makeError("bad GetAll reply");
            }
            // Each positive result is one property stepped over. With an empty array the first
            // skip already ends the loop and the count stays 0.
            while (sd_bus_message_skip(m, "{sv}") > 0)
            {
                ++properties;
            }
            return Error();
        });
    EXPECT_FALSE(all) << all.text();
    EXPECT_EQ(properties, 0U);

    // The way an operator sees it.
    const std::string busctl =
        runCommand("busctl --address=" + daemon_->address() + " introspect --xml-interface " +
                   kBusName + " " + kPluginObjectPath + " 2>&1");
    // The command folds standard error into the text, so if busctl cannot run, the failure message
    // shows why.
    EXPECT_NE(busctl.find(R"(<interface name="org.freedesktop.DBus.Peer">)"), std::string::npos)
        << busctl;
    EXPECT_NE(busctl.find(R"(<method name="GetMachineId">)"), std::string::npos) << busctl;
    EXPECT_NE(busctl.find(R"(<arg name="out" direction="out" type="s"/>)"), std::string::npos)
        << busctl;
    EXPECT_EQ(busctl.find(kBusName), std::string::npos) << busctl;
}

TEST_F(VrnTest, NameOwnedElsewhereOrAlreadyOwnedIsNotAnError)
{
    // Held by another connection: result code 3.
    const auto taken = requestName(*client(), kBusName);
    ASSERT_FALSE(taken.err);
    // Code 1 means the test's client became the owner, which sets up the conflict for the
    // registration below.
    ASSERT_EQ(taken.value, 1U);
    {
        const auto [conn, err] = DbusWatchdogInit("inst1");
        EXPECT_FALSE(err) << err.text();
        ASSERT_TRUE(conn);
        // The lost name shows only in this extra line: err stays empty and the connection is still
        // returned.
        EXPECT_EQ(out_->text(), std::string(kEnter) + "name already taken\n");
        // The exports stay reachable through the unique name.
        const auto doc = introspect(conn->uniqueName(), kPluginObjectPath);
        EXPECT_EQ(doc.value, kPluginIntrospection);
    }
}

TEST_F(VrnTest, SecondCallReusesTheConnectionThatOwnsTheName)
{
    const auto first = DbusWatchdogInit("inst1");
    ASSERT_FALSE(first.err);
    const auto second = DbusWatchdogInit("inst1", first.conn);
    EXPECT_FALSE(second.err) << second.err.text();
    EXPECT_EQ(second.conn, first.conn);
    // The second request finds the name already owned by the same connection and prints the same
    // line as when another connection holds it. The full text is therefore two entry lines and one
    // notice.
    EXPECT_EQ(out_->text(), std::string(kEnter) + kEnter + "name already taken\n");
    // The repeated exports replaced the earlier ones.
    const auto doc = introspect(kBusName, kPluginObjectPath);
    EXPECT_EQ(doc.value, kPluginIntrospection);
}

TEST_F(VrnTest, BusNameIsRebuiltFromThePrefixOnEveryCall)
{
    struct Case
    {
        const char* instance;
        const char* busName;
    };
    // The instance is appended straight after the final "p", so "first" gives "pfirst" and an
    // empty instance leaves just "p".
    const std::array cases{
        Case{"", "com.orlo.kovra.Plugin1.p"},
        Case{"first", "com.orlo.kovra.Plugin1.pfirst"},
        Case{"second", "com.orlo.kovra.Plugin1.psecond"},
        // No interface name may hold '-': that export fails, the rest goes on.
        Case{"in-st", "com.orlo.kovra.Plugin1.pin-st"},
    };
    // Null on the first pass, so that call opens a connection; later passes hand the same one back
    // in and must get it returned.
    std::shared_ptr<BusConnection> keep;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(pluginBusName(c.instance), c.busName);
        // The same connection each time: the names it is asked for add up.
        const auto [conn, err] = DbusWatchdogInit(c.instance, keep);
        EXPECT_FALSE(err) << err.text();
        ASSERT_TRUE(conn);
        if (keep)
        {
            EXPECT_EQ(conn, keep);
        }
        const auto owner = nameOwner(c.busName);
        ASSERT_FALSE(owner.err) << owner.err.text();
        EXPECT_EQ(owner.value, conn->uniqueName());
        EXPECT_EQ(introspect(c.busName, kPluginObjectPath).value, kPluginIntrospection);
        keep = conn;
    }
    // Each case asks for a different name, so none is already owned, even though one connection
    // gathers all four.
    EXPECT_EQ(out_->text().find("name already taken"), std::string::npos);
}

TEST_F(VrnTest, RefusedNameRequestIsPrintedAndReturned)
{
    // The bus daemon refuses a bus name with a space in it.
    const auto [conn, err] = DbusWatchdogInit("in st");
    ASSERT_TRUE(err);
    // The bus was reached before the name was refused, so the connection comes back together with
    // the error. Callers cannot take a non-null connection as success.
    EXPECT_TRUE(conn);
    EXPECT_EQ(out_->text(),
              std::string(kEnter) +
                  lineStyle("Unable to request", "com.orlo.kovra.Plugin1.pin st", err) + "\n");
}

TEST_F(VrnTest, InheritedBusAddressIsReplacedBeforeRegistering)
{
    const std::string fixed =
        "unix:path=" + daemon_->root().string() + "/run/dbus/system_bus_socket";
    // Set directly, with no ScopedEnv here: the fixture's busAddress_ member puts the variable
    // back when the test ends. The path leads to no socket, so registration can succeed only if
    // useSystemBusAddress replaced it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/elsewhere", 1);
    useSystemBusAddress();
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), fixed.c_str());
    const auto [conn, err] = DbusWatchdogInit("inst1");
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(conn);
}

TEST_F(VrnTest, RegistrationLeavesTheEnvironmentAlone)
{
    // The same socket, spelt differently: registration connects through it
    // and does not write the variable again.
    const std::string spelt =
        "unix:path=" + daemon_->root().string() + "/run/dbus/../dbus/system_bus_socket";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", spelt.c_str(), 1);
    const auto [conn, err] = DbusWatchdogInit("inst1");
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(conn);
    // Writing the variable again would give the plain path without "..", so comparing the text
    // catches a rewrite that a successful connection would hide.
    EXPECT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), spelt.c_str());
}

TEST_F(VrnTest, NoDaemonMeansNoConnection)
{
    daemon_->stop();
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_TRUE(err);
    // Without a bus there is nothing to hand back, unlike a refused name or reload, where the
    // connection is returned with the error.
    EXPECT_FALSE(conn);
    EXPECT_EQ(out_->text(), std::string(kEnter) +
                                lineStyle("Unable to connect to System DBUS -", err, kBusName) +
                                "\n");
}

TEST_F(VrnTest, ReconnectsWhenTheGivenConnectionIsLost)
{
    const auto first = DbusWatchdogInit("inst1");
    ASSERT_FALSE(first.err);
    ASSERT_FALSE(daemon_->restart());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The loss is noticed some time after the restart, so the test polls for up to 3 s.
    // Registering sooner could pass in a connection that still reports itself connected.
    while (first.conn->connected() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(first.conn->connected());
    const auto second = DbusWatchdogInit("inst1", first.conn);
    ASSERT_FALSE(second.err) << second.err.text();
    // first still holds the old connection, so its address cannot be reused and differing pointers
    // do mean a new object.
    EXPECT_NE(second.conn, first.conn);
    // Makes nameOwner open its connection to the restarted daemon.
    client_.reset();
    EXPECT_EQ(nameOwner(kBusName).value, second.conn->uniqueName());
}

// Replaces the usual set-up rather than adding to it, so the daemon is started once, already
// refusing ReloadConfig.
class VrnReloadRefused : public BusFixture
{
  protected:
    void SetUp() override
    {
        startBus({.root = {}, .denyReload = true});
    }
};

TEST_F(VrnReloadRefused, PrintsTheErrorAndStopsBeforeExportsAndName)
{
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_TRUE(err);
    ASSERT_TRUE(conn);
    EXPECT_NE(err.text().find("ReloadConfig"), std::string::npos) << err.text();
    EXPECT_EQ(out_->text(),
              std::string(kEnter) + lineStyle("Unable to reload DBUS config!", err) + "\n");
    // The bus reports an error for a name without an owner, which shows that registration stopped
    // before asking for it.
    EXPECT_TRUE(nameOwner(kBusName).err);
    // Asked through the unique name, as the bus name has no owner here. Any answer but the
    // plug-in's document, an error included, shows that the exports were not made.
    const auto doc = introspect(conn->uniqueName(), kPluginObjectPath);
    EXPECT_NE(doc.value, kPluginIntrospection);

    // The failed attempt's connection is reused by the next one.
    const auto again = DbusWatchdogInit("inst1", conn);
    EXPECT_EQ(again.conn, conn);
    EXPECT_TRUE(again.err);
}

TEST_F(VrnTest, TokenIsReturnedUnchangedAndNeverPrinted)
{
    // The space, the quotes and the two-byte UTF-8 character would reveal trimming, escaping or
    // re-encoding. The escaped quote after \xa9 also ends the hex escape; a hex digit in that
    // place would be read as part of it.
    const std::string token = "eyJhbGciOi J9.e30= \xc3\xa9\"x\"";
    manager_->setToken(token);
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err);
    const auto got = GetToken(*conn);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, token);
    EXPECT_EQ(out_->text(), kEnter);
    EXPECT_EQ(manager_->calls(), 1);
}

TEST_F(VrnTest, TokenFailuresPrintAndReturnEmptyText)
{
    struct Case
    {
        const char* name;
        FakePluginManager::Reply reply;
        const char* errorPart; // expected within the error's text
    };
    // For replies of the wrong shape the error quotes the type signature received: "ss" for two
    // strings, an empty pair of quotes for no values.
    const std::array cases{
        Case{"error reply", FakePluginManager::Reply::error, "no token here"},
        Case{"two strings", FakePluginManager::Reply::twoStrings, "\"ss\""},
        Case{"no values", FakePluginManager::Reply::noValues, "\"\""},
    };
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err);
    manager_->setError("com.orlo.kovra.Error.Failed", "no token here");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the exact comparison below sees this call's line alone.
        // The old one is ended first, as in startBus.
        out_.reset();
        out_ = std::make_unique<StdoutCapture>();
        manager_->setReply(c.reply);
        const auto got = GetToken(*conn);
        ASSERT_TRUE(got.err);
        EXPECT_EQ(got.value, "");
        EXPECT_NE(got.err.text().find(c.errorPart), std::string::npos) << got.err.text();
        EXPECT_EQ(out_->text(), lineStyle("Unable to obtain  token!", got.err) + "\n");
        // The fake manager hands out "token" when no test sets another value. The failure line has
        // "token!" instead, so this search would match only a token printed at the end of a line.
        EXPECT_EQ(out_->text().find("token\n"), std::string::npos);
    }
}

TEST_F(VrnTest, AbsentManagerIsTheBussError)
{
    // Registration does not need the manager, so it still succeeds below; only the token call
    // fails, with an error naming the absent service.
    manager_.reset();
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err);
    out_.reset();
    out_ = std::make_unique<StdoutCapture>();
    const auto got = GetToken(*conn);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.value, "");
    EXPECT_NE(got.err.text().find("com.orlo.kovra.PluginMgr1"), std::string::npos)
        << got.err.text();
    EXPECT_EQ(out_->text(), lineStyle("Unable to obtain  token!", got.err) + "\n");
}

TEST_F(VrnTest, IncomingCallsAreAnsweredWhileATokenCallWaits)
{
    manager_->setToken("late");
    manager_->holdReplies(true);
    const auto [conn, err] = DbusWatchdogInit("inst1");
    ASSERT_FALSE(err);
    // The lambda holds its own copy of the shared pointer, so the connection stays alive for as
    // long as the other thread is in GetToken.
    auto token = std::async(std::launch::async, [c = conn] { return GetToken(*c); });
    // Waits until the manager holds the call. Without this the ping and introspection could finish
    // before the token call was even sent, and the test would prove nothing.
    ASSERT_TRUE(manager_->waitForHeld(1, std::chrono::seconds(5)));

    EXPECT_FALSE(ping(kBusName, kPluginObjectPath));
    EXPECT_EQ(introspect(kBusName, kPluginObjectPath).value, kPluginIntrospection);
    // A zero wait only polls. A timeout here shows that both calls were answered while the token
    // call was still pending, not after it.
    EXPECT_EQ(token.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    manager_->releaseHeld();
    const auto got = token.get();
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.value, "late");
}

} // namespace
} // namespace tg::test
