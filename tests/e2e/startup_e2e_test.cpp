// The real service binary against a fake controller and a private bus:
// command line, trust anchors, platform gates and the start-up requests.

#include "service_world.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace tg::test
{
namespace
{

using namespace std::chrono_literals;

// Matches the beginning of an error line, at the start of the output or after a newline, so the
// same words in the middle of another line do not count.
const std::string kErrorLine = R"((^|\n)time=\S+ level=ERROR msg=)";

// The instance names a directory in the socket path, and none of these four is a plain directory
// name. One world serves all of them, because waitExit reaps each process and the next start
// empties the error file.
TEST(StartupE2E, BadArgumentsExitTwo)
{
    ServiceWorld world;
    for (const std::string arg : {"", ".", "..", "a/b"})
    {
        world.startService(arg);
        EXPECT_EQ(world.waitExit(10s), 2) << arg;
        EXPECT_NE(world.serviceStderr().find("usage: thermal-guard INSTANCE"), std::string::npos);
    }
}

TEST(StartupE2E, GatesExit255WithTheirLines)
{
    struct Case
    {
        ModelSettings model;
        std::string line;
    };
    // The default model passes both gates, so each case changes only what it is about.
    std::vector<Case> cases(4);
    cases[0].model.liquidCoolCapable = "Disabled";
    cases[0].line = "System is not Liquid Cooling capble, exiting!";
    // Only the exact spelling "Enabled" passes; the lower-case form is refused like "Disabled".
    cases[1].model.liquidCoolCapable = "enabled";
    cases[1].line = "System is not Liquid Cooling capble, exiting!";
    cases[2].model.thermalShutdown = "Enabled";
    cases[2].line = "System is Thermal Shutdown capble, exiting!";
    cases[3].model.liquidCoolCapable = "Disabled";
    cases[3].model.thermalShutdown = "Enabled"; // the first gate decides
    cases[3].line = "System is not Liquid Cooling capble, exiting!";
    for (const auto& c : cases)
    {
        // The model is fixed when the world is built, so each case needs a world of its own.
        ServiceWorld world(c.model);
        world.startService();
        EXPECT_EQ(world.waitExit(20s), 255) << c.line;
        const std::string err = world.serviceStderr();
        // The quotes and the newline around the text make sure that it is the whole message and
        // the end of the line.
        EXPECT_TRUE(std::regex_search(err, std::regex(kErrorLine + "\"" + c.line + "\"\n"))) << err;
        // No CPU fact is read before the gates have passed.
        EXPECT_TRUE(world.requestsTo("/redfish/v1/Systems").empty());
    }
}

TEST(StartupE2E, ControllerUnreachableFailsTheFirstGate)
{
    ServiceWorld world;
    // Done before the start, so even the first request fails. An unanswered question about the
    // capability has the same outcome as a negative answer.
    world.bmc().stopListening();
    world.startService();
    EXPECT_EQ(world.waitExit(20s), 255);
    EXPECT_NE(world.serviceStderr().find("System is not Liquid Cooling capble, exiting!"),
              std::string::npos);
}

TEST(StartupE2E, UnusableTrustAnchorsExitOne)
{
    // The first path does not exist; the second is normally a readable file without certificates.
    for (const std::string ca : {"/nonexistent/ca.pem", "/etc/hostname"})
    {
        ServiceWorld world;
        // The value given here takes precedence over the default path of the world's own CA file.
        world.startService("1", {"THERMAL_GUARD_CA_FILE=" + ca});
        EXPECT_EQ(world.waitExit(20s), 1) << ca;
        const std::string err = world.serviceStderr();
        EXPECT_TRUE(std::regex_search(err, std::regex(kErrorLine))) << err;
        EXPECT_NE(err.find(ca), std::string::npos) << err;
        // No request at all means that the trust anchors are checked before the controller is
        // contacted.
        EXPECT_EQ(world.bmc().requestCount(), 0U);
    }
}

TEST(StartupE2E, RegistersAndMakesTheStartupRequestsWithTheBusToken)
{
    ModelSettings model;
    // The other tests run with the default "Intel", so this one covers start-up with a different
    // manufacturer.
    model.manufacturer = "AMD";
    ServiceWorld world(model);
    world.startService();
    ASSERT_TRUE(world.waitForEndpoint());
    // The subscription is the last step of start-up.
    ASSERT_TRUE(world.stream()->waitStarted(20s)) << world.serviceStderr();

    // The bus name is owned by the service.
    auto [conn, err] = BusConnection::openAddress(world.bus().address());
    ASSERT_FALSE(err);
    std::string owner;
    // The first callback writes the argument and the second reads the reply. The bus daemon
    // answers GetNameOwner with an error when nobody owns the name, which would show up in
    // callErr.
    const Error callErr = conn->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
        [](sd_bus_message* m)
        { return sd_bus_message_append(m, "s", "com.orlo.kovra.Plugin1.p1"); },
        [&owner](sd_bus_message* m)
        {
            const char* s = nullptr;
            if (sd_bus_message_read(m, "s", &s) < 0)
            {
                return makeError("bad reply");
            }
            // The text read from the message belongs to it, so it is copied before the callback
            // returns.
            owner = s;
            return Error();
        });
    EXPECT_FALSE(callErr) << callErr.text();
    EXPECT_FALSE(owner.empty());

    // Introspect as a real client sees it.
    std::string doc;
    // Introspect takes no arguments, hence the empty callback for them.
    const Error introErr = conn->call({"com.orlo.kovra.Plugin1.p1", "/com/orlo/kovra/Plugin1",
                                       "org.freedesktop.DBus.Introspectable", "Introspect"},
                                      {},
                                      [&doc](sd_bus_message* m)
                                      {
                                          const char* s = nullptr;
                                          if (sd_bus_message_read(m, "s", &s) < 0)
                                          {
                                              return makeError("bad reply");
                                          }
                                          doc = s;
                                          return Error();
                                      });
    EXPECT_FALSE(introErr) << introErr.text();
    EXPECT_NE(doc.find("org.freedesktop.DBus.Peer"), std::string::npos);
    EXPECT_NE(doc.find("org.freedesktop.DBus.Introspectable"), std::string::npos);

    const auto reqs = world.bmc().requests();
    // The two gates come first and the CPU facts after them: manufacturer, count, then the
    // threshold. Start-up makes more requests, so only the beginning of the list is compared.
    const std::vector<std::string> firstTargets = {
        "/redfish/v1/Managers/Kovra.Embedded.1/"
        "Attributes?$select=PlatformCapability.1.LiquidCoolCapable",
        "/redfish/v1/Managers/System.Embedded.1/"
        "Attributes?$select=ThermalConfig.1.SystemThermalShutdown",
        "/redfish/v1/Systems/System.Embedded.1/Processors/CPU.Socket.1?$select=Manufacturer",
        "/redfish/v1/Systems/System.Embedded.1?$select=ProcessorSummary",
        "/redfish/v1/Chassis/System.Embedded.1/Sensors/"
        "CPU1Temp?$select=Thresholds.UpperCritical.Reading",
    };
    ASSERT_GE(reqs.size(), firstTargets.size());
    for (size_t i = 0; i < firstTargets.size(); ++i)
    {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].target, firstTargets[i]);
        // The token is the one the world gave the fake manager. Comparing the list of values also
        // makes sure that the header is sent exactly once.
        EXPECT_EQ(reqs[i].headerValues("Authorization"), std::vector<std::string>{"Bearer tok-1"});
        EXPECT_EQ(*reqs[i].header("Host"), "localhost");
    }
    // The service has to have asked the manager over the bus at least once.
    EXPECT_GE(world.manager().calls(), 1);
    // Nothing at error level in a clean start.
    EXPECT_EQ(world.serviceStderr().find("level=ERROR"), std::string::npos)
        << world.serviceStderr();
}

TEST(StartupE2E, StaleEndpointSocketEndsTheProcessWithOne)
{
    ServiceWorld world;
    // An ordinary file in the place of the socket is enough, as binding to an existing path fails.
    // For the same reason a restart after SIGKILL has to remove the old socket file first.
    std::ofstream(world.endpointSocket()) << "stale";
    world.startService();
    EXPECT_EQ(world.waitExit(20s), 1);
    // This line starts with a plain date and time, unlike the time= and level= form that
    // kErrorLine matches.
    EXPECT_TRUE(std::regex_search(world.serviceStderr(),
                                  std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S)")))
        << world.serviceStderr();
}

} // namespace
} // namespace tg::test
