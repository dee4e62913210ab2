#pragma once
// The operator's paths through the endpoint's router against a temporary
// root with real files, the storage ready: the process-wide health record,
// reading history and shutdown log start empty on a virtual clock and are
// given back to the real clock afterwards.

#include "config_test_support.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"

#include <optional>
#include <string>

namespace tg::testing
{

class OperatorFixture : public ::testing::Test
{
  protected:
    OperatorFixture()
    {
        protectionHealth().reset(clock);
        readingHistory().reset(clock);
        shutdownLog().forget();
        root.makeReady();
    }
    ~OperatorFixture() override
    {
        protectionHealth().reset(realClock());
        readingHistory().reset(realClock());
        shutdownLog().forget();
    }
    OperatorFixture(const OperatorFixture&) = delete;
    OperatorFixture& operator=(const OperatorFixture&) = delete;
    OperatorFixture(OperatorFixture&&) = delete;
    OperatorFixture& operator=(OperatorFixture&&) = delete;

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
