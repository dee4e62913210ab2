/*
 * Builds everything the service needs in a temp directory, runs the service there as a child
 * process and gives tests the means to steer and observe it. The constructor brings up the bus,
 * the plug-in manager and the controller with its replies, so all of them are ready before
 * startService. A test then usually waits for the endpoint, changes readings and writes events to
 * the stream, and looks at the result through curl, the recorded requests or the output files.
 * pid_ links the process methods: it is positive while a child is unreaped and -1 otherwise.
 */
#include "service_world.hpp"

#include "common/json_out.hpp"
#include "common/text.hpp"
#include "httpclient/messages.hpp"
#include "support/program_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tg::test
{
namespace
{

std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives the inner object only, such as {"ThermalConfig.1.LiquidCoolSetting":"Enabled"}; the caller
// wraps it in "Attributes".
std::string attributes(const std::string& name, const std::string& value)
{
    return encodeStringMap({{name, value}});
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
    {
        if (c == '\'')
        {
            out += "'\\''";
        }
        else
        {
            out += c;
        }
    }
    return out + "'";
}

} // namespace

// Each step that fails throws, and since the destructor does not run then, the members built so
// far clean up after themselves. No service is started here, so a test can still change replies or
// files first.
ServiceWorld::ServiceWorld(const ModelSettings& model) : dir_("tg-e2e", "/tmp")
{
    if (dir_.path().empty())
    {
        throw std::runtime_error("mkdtemp failed");
    }
    std::filesystem::create_directories(root() / "run/container");
    std::filesystem::create_directories(root() / "run/sdk/apache/1");
    std::filesystem::create_directories(root() / "mnt/storage");
    if (model.storageReady)
    {
        // Opening the stream is enough to create the empty marker file; without storageReady it is
        // absent.
        std::ofstream(root() / "mnt/storage/ready") << "";
    }

    auto [bus, busErr] = DbusDaemon::start({root(), false});
    if (busErr)
    {
        throw std::runtime_error("dbus-daemon: " + busErr.text());
    }
    bus_ = std::move(bus);
    // The manager connects to the private bus, so the bus has to be running and its address known.
    auto [mgr, mgrErr] = FakePluginManager::start(bus_->address());
    if (mgrErr)
    {
        throw std::runtime_error("plug-in manager: " + mgrErr.text());
    }
    manager_ = std::move(mgr);
    // The service has to present this token to the controller; the start-up test expects it as
    // "Bearer tok-1".
    manager_->setToken("tok-1");

    fakebmc::FakeController::Options opts;
    // Joining a path with an absolute one would discard root(), so the first character of the
    // constant is cut off.
    opts.socketPath = (root() / kControllerSocket.substr(1)).string();
    opts.caFile = (root() / "ca.pem").string();
    auto [bmc, bmcErr] = fakebmc::FakeController::start(opts);
    if (bmcErr)
    {
        throw std::runtime_error("fake controller: " + bmcErr.text());
    }
    bmc_ = std::move(bmc);

    using fakebmc::Reply;
    // The query is part of each target, so the threshold and the current reading of the same
    // sensor have separate replies.
    auto& b = *bmc_;
    b.setDefaultReply(
        "/redfish/v1/Managers/Kovra.Embedded.1/"
        "Attributes?$select=PlatformCapability.1.LiquidCoolCapable",
        Reply::json(R"({"Attributes":)" +
                    attributes("PlatformCapability.1.LiquidCoolCapable", model.liquidCoolCapable) +
                    "}"));
    b.setDefaultReply(
        "/redfish/v1/Managers/System.Embedded.1/"
        "Attributes?$select=ThermalConfig.1.SystemThermalShutdown",
        Reply::json(R"({"Attributes":)" +
                    attributes("ThermalConfig.1.SystemThermalShutdown", model.thermalShutdown) +
                    "}"));
    b.setDefaultReply(
        "/redfish/v1/Managers/System.Embedded.1/"
        "Attributes?$select=ThermalConfig.1.LiquidCoolSetting",
        Reply::json(R"({"Attributes":)" +
                    attributes("ThermalConfig.1.LiquidCoolSetting", model.liquidCoolSetting) +
                    "}"));
    b.setDefaultReply(
        "/redfish/v1/Systems/System.Embedded.1/Processors/CPU.Socket.1?$select=Manufacturer",
        Reply::json(encodeStringMap({{"Manufacturer", model.manufacturer}})));
    b.setDefaultReply(
        "/redfish/v1/Systems/System.Embedded.1?$select=ProcessorSummary",
        Reply::json(R"({"ProcessorSummary":{"Count":)" + std::to_string(model.cpuCount) + "}}"));
    b.setDefaultReply("/redfish/v1/Chassis/System.Embedded.1/Sensors/"
                      "CPU1Temp?$select=Thresholds.UpperCritical.Reading",
                      Reply::json(R"({"Thresholds":{"UpperCritical":{"Reading":)" +
                                  formatFloat(model.threshold) + "}}}"));
    b.setDefaultReply("/redfish/v1/Systems/System.Embedded.1?$select=PowerState",
                      Reply::json(encodeStringMap({{"PowerState", model.powerState}})));
    b.setDefaultReply("/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset",
                      Reply::plain(204));
    b.setDefaultReply("/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/OrloTQService/Actions/"
                      "OrloTQService.InsertCommentInTQLog",
                      Reply::plain(200));
    setReading(kCpu1Sensor, model.cpu1);
    stream_ = std::make_shared<fakebmc::Stream>();
    // Serves targets that have no default reply: the subscription gets the event stream and the
    // rest a 404. stream_ is read when the request arrives, not when the handler is set.
    b.setHandler(
        [this](const fakebmc::RecordedRequest& r)
        {
            if (r.target.rfind("/redfish/v1/SSE", 0) == 0)
            {
                return Reply::eventStream(stream_);
            }
            return Reply::plain(404);
        });
}

// The child goes first, so it never sees the controller or the bus disappear. SIGKILL cannot be
// caught, which is why the wait needs no limit, and waiting leaves no zombie behind.
ServiceWorld::~ServiceWorld()
{
    if (pid_ > 0)
    {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (stream_)
    {
        stream_->abort();
    }
    bmc_.reset();
    manager_.reset();
    bus_.reset();
}

// Call this before starting the process that is to use the stream. The handler holds its own
// reference to it, and stream_ is changed as well, so stream() returns the one the next
// subscription gets. The old stream is not aborted.
std::shared_ptr<fakebmc::Stream> ServiceWorld::newStream()
{
    auto s = std::make_shared<fakebmc::Stream>();
    bmc_->setHandler(
        [s](const fakebmc::RecordedRequest& r)
        {
            if (r.target.rfind("/redfish/v1/SSE", 0) == 0)
            {
                return fakebmc::Reply::eventStream(s);
            }
            return fakebmc::Reply::plain(404);
        });
    stream_ = s;
    return s;
}

// Takes effect at the next read of the sensor, also while the service is running. The threshold is
// not touched, as it is served under its own target.
void ServiceWorld::setReading(const std::string& sensorPath, double reading)
{
    bmc_->setDefaultReply(
        sensorPath, fakebmc::Reply::json(R"({"@odata.id":")" + sensorPath + R"(","Reading":)" +
                                         formatFloat(reading) + R"(,"ReadingUnits":"Cel"})"));
}

// The query counts as part of the target, so kCpu1Sensor also matches the threshold request, which
// continues with "?$select=".
std::vector<fakebmc::RecordedRequest> ServiceWorld::requestsTo(const std::string& prefix) const
{
    std::vector<fakebmc::RecordedRequest> out;
    for (auto& r : bmc_->requests())
    {
        if (r.target.rfind(prefix, 0) == 0)
        {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// An earlier child must have been reaped with waitExit, because pid_ is overwritten here. A failed
// start is not reported directly; it shows as -1 from waitExit.
void ServiceWorld::startService(const std::string& instance,
                                const std::vector<std::string>& extraEnv)
{
    // Every name once, extraEnv's before the inherited and the default
    // ones: an emulator in front of the service may keep the last of two
    // definitions where the C library takes the first.
    const auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::set<std::string> given;
    std::vector<std::string> env;
    // The first definition of a name wins. With THERMAL_GUARD_CA_FILE=/nonexistent/ca.pem in
    // extraEnv, the default added further down is ignored.
    const auto add = [&](const std::string& e)
    {
        if (given.insert(nameOf(e)).second)
        {
            env.push_back(e);
        }
    };
    for (const auto& e : extraEnv)
    {
        add(e);
    }
    // THERMAL_GUARD_ variables of the calling shell are left out, so they cannot change how the
    // service under test behaves.
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string s = *e;
        if (s.rfind("THERMAL_GUARD_", 0) != 0)
        {
            add(s);
        }
    }
    add("THERMAL_GUARD_ROOT=" + root().string());
    add("THERMAL_GUARD_CA_FILE=" + (root() / "ca.pem").string());
    // The pointers refer to the strings in env, so they are collected only when env no longer
    // grows. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env)
    {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (root() / "service.out").string();
    const std::string err = (root() / "service.err").string();
    // O_TRUNC makes each start begin with empty files, so after a restart the output is that of
    // the latest process only.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const testing::ProgramCommand command(TG_SERVICE_BINARY, {instance});
    // posix_spawnp returns an error number and may leave pid_ undefined on failure, hence the
    // explicit -1.
    if (::posix_spawnp(&pid_, command.argv()[0], &fa, nullptr, command.argv(), envp.data()) != 0)
    {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
}

// Gives the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) yields 137.
// The result is -1 when the limit passes or there is no child, and also on a second call, since
// the first one has reaped it.
int ServiceWorld::waitExit(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0)
    {
        int st = 0;
        // With WNOHANG the call returns 0 while the child is still running, and the loop goes on.
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_)
        {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > until)
        {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The guard matters: kill with a pid of -1 would signal every process the user may signal. pid_
// stays set, so waitExit has to follow to reap the child.
void ServiceWorld::killService(int signal)
{
    if (pid_ > 0)
    {
        ::kill(pid_, signal);
    }
}

std::string ServiceWorld::serviceStdout() const
{
    return readFile(root() / "service.out");
}

std::string ServiceWorld::serviceStderr() const
{
    return readFile(root() / "service.err");
}

// The constructor creates the directory for instance "1" only.
std::filesystem::path ServiceWorld::endpointSocket(const std::string& instance) const
{
    return root() / "run/sdk/apache" / instance / "http.socket";
}

bool ServiceWorld::waitForEndpoint(const std::string& instance,
                                   std::chrono::milliseconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
    {
        // The socket file alone does not show that anyone answers, so a status request has to
        // succeed too. Checking the file first avoids starting curl for nothing.
        if (std::filesystem::exists(endpointSocket(instance)) &&
            curl("GET", "/kovra/plugins/Plugin.Integrated.5307-aa103/status", {}, instance)
                    .rfind("200\n", 0) == 0)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// curl writes the body, a newline and the status code. If no connection is made, the code is 000
// and the result is "000\n".
std::string ServiceWorld::curl(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& instance) const
{
    std::string cmd = "curl -s --max-time 10 -o - -w '\\n%{http_code}' --unix-socket " +
                      shellQuote(endpointSocket(instance).string()) + " -X " + method;
    if (!body.empty())
    {
        // --data-binary sends the bytes as they are, with newlines kept.
        cmd += " --data-binary " + shellQuote(body);
    }
    cmd += " " + shellQuote("http://localhost" + path) + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r"))
    {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    // Reorder as "<status>\n<body>".
    const auto nl = out.rfind('\n');
    // The last newline is the one that -w added, since the body may contain others: "{}\n\n200"
    // becomes "200\n{}\n". Without any newline, as when curl could not be run, the output is
    // returned unchanged.
    if (nl == std::string::npos)
    {
        return out;
    }
    return out.substr(nl + 1) + "\n" + out.substr(0, nl);
}

// All on one line, because a line break would end the data field of a server-sent event. It holds
// no reading, only the path to fetch it from.
std::string sensorEventData(const std::string& sensorPath)
{
    return R"({"@odata.type":"#Event.v1_7_0.Event","Id":"1","Name":"Sensor event","Events":[{"EventType":"Other","MessageId":"SensorEvent.1.0.ReadingChanged","OriginOfCondition":{"@odata.id":")" +
           sensorPath + R"("}}]})";
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
    {
        if (pred())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and pred runs at least once even with a limit of zero.
    return pred();
}

} // namespace tg::test
