#include "pluginhelper/config/config.hpp"

#include "common/env.hpp"
#include "common/log.hpp"
#include "pluginhelper/config/config_handlers.hpp"
#include "pluginhelper/config/config_late_load.hpp"
#include "pluginhelper/config/messages.hpp"

#include <cstdlib>
#include <optional>

namespace tg
{

std::string endpointSocketPath(const std::string& instance)
{
    return fixedPath(kEndpointSocketDir + instance + kEndpointSocketName);
}

Error runConfigEndpoint(ConfigServer& server, const std::string& instance, Clock& clock)
{
    if (Error err = server.listen(endpointSocketPath(instance)))
    {
        return err;
    }
    // Connections that arrive now wait in the socket's queue.
    std::optional<LateSettingsLoader> lateLoader;
    if (waitforstorage(clock))
    {
        printLine(kStorageFound);
        const bool loaded = loadItemsJsonFile(fixedPath(kItemsJsonPath));
        printLine(loaded ? kSettingsLoaded : kSettingsFileMissing);
    }
    else
    {
        printLine(kStorageNotFound);
        // Should the storage come up later, its settings file is loaded then.
        lateLoader.emplace(clock);
    }
    return server.serve();
}

void ConfigReader(const std::string& instance, const std::string& pluginId, Clock& clock)
{
    ConfigServer server(makeConfigRouter(pluginId));
    Error err = runConfigEndpoint(server, instance, clock);
    if (!err)
    {
        err = makeError("configuration endpoint stopped serving");
    }
    stdLog(err.text());
    // Other threads may still be running: end without running destructors.
    std::_Exit(1);
}

void ConfigReader(const std::string& instance, const std::string& pluginId)
{
    ConfigReader(instance, pluginId, realClock());
}

} // namespace tg
