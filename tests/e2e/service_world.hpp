#pragma once
// The world around a real thermal-guard process, for end-to-end tests: a temp
// root with the storage and endpoint directories, a private dbus-daemon with
// a fake plug-in manager, and a fake controller on the controller socket with
// a small Redfish model whose replies a test can change. The service binary
// runs as a child process with THERMAL_GUARD_ROOT and THERMAL_GUARD_CA_FILE
// pointing here; its standard output and error go to files.

#include "fakebmc/fake_controller.hpp"
#include "fakebus/dbus_daemon.hpp"
#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tg::test
{

// The private bus and the fake plug-in manager come from tools/fakebus.
using fakebus::DbusDaemon;
using fakebus::FakePluginManager;

// Where the power-off is posted.
inline constexpr const char* kResetTarget =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
inline constexpr const char* kCpu1Sensor = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp";

struct ModelSettings
{
    std::string liquidCoolCapable = "Enabled";
    std::string thermalShutdown = "Disabled";
    std::string liquidCoolSetting = "Enabled";
    std::string manufacturer = "Intel";
    int cpuCount = 1;
    double threshold = 97;
    std::string powerState = "On";
    double cpu1 = 40;
    bool storageReady = true;
};

class ServiceWorld
{
  public:
    explicit ServiceWorld(const ModelSettings& model = {});
    ~ServiceWorld();
    ServiceWorld(const ServiceWorld&) = delete;
    ServiceWorld& operator=(const ServiceWorld&) = delete;
    ServiceWorld(ServiceWorld&&) = delete;
    ServiceWorld& operator=(ServiceWorld&&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const
    {
        return dir_.path();
    }
    fakebmc::FakeController& bmc()
    {
        return *bmc_;
    }
    FakePluginManager& manager()
    {
        return *manager_;
    }
    DbusDaemon& bus()
    {
        return *bus_;
    }
    // The event stream the next subscription request gets.
    std::shared_ptr<fakebmc::Stream> stream()
    {
        return stream_;
    }
    // A stream for the next subscription request (the old one is kept).
    std::shared_ptr<fakebmc::Stream> newStream();

    void setReading(const std::string& sensorPath, double reading);
    // Requests recorded so far whose target starts with prefix.
    std::vector<fakebmc::RecordedRequest> requestsTo(const std::string& prefix) const;

    // --- the service process
    void startService(const std::string& instance = "1",
                      const std::vector<std::string>& extraEnv = {});
    // Waits (real time, bounded) for the service to exit; its status or -1.
    int waitExit(std::chrono::milliseconds limit);
    void killService(int signal);
    [[nodiscard]] pid_t servicePid() const
    {
        return pid_;
    }
    std::string serviceStdout() const;
    std::string serviceStderr() const;
    std::filesystem::path endpointSocket(const std::string& instance = "1") const;
    bool waitForEndpoint(const std::string& instance = "1",
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // curl --unix-socket against the endpoint: "<status>\n<body>".
    std::string curl(const std::string& method, const std::string& path,
                     const std::string& body = {}, const std::string& instance = "1") const;

  private:
    tg::testing::TempDir dir_; // always under /tmp: the socket paths stay short
    std::unique_ptr<DbusDaemon> bus_;
    std::unique_ptr<FakePluginManager> manager_;
    std::unique_ptr<fakebmc::FakeController> bmc_;
    std::shared_ptr<fakebmc::Stream> stream_;
    pid_t pid_ = -1;
};

// Polls pred every 20 ms (real time) until it holds or limit has passed.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Data of one controller event about the sensor, as the controller sends it.
std::string sensorEventData(const std::string& sensorPath);

} // namespace tg::test
