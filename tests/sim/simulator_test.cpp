// The running simulator, reached as the service reaches it: tokens from the
// plug-in manager over a private dbus-daemon, then Redfish over real TLS on
// the Unix socket. Time is virtual; the ticker is driven by the test.
#include "control.hpp"
#include "sim_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

namespace tg::bmcsim
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace test;

TEST_F(SimulatorTest, MakesTheServiceSurroundings)
{
    for (const char* p :
         {"ca.pem", "mnt/storage/ready", "run/sdk/apache/1", "run/container/http_client_socket",
          "run/dbus/system_bus_socket", "run/bmc-sim.ctl"})
    {
        EXPECT_TRUE(fs::exists(dir_.path() / p)) << p;
    }
    auto [reply, err] = sendControl(sim_->controlSocket(), "show");
    ASSERT_FALSE(err) << err.text();
    // rfind with position 0 can match only at the very start, so 0 means the reply begins with
    // this text and npos means it does not.
    EXPECT_EQ(reply.rfind("ok t=", 0), 0U) << reply;
    EXPECT_NE(reply.find("cpu1=45.0 cpu2=45.0 power=On"), std::string::npos) << reply;
    EXPECT_EQ(sendControl(sim_->controlSocket(), "set cpu9 50").value.rfind("error:", 0), 0U);
}

TEST_F(SimulatorTest, TokenIsAcceptedUntilItsTtlHasPassed)
{
    const std::string first = busToken();
    EXPECT_EQ(first, "tok-1");
    EXPECT_EQ(call("GET", kCpu1, first).first, 200);

    // The lifetime is checked on both sides of its end: one second before kTtl the token still
    // works, and at exactly kTtl it no longer does. Only virtual time passes.
    clock_.sleepFor(kTtl - 1s);
    EXPECT_EQ(call("GET", kCpu1, first).first, 200);
    clock_.sleepFor(1s);
    auto [status, body] = call("GET", kCpu1, first);
    EXPECT_EQ(status, 401) << "a token past its TTL is refused";
    EXPECT_TRUE(body.is_object() && body.get_object().contains("error"));
    EXPECT_EQ(send("GET", kSseCpu1, first).status, 401) << "also when opening the stream";

    const std::string second = busToken();
    // Tokens are numbered in the order they are asked for. The test relies on being the first to
    // ask this simulator: a token fetched earlier, say in the fixture, would shift both names.
    EXPECT_EQ(second, "tok-2");
    EXPECT_EQ(call("GET", kCpu1, second).first, 200);
    EXPECT_EQ(call("GET", kCpu1, "").first, 401) << "no Authorization header";
    EXPECT_EQ(call("GET", kCpu1, "tok-99").first, 401) << "never issued";
}

struct ResourceCase
{
    std::string target;
    std::string pointer; // JSON pointer into the reply
    boost::json::value expected;
    std::string absent; // a pointer that $select must have removed; empty: none
};

