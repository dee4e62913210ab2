#pragma once
// The bus registration's fixed texts: the lines it prints while it registers
// the plug-in on the system bus and fetches the controller's access token.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos, doubled spaces and trailing spaces included: do not
// correct them.

#include <string_view>

namespace tg
{

inline constexpr std::string_view kRegistrationEnter = "Enter: vrn package DbusWatchdogInit ";
// The error (and the bus name) follow in line style.
inline constexpr std::string_view kReloadFailed = "Unable to reload DBUS config!";
inline constexpr std::string_view kConnectFailed = "Unable to connect to System DBUS -";
inline constexpr std::string_view kNameRequestFailed = "Unable to request";
inline constexpr std::string_view kNameTaken = "name already taken";
inline constexpr std::string_view kTokenFailed = "Unable to obtain  token!";

} // namespace tg
