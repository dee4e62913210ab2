#pragma once
// The operator's paths through the endpoint's router against a temporary
// root with real files, the storage ready: the process-wide records they read
// (the health record and reading history on a virtual clock, the shutdown
// log, the controller exchanges) start fresh for each test and are given back
// to the real clock afterwards.

#include "config_test_support.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "status/controller_exchanges.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"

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
        readingHistory().reset(clock);
        shutdownLog().forget();
        controllerExchanges().reset();
        root.makeReady();
    }
    ~OperatorPathsTest() override
    {
        protectionHealth().reset(realClock());
        readingHistory().reset(realClock());
        shutdownLog().forget();
        controllerExchanges().reset();
    }
    OperatorPathsTest(const OperatorPathsTest&) = delete;
    OperatorPathsTest& operator=(const OperatorPathsTest&) = delete;
    OperatorPathsTest(OperatorPathsTest&&) = delete;
    OperatorPathsTest& operator=(OperatorPathsTest&&) = delete;

    // method on the plug-in's base path followed by path.
    Reply get(const std::string& path, const std::string& method = "GET")
    {
        return router.dispatch(
            Request{method, std::string(kEndpointPrefix) + kPluginId + path, "", std::nullopt});
    }
    [[nodiscard]] std::string shutdownsFile() const
    {
        return root.storage() + "/shutdowns.json";
    }

    TempRoot root;
    FakeClock clock;
    Router router = makeConfigRouter(kPluginId);
};

} // namespace tg::testing