TEST_F(SimulatorTest, ResourcesHonourSelect)
{
    const std::string token = busToken();
    // A dot means two things in these rows. In $select, Thresholds.UpperCritical.Reading leads
    // down through nested objects, while ThermalConfig.1.LiquidCoolSetting is one key below
    // Attributes. A JSON pointer splits at slashes only, so the pointers show which of the two is
    // expected.
    const std::vector<ResourceCase> cases = {
        {"/redfish/v1/Managers/Kovra.Embedded.1/Attributes?$select="
         "PlatformCapability.1.LiquidCoolCapable",
         "/Attributes/PlatformCapability.1.LiquidCoolCapable", "Enabled", ""},
        {"/redfish/v1/Managers/System.Embedded.1/Attributes?$select="
         "ThermalConfig.1.SystemThermalShutdown",
         "/Attributes/ThermalConfig.1.SystemThermalShutdown", "Disabled",
         "/Attributes/ThermalConfig.1.LiquidCoolSetting"},
        {"/redfish/v1/Managers/System.Embedded.1/Attributes?$select="
         "ThermalConfig.1.LiquidCoolSetting",
         "/Attributes/ThermalConfig.1.LiquidCoolSetting", "Enabled",
         "/Attributes/ThermalConfig.1.SystemThermalShutdown"},
        {"/redfish/v1/Systems/System.Embedded.1/Processors/CPU.Socket.1?$select=Manufacturer",
         "/Manufacturer", "Intel", "/Model"},
        {"/redfish/v1/Systems/System.Embedded.1?$select=ProcessorSummary",
         "/ProcessorSummary/Count", 2, "/PowerState"},
        {"/redfish/v1/Systems/System.Embedded.1?$select=PowerState", "/PowerState", "On",
         "/ProcessorSummary"},
        {"/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp?$select="
         "Thresholds.UpperCritical.Reading",
         "/Thresholds/UpperCritical/Reading", 97, "/Reading"},
        {kCpu2, "/ReadingUnits", "Cel", ""},
        {kCpu2, "/Reading", 45, ""},
    };
    for (const auto& c : cases)
    {
        auto [status, body] = call("GET", c.target, token);
        ASSERT_EQ(status, 200) << c.target;
        boost::system::error_code ec;
        const auto* v = body.find_pointer(c.pointer, ec);
        ASSERT_NE(v, nullptr) << c.target << " " << boost::json::serialize(body);
        // Boost.JSON compares the kind as well as the number: an integer does not equal a double,
        // so a reply of 45.0 would fail against the expected 45.
        EXPECT_EQ(*v, c.expected) << c.target;
        if (!c.absent.empty())
        {
            EXPECT_EQ(body.find_pointer(c.absent, ec), nullptr) << c.target;
        }
    }
    EXPECT_EQ(call("GET", "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU3Temp", token).first,
              404);
    EXPECT_EQ(call("POST", kCpu1, token, "{}").first, 405);
}

TEST_F(SimulatorTest, ForceOffPowersTheHostOffUntilTheDelayHasPassed)
{
    const std::string token = busToken();
    const std::string reset = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
    const std::string comment = "/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/OrloTQService/"
                                "Actions/OrloTQService.InsertCommentInTQLog";
    EXPECT_EQ(call("POST", comment, token, R"({"Comment":"too hot"})").first, 204);
    EXPECT_EQ(call("POST", reset, token, R"({"ResetType":"ForceOff"})").first, 204);
    EXPECT_EQ(call("POST", reset, token, R"({"ResetType":"Sideways"})").first, 400);
    EXPECT_EQ(call("GET", reset, token).first, 405);
    EXPECT_EQ(sim_->host().comments(), std::vector<std::string>{"too hot"});
    EXPECT_EQ(sim_->host().resets(), 1);

    const std::string power = "/redfish/v1/Systems/System.Embedded.1?$select=PowerState";
    EXPECT_EQ(call("GET", power, token).second.at("PowerState"), boost::json::value("Off"));
    EXPECT_EQ(call("GET", kCpu1, token).second.at("Reading"), boost::json::value(30))
        << "ambient while off";
    // Passing time and acting on it are separate steps: sleepFor moves the virtual clock by the
    // delay, and tick() lets the simulator carry out what has become due.
    clock_.sleepFor(5s);
    sim_->tick();
    EXPECT_EQ(call("GET", power, token).second.at("PowerState"), boost::json::value("On"));

    // Requests and tokens have timeline entries of their own. With those left out, the order of
    // the rest shows that the refused reset and the refused GET left no trace as a reset.
    std::vector<std::string> kinds;
    for (const auto& e : sim_->timeline().entries())
    {
        if (e.kind != "request" && e.kind != "token")
        {
            kinds.push_back(e.kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"comment", "reset", "power"}));
}

