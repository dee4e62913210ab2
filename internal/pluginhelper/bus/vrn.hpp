#pragma once
// Registration on the system bus and the plug-in manager's access token.
//
//  useSystemBusAddress(): points DBUS_SYSTEM_BUS_ADDRESS at the system bus
//    socket (under THERMAL_GUARD_ROOT), replacing an inherited value. The
//    entry point calls it once, before any other thread starts; nothing else
//    writes the environment.
//  DbusWatchdogInit(instance, current, within): prints its entry line, builds
//    the plugin bus name "com.orlo.kovra.Plugin1.p" + instance, uses current
//    while it is still connected (else connects anew to
//    DBUS_SYSTEM_BUS_ADDRESS), asks the bus daemon to reload its
//    configuration, exports the object "/com/orlo/kovra/Plugin1" (an empty
//    interface named after the plugin bus name and Introspect with a fixed
//    document) and requests the name. The whole attempt takes at most within
//    (kRegistrationDeadline unless told): each step waits only for what is
//    left of it, and a step that finds nothing left fails. The connection is
//    returned, also together with most errors; the caller owns it
//    (BusSession). Nothing is kept here between calls.
//  DbusReloadConfig(conn, within): the bus daemon's ReloadConfig, waiting at
//    most within; a reply that carries values counts as a failure too.
//  GetToken(conn): the bearer token from the plug-in manager, unchanged; it
//    is never printed. May be called from any thread. A plug-in manager that
//    does not answer within the deadline (kTokenCallDeadline unless told)
//    fails the call.
//
// Every failure prints its line on standard output; see each function.

#include "common/error.hpp"
#include "pluginhelper/bus/bus_connection.hpp"
#include "pluginhelper/bus/messages.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tg
{

// The most a token call may take: a token is fetched for an exchange with
// the controller, and gets the deadline of one, so that a plug-in manager
// that never answers cannot hold protection back for longer.
inline constexpr Duration kTokenCallDeadline = std::chrono::seconds(10);
// The most one registration attempt may take, connecting included: a bus
// daemon that stops answering fails the attempt, which is retried.
inline constexpr Duration kRegistrationDeadline = std::chrono::seconds(10);

// The introspection document answered for kPluginObjectPath.
extern const std::string_view kPluginIntrospection;

struct WatchdogInit
{
    std::shared_ptr<BusConnection> conn;
    Error err;
};

void useSystemBusAddress();
WatchdogInit DbusWatchdogInit(std::string_view instanceName,
                              const std::shared_ptr<BusConnection>& current = nullptr,
                              Duration within = kRegistrationDeadline);
Error DbusReloadConfig(BusConnection& conn, Duration within = kRegistrationDeadline);
Result<std::string> GetToken(BusConnection& conn, Duration deadline = kTokenCallDeadline);

// "com.orlo.kovra.Plugin1.p" followed by the instance name, unchanged.
std::string pluginBusName(std::string_view instanceName);

} // namespace tg
