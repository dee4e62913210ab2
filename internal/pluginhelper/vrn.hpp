#pragma once
// Registration on the system bus and the plug-in manager's access token.
//
//  DbusWatchdogInit(instance): prints its entry line, points
//    DBUS_SYSTEM_BUS_ADDRESS at the system bus socket (under
//    THERMAL_GUARD_ROOT), sets the plugin bus name to
//    "com.orlo.kovra.Plugin1.p" + instance, gets the shared connection (the
//    earlier one while it is still connected, else a new one), asks the bus
//    daemon to reload its configuration, exports the object
//    "/com/orlo/kovra/Plugin1" (an empty interface named after the plugin bus
//    name and Introspect with a fixed document) and requests the name.
//    The connection is returned, also together with most errors; the caller
//    owns it. Here only a weak reference is kept, for reuse by a later call.
//  DbusReloadConfig(conn): the bus daemon's ReloadConfig; a reply that carries
//    values counts as a failure too.
//  GetToken(conn): the bearer token from the plug-in manager, unchanged; it
//    is never printed. May be called from any thread.
//
// Every failure prints its line on standard output; see each function.

#include "common/error.hpp"
#include "pluginhelper/bus_connection.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tg
{

inline constexpr std::string_view kPluginBusNamePrefix = "com.orlo.kovra.Plugin1.p";
inline constexpr const char* kPluginObjectPath = "/com/orlo/kovra/Plugin1";
inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";

// The introspection document answered for kPluginObjectPath.
extern const std::string_view kPluginIntrospection;

struct WatchdogInit
{
    std::shared_ptr<BusConnection> conn;
    Error err;
};

WatchdogInit DbusWatchdogInit(std::string_view instanceName);
Error DbusReloadConfig(BusConnection& conn);
Result<std::string> GetToken(BusConnection& conn);

// The plugin bus name that the last DbusWatchdogInit set.
std::string pluginBusName();

} // namespace tg
