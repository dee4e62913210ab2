#pragma once
// The plug-in's configuration: the settings users post to the endpoint and
// the endpoint task itself.
//
//  - GetConfigValue(section, key): the stored value, or the empty text.
//  - ConfigReader(instance, pluginId): listens on
//    "/run/sdk/apache/" + instance + "/http.socket" (mode 0660), waits for the
//    secure storage (12 tries, 5 s apart), loads "/mnt/storage/items.json"
//    (or, when the wait gives up, keeps looking for the storage every 5 s
//    while serving and loads the file once it is ready), then serves the configuration and status
//    endpoint for the life of the process. When the socket cannot be opened or serving stops it
//    writes a date-prefixed fatal line and ends the process with status 1.
//  - runConfigEndpoint: the same steps on a given server and clock, returning
//    the fatal error instead of exiting (an empty Error after stop()); the
//    late loader it may have started is stopped and joined before it
//    returns.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "pluginhelper/config/config_server.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "pluginhelper/config/messages.hpp"

#include <string>

namespace tg
{

// "/run/sdk/apache/" + instance + "/http.socket" under THERMAL_GUARD_ROOT.
std::string endpointSocketPath(const std::string& instance);

Error runConfigEndpoint(ConfigServer& server, const std::string& instance, Clock& clock);

[[noreturn]] void ConfigReader(const std::string& instance, const std::string& pluginId);
[[noreturn]] void ConfigReader(const std::string& instance, const std::string& pluginId,
                               Clock& clock);

} // namespace tg
