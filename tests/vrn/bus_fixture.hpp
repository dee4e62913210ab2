#pragma once
// Shared set-up for the bus tests: a private bus daemon whose root is
// THERMAL_GUARD_ROOT (and DBUS_SYSTEM_BUS_ADDRESS pointed at it as the entry
// point does), a fake plug-in manager on it, standard output captured, and
// small client calls made from a connection of the test's own.

#include "common/error.hpp"
#include "fakebus/dbus_daemon.hpp"
#include "pluginhelper/bus/bus_connection.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tg::test
{

// The line registration prints, and the bus name the plug-in takes.
constexpr const char* kEnter = "Enter: vrn package DbusWatchdogInit \n";
constexpr const char* kBusName = "com.orlo.kovra.Plugin1.pinst1";

// The private bus and the fake plug-in manager come from tools/fakebus.
using fakebus::DbusDaemon;
using fakebus::FakePluginManager;

// Standard output, where registration prints its lines.
class StdoutCapture : public tg::testing::LogCapture
{
  public:
    StdoutCapture() : LogCapture(Sinks::stdoutOnly) {}
};

// Sets or unsets an environment variable and puts the old value back.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

class BusFixture : public ::testing::Test
{
  protected:
    void startBus(DbusDaemon::Options options = {});
    void SetUp() override
    {
        startBus();
    }

    // A client connection of the test's own.
    std::shared_ptr<BusConnection> client();
    // The unique name that owns name, or the bus's error.
    Result<std::string> nameOwner(const std::string& name);
    Result<std::string> introspect(const std::string& destination, const std::string& path);
    Error ping(const std::string& destination, const std::string& path);
    Result<std::string> machineId(const std::string& destination, const std::string& path);
    // Raw RequestName with flags 4; the result code.
    Result<std::uint32_t> requestName(BusConnection& conn, const std::string& name);

    std::unique_ptr<DbusDaemon> daemon_;
    std::unique_ptr<FakePluginManager> manager_;
    std::unique_ptr<ScopedEnv> root_;
    ScopedEnv busAddress_{"DBUS_SYSTEM_BUS_ADDRESS", nullptr};
    std::unique_ptr<StdoutCapture> out_;
    std::shared_ptr<BusConnection> client_;
};

} // namespace tg::test
