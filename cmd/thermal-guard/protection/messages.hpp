#pragma once
// The protection's fixed texts: the keys of the user's settings, the members
// of a sensor event, the plugin status it sets, the lifecycle-log comments it
// writes and the lines it logs while it follows the sensors.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos and doubled spaces included: do not correct them.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tg
{

// The controller's liquid-cooling setting, read under the System manager's
// attribute prefix (mgmt/messages.hpp).
inline constexpr const char* kLiquidCoolSettingAttr = "ThermalConfig.1.LiquidCoolSetting";

// The filtered event-stream path: the start, one term per watched CPU
// (term start, sensor path as in mgmt/messages.hpp, term end) with the
// or-separator between terms, then the end.
inline constexpr const char* kSubscriptionStart =
    "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')%20and%20(";
inline constexpr const char* kSubscriptionTermStart = "(OriginResource%20eq%20'";
inline constexpr const char* kSubscriptionTermEnd = "')";
inline constexpr const char* kSubscriptionOr = "%20or%20";
inline constexpr const char* kSubscriptionEnd = ")";

// The user's settings: the section and its keys.
inline constexpr const char* kSettingsSection = "ThermalPlugin";
inline constexpr const char* kIntelOffsetKey = "ShutdownTempOffset-Intel";
inline constexpr const char* kOtherOffsetKey = "ShutdownTempOffset-AMD";
inline constexpr const char* kHysteresisKey = "Hysteresis";
inline constexpr const char* kShutdownOptionKey = "ShutdownOpt";
inline constexpr const char* kShutdownOptionOff = "No";

// Members of a sensor event's data.
inline constexpr std::string_view kEventsMember = "Events";
inline constexpr std::string_view kOriginMember = "OriginOfCondition";
inline constexpr std::string_view kOdataIdMember = "@odata.id";

// A first connection refused with this status is retried with a fresh token.
inline constexpr const char* kUnauthorizedStatus = "401 Unauthorized";

// The event stream is asked for any media type.
inline constexpr const char* kAnyMediaType = "*/*";

// Lifecycle-log comments.
inline constexpr const char* kMonitoringComment =
    "Kovra SDK plugin monitoring CPU Temperature for DLC cooling limit.";
inline constexpr const char* kShutdownComment =
    "CPU temperature above DLC cooling limit. System shutdown initiated.";

// Plugin status while the protection is held.
inline constexpr const char* kHoldSwitchedOff =
    "CPU temperature monitoring not started,  ShutdownOpt set to No!";
inline constexpr const char* kHoldNoLiquidCooling =
    "CPU temperature monitoring not started,  Liquid Coooling not configured!";

// A setting that is no decimal integer; the parse error follows in line style.
inline constexpr std::string_view kInvalidIntelOffset =
    "Invalid ShutdownTempOffset-Intel  value, using default value";
inline constexpr std::string_view kInvalidOtherOffset =
    "Invalid ShutdownTempOffset-AMD  value, using default value ";
inline constexpr std::string_view kInvalidHysteresis =
    "Invalid Hysteresis  value, using default value ";

// The log line when the settings in force change (it carries its own line end).
inline std::string monitoringStartedLine(std::int32_t shutdownTemperature, std::int32_t hysteresis)
{
    return fmt::format("CPU temperature monitoring started: UC {}, dwellTime {} secs\n",
                       shutdownTemperature, hysteresis);
}

// The plugin status when the settings in force change.
inline std::string monitoringStartedStatus(std::int32_t shutdownTemperature,
                                           std::int32_t hysteresis)
{
    return fmt::format(
        "CPU temperature monitoring started: ShutdownTemperature {}, Hysteresis {} secs",
        shutdownTemperature, hysteresis);
}

// The plugin status after each reading of a CPU sensor.
inline std::string monitoringInProgressStatus(std::int32_t temperature)
{
    return fmt::format("CPU temperature monitoring in progess, current CPU temperature {} ",
                       temperature);
}

// Log line and plugin status when a reading is confirmed over the limit.
inline std::string shutdownInitiatedText(std::int32_t temperature, std::int32_t shutdownTemperature)
{
    return fmt::format(
        "CPU temperature {} over the ShutdownTemperature threshold {}, shutdown initiated...",
        temperature, shutdownTemperature);
}

// Log lines of the monitoring loop; the sensor path follows in line style.
inline constexpr std::string_view kEventNotProcessed = " Event not processed ";
inline constexpr std::string_view kSensorEventLine = "SSE event, oc ";

// The subscription path, logged once it is built.
inline constexpr std::string_view kSubscriptionLine = "RTQE/SSE CPU URI ";

// Why a sensor event's data names no sensor (logged).
inline constexpr std::string_view kEventDataNotParsed = "Failed to parse message ";
inline constexpr const char* kEventDataExpectingArray =
    "error parsing body, expecting []interface{}";
inline constexpr const char* kEventDataExpectingObject = "error parsing body, expecting objec";
inline constexpr const char* kEventDataExpectingString = "error parsing body, expecting string";

// The sensor event listener's log lines (the error follows in line style)
// and its plugin status (the error follows in print style).
inline constexpr std::string_view kListenerReconnectFailed = "SSE re-connect err ";
inline constexpr std::string_view kListenerNextFailed = "SSE next err ";
inline constexpr std::string_view kListenerConnectFailed = "SSE connect err ";
inline constexpr std::string_view kListenerFailedStatus = "SSE request failed, error ";

} // namespace tg
