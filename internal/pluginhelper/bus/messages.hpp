#pragma once
// The bus registration's fixed texts: the names it uses on the system bus and
// the lines it prints while it registers the plug-in there and fetches the
// controller's access token.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos, doubled spaces and trailing spaces included: do not
// correct them.

#include <string_view>

namespace tg
{

// The plug-in's own name (the instance name follows), object and bus socket.
inline constexpr std::string_view kPluginBusNamePrefix = "com.orlo.kovra.Plugin1.p";
inline constexpr const char* kPluginObjectPath = "/com/orlo/kovra/Plugin1";
inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";

// The bus daemon and the methods called on it or answered for it.
inline constexpr const char* kBusDaemon = "org.freedesktop.DBus";
inline constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
inline constexpr const char* kReloadMethod = "ReloadConfig";
inline constexpr const char* kRequestNameMethod = "RequestName";
inline constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
inline constexpr const char* kIntrospectMethod = "Introspect";

// The plug-in manager's token call.
inline constexpr const char* kPluginManager = "com.orlo.kovra.PluginMgr1";
inline constexpr const char* kTokenObjectPath = "/com/orlo/kovra/PluginTokenMgr1/Token";
inline constexpr const char* kTokenInterface = "com.orlo.kovra.gethttptoken";
inline constexpr const char* kTokenMethod = "GetHTTPToken";

// Lines printed while registering and fetching the token.

inline constexpr std::string_view kRegistrationEnter = "Enter: vrn package DbusWatchdogInit ";
// The error (and the bus name) follow in line style.
inline constexpr std::string_view kReloadFailed = "Unable to reload DBUS config!";
inline constexpr std::string_view kConnectFailed = "Unable to connect to System DBUS -";
inline constexpr std::string_view kNameRequestFailed = "Unable to request";
inline constexpr std::string_view kNameTaken = "name already taken";
inline constexpr std::string_view kTokenFailed = "Unable to obtain  token!";

} // namespace tg
