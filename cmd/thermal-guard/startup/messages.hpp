#pragma once
// The start-up's fixed texts: the controller attributes that the start-up
// gates read and the lines that the entry point and the gates log before
// monitoring begins.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos and doubled spaces included: do not correct them.

#include <string_view>

namespace tg
{

// The gates' attributes, read under the manager attribute prefixes of
// mgmt/messages.hpp.
inline constexpr const char* kLiquidCoolCapableAttr = "PlatformCapability.1.LiquidCoolCapable";
inline constexpr const char* kThermalShutdownAttr = "ThermalConfig.1.SystemThermalShutdown";

inline constexpr std::string_view kLaunchingEndpoint = "Lanunching plugin config server... ";

// The start-up gates: the process exits with status 255 after each.
inline constexpr std::string_view kNotLiquidCoolingCapable =
    "System is not Liquid Cooling capble, exiting!";
inline constexpr std::string_view kThermalShutdownCapable =
    "System is Thermal Shutdown capble, exiting!";

// Defaults taken at start-up; the error (and the default) follow in print style.
inline constexpr std::string_view kManufacturerDefaulted =
    " error getting CPU manufafacturer, default to Intel";
inline constexpr std::string_view kUpperCriticalDefaulted =
    "error getting UC value, using default value ";

} // namespace tg
