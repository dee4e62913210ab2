#pragma once
// Deployment settings from the environment.
//
//  THERMAL_GUARD_ROOT       directory prefixed to every fixed filesystem path
//                           (endpoint socket directory, secure storage,
//                           controller socket, system bus socket); unset or
//                           empty: the real paths.
//  THERMAL_GUARD_CA_FILE    trust anchors (PEM) for the controller's
//                           certificate; default the system bundle.
//  THERMAL_GUARD_LOG_LEVEL  threshold of the levelled logger: debug, info,
//                           warn or error (default error).

#include <string>
#include <string_view>

namespace tg
{

inline constexpr const char* kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

// THERMAL_GUARD_ROOT followed by the fixed path (which begins with "/").
std::string fixedPath(std::string_view path);
// THERMAL_GUARD_CA_FILE, or the system bundle.
std::string caFile();

} // namespace tg
