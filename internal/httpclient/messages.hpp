#pragma once
// The management client transport's fixed texts: the controller's socket and
// the name its requests are addressed and verified to.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte: do not correct them.

#include <string_view>

namespace tg
{

inline constexpr std::string_view kControllerSocket = "/run/container/http_client_socket";
inline constexpr const char* kControllerHost = "localhost";
// What the text of a failed request names the controller as: this, then the
// request's target.
inline constexpr const char* kControllerOrigin = "https://localhost";

} // namespace tg