TEST_F(SimulatorTest, StreamCarriesOnlyTheFilteredSensorsWithIncreasingIds)
{
    const std::string token = busToken();
    HttpResponse res = send("GET", kSseCpu1, token);
    ASSERT_EQ(res.status, 200);
    ASSERT_NE(res.header("Content-Type"), nullptr);
    EXPECT_EQ(*res.header("Content-Type"), "text/event-stream");

    // The stream is opened before anything is published, so these reach it as live events. Ids are
    // given out across all sensors, which is why the filtered stream starts at 2 instead of 1.
    sim_->feed().publish(kCpu2); // id 1: filtered out
    sim_->feed().publish(kCpu1); // id 2
    sim_->feed().publish(kCpu1); // id 3
    const std::string wire =
        readUntil(*res.body, [](const std::string& t) { return eventIds(t).size() >= 2; });
    EXPECT_EQ(eventIds(wire), (std::vector<std::uint64_t>{2, 3}));

    // The data lines of one event join into the JSON the service reads.
    std::string data;
    const std::string firstEvent = wire.substr(0, wire.find("\n\n"));
    // The dot stops at a line end, so each match is one data line without its optional leading
    // space. The iterator refers to the regex, which has to outlive the loop.
    static const std::regex dataLine(R"(data: ?(.*))");
    for (std::sregex_iterator it(firstEvent.begin(), firstEvent.end(), dataLine), end; it != end;
         ++it)
    {
        // Data lines of one event are joined by a newline, as the stream format has it. The extra
        // one at the end is only whitespace to the JSON parser.
        data += (*it)[1].str() + "\n";
    }
    auto [json, err] = parseJson(data);
    ASSERT_FALSE(err) << data;
    boost::system::error_code ec;
    const auto* origin = json.find_pointer("/Events/0/OriginOfCondition/@odata.id", ec);
    ASSERT_NE(origin, nullptr) << data;
    EXPECT_EQ(*origin, boost::json::value(kCpu1));
    EXPECT_EQ(json.at_pointer("/Events/0/EventType"), boost::json::value("Other"));
    res.body->close();

    EXPECT_EQ(send("GET", "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other'", token).status, 400)
        << "a malformed filter is refused rather than taken as 'everything'";
}

TEST_F(SimulatorTest, LastEventIdReplaysTheBufferedEventsAfterIt)
{
    const std::string token = busToken();
    for (const auto& origin : {kCpu1, kCpu1, kCpu1, kCpu2, kCpu1}) // ids 1..5
    {
        sim_->feed().publish(origin);
    }
    // The id goes in by pointer, so a call can leave the header out altogether, which is not the
    // same as the empty id sent in the loop below.
    const std::string two = "2";
    HttpResponse res = send("GET", kSseCpu1, token, {}, &two);
    ASSERT_EQ(res.status, 200);
    sim_->feed().publish(kCpu1); // id 6, live
    std::string wire =
        readUntil(*res.body, [](const std::string& t) { return eventIds(t).size() >= 3; });
    EXPECT_EQ(eventIds(wire), (std::vector<std::uint64_t>{3, 5, 6}))
        << "after id 2, only CPU 1's events, replayed ones first";
    res.body->close();

    // An empty id, one that is no number and one beyond the last id given out are treated alike.
    // Six events are published by now, so a replay would show up ahead of the live event, whose id
    // is 7, 8 and 9 in turn.
    for (const std::string last : {"", "abc", "99"})
    {
        HttpResponse fresh = send("GET", kSseCpu1, token, {}, &last);
        ASSERT_EQ(fresh.status, 200);
        const std::uint64_t live = sim_->feed().publish(kCpu1);
        wire = readUntil(*fresh.body, [](const std::string& t) { return !eventIds(t).empty(); });
        EXPECT_EQ(eventIds(wire), std::vector<std::uint64_t>{live})
            << "Last-Event-ID '" << last << "' replays nothing";
        fresh.body->close();
    }
}

