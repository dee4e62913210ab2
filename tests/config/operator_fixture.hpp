#pragma once
// The operator's read-only paths through the endpoint's router, against a
// temporary root whose storage is ready: the process-wide records they read
// (the health record on a fake clock, the shutdown log, the controller
// exchanges) start fresh for each test and are put back after it.

#include "config_test_support.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "status/controller_exchanges.hpp"
#include "status/protection_health.hpp"

#include <optional>
#include <string>

namespace tg::testing
{

class OperatorPathsTest : public ::testing::Test
{
  protected:
    OperatorPathsTest()
    {
        protectionHealth().reset(clock);
        shutdownLog().forget();
        controllerExchanges().reset();
        root.makeReady();
    }
    ~OperatorPathsTest() override
    {
        protectionHealth().reset(realClock());
        shutdownLog().forget();
        controllerExchanges().reset();
    }
    OperatorPathsTest(const OperatorPathsTest&) = delete;
    OperatorPathsTest& operator=(const OperatorPathsTest&) = delete;
    OperatorPathsTest(OperatorPathsTest&&) = delete;
    OperatorPathsTest& operator=(OperatorPathsTest&&) = delete;

    // method on the endpoint's prefix + path.
    Reply get(const std::string& path, const std::string& method = "GET")
    {
        return router.dispatch(
            Request{method, std::string(kEndpointPrefix) + kPluginId + path, "", std::nullopt});
    }

    TempRoot root;
    FakeClock clock;
    Router router = makeConfigRouter(kPluginId);
};

} // namespace tg::testing