TEST_F(SimulatorTest, ReadingChangeOfOneDegreeSendsAnEvent)
{
    const std::string token = busToken();
    HttpResponse res = send("GET", "/redfish/v1/SSE", token);
    ASSERT_EQ(res.status, 200);
    // A change is measured from the last reading that was reported, not from the last one set.
    // From 45.0, 45.9 is 0.9 away and sends nothing; 46 then counts as 1.0 away, although it is
    // only 0.1 from 45.9. The CPU 2 events serve as markers: their ids 1 and 3 prove how many
    // events came in between.
    EXPECT_EQ(sim_->command("set cpu1 45.9"), "ok\n");
    sim_->tick();                                   // moved 0.9: no event
    EXPECT_EQ(sim_->command("event cpu2"), "ok\n"); // id 1
    EXPECT_EQ(sim_->command("set cpu1 46"), "ok\n");
    sim_->tick();                                   // moved 1.0: id 2
    sim_->tick();                                   // unchanged: nothing
    EXPECT_EQ(sim_->command("event cpu2"), "ok\n"); // id 3
    const std::string wire =
        readUntil(*res.body, [](const std::string& t) { return eventIds(t).size() >= 3; });
    ASSERT_EQ(eventIds(wire), (std::vector<std::uint64_t>{1, 2, 3}));
    const auto second = wire.find("id: 2\n");
    EXPECT_NE(wire.find(kCpu1, second), std::string::npos);
    EXPECT_EQ(wire.substr(0, second).find(kCpu1), std::string::npos);
    res.body->close();
}

TEST_F(SimulatorTest, InjectedFaultsLastAsLongAsAsked)
{
    const std::string token = busToken();
    EXPECT_EQ(sim_->command("fault status 401"), "ok\n");
    EXPECT_EQ(call("GET", kCpu1, token).first, 401);
    EXPECT_EQ(call("GET", kCpu1, token).first, 200) << "without a length: one request";

    EXPECT_EQ(sim_->command("fault status 503 2s"), "ok\n");
    EXPECT_EQ(call("GET", kCpu1, token).first, 503);
    EXPECT_EQ(call("GET", kCpu1, token).first, 503);
    // No tick() is needed here: the status fault is over as soon as a request finds its time
    // passed.
    clock_.sleepFor(2s);
    EXPECT_EQ(call("GET", kCpu1, token).first, 200);

    HttpResponse stream = send("GET", kSseCpu1, token);
    ASSERT_EQ(stream.status, 200);
    EXPECT_EQ(sim_->command("fault stream-end"), "ok\n");
    std::array<char, 256> buf{};
    // Result starts without an error, and the loop reads on past whatever the stream still holds
    // until one is set. How the stream ended is told by that error alone.
    Result<std::size_t> r;
    do
    {
        r = stream.body->read(buf.data(), buf.size());
    } while (!r.err);
    EXPECT_TRUE(r.err.is(endOfStream())) << "a clean end, not a cut: " << r.err.text();

    EXPECT_EQ(sim_->command("fault socket-off 3s"), "ok\n");
    // A kept connection would still work with the socket gone. Dropping idle ones forces the next
    // request to dial, which is what has to fail.
    client_->closeIdleConnections();
    auto [req, reqErr] = newRequest("GET", kCpu1);
    ASSERT_FALSE(reqErr);
    EXPECT_TRUE(client_->send(req).err) << "no socket to dial";
    clock_.sleepFor(3s);
    sim_->tick();
    EXPECT_EQ(call("GET", kCpu1, token).first, 200);
}

TEST_F(SimulatorTest, PluginManagerLeavesAndTheBusDaemonRestarts)
{
    // This connection is opened before the restart as a witness: it belongs to the old daemon and
    // must be seen to break.
    auto [conn, err] = BusConnection::openAddress(sim_->busAddress());
    ASSERT_FALSE(err) << err.text();

    EXPECT_EQ(sim_->command("fault manager-off 5s"), "ok\n");
    EXPECT_TRUE(askToken().err) << "nobody answers for the plug-in manager";
    clock_.sleepFor(5s);
    sim_->tick();
    EXPECT_FALSE(askToken().err) << "back after 5 s";

    EXPECT_EQ(sim_->command("fault bus-restart"), "ok\n");
    // Connections to the old daemon are gone; new ones get tokens at once.
    for (int i = 0; i < 500 && conn->connected(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(conn->connected());
    auto [token, tokenErr] = askToken();
    EXPECT_FALSE(tokenErr) << tokenErr.text();
    EXPECT_EQ(call("GET", kCpu1, token).first, 200);
    // Unlike a status fault, this one is not accepted without a length.
    EXPECT_EQ(sim_->command("fault manager-off"), "error: cannot understand 'fault manager-off'\n");
}

} // namespace
} // namespace tg::bmcsim
