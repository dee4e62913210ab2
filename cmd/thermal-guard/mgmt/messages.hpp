#pragma once
// The management client's fixed texts: the controller's resource paths, the
// request headers and reply members it uses, the errors it returns for
// replies it cannot use, the plugin status it sets when the controller
// refuses a request, and the lines it logs about what it read.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos and doubled spaces included: do not correct them.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tg
{

// The controller's resources.
inline constexpr const char* kCpuManufacturerPath =
    "/redfish/v1/Systems/System.Embedded.1/Processors/CPU.Socket.1?$select=Manufacturer";
inline constexpr const char* kCpuCountPath =
    "/redfish/v1/Systems/System.Embedded.1?$select=ProcessorSummary";
inline constexpr const char* kPowerStatePath =
    "/redfish/v1/Systems/System.Embedded.1?$select=PowerState";
inline constexpr const char* kResetPath =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
// Manager attribute reads: the prefix, then the attribute's name.
inline constexpr const char* kKovraManagerAttributes =
    "/redfish/v1/Managers/Kovra.Embedded.1/Attributes?$select=";
inline constexpr const char* kSystemManagerAttributes =
    "/redfish/v1/Managers/System.Embedded.1/Attributes?$select=";
inline constexpr const char* kTqCommentPath =
    "/redfish/v1/Managers/Kovra.Embedded.1/Oem/Orlo/OrloTQService/Actions/"
    "OrloTQService.InsertCommentInTQLog";
// A CPU's temperature sensor: prefix + CPU number + suffix.
inline constexpr std::string_view kCpuSensorPrefix =
    "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU";
inline constexpr std::string_view kCpuSensorSuffix = "Temp";
inline std::string cpuSensorPath(long long cpu)
{
    return fmt::format("{}{}{}", kCpuSensorPrefix, cpu, kCpuSensorSuffix);
}
// The sensor's upper critical threshold.
inline std::string upperCriticalPath(long long cpu)
{
    return cpuSensorPath(cpu) + "?$select=Thresholds.UpperCritical.Reading";
}

// Request headers; the token follows the bearer prefix.
inline constexpr const char* kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr const char* kAcceptHeader = "Accept";
inline constexpr const char* kContentTypeHeader = "Content-Type";
inline constexpr const char* kJsonMediaType = "application/json";

// Members of the controller's replies and of the action bodies.
inline constexpr std::string_view kAttributesMember = "Attributes";
inline constexpr std::string_view kManufacturerMember = "Manufacturer";
inline constexpr std::string_view kProcessorSummaryMember = "ProcessorSummary";
inline constexpr std::string_view kCountMember = "Count";
inline constexpr std::string_view kThresholdsMember = "Thresholds";
inline constexpr std::string_view kUpperCriticalMember = "UpperCritical";
inline constexpr std::string_view kReadingMember = "Reading";
inline constexpr std::string_view kPowerStateMember = "PowerState";
inline constexpr const char* kPowerStateOn = "On";
inline constexpr const char* kResetTypeMember = "ResetType";
inline constexpr const char* kForceOff = "ForceOff";
inline constexpr const char* kCommentMember = "Comment";
// An attribute that is switched on, and what an attribute reads as when it
// cannot be read.
inline constexpr const char* kAttributeEnabled = "Enabled";
inline constexpr const char* kAttributeUnreadable = "Disabled";
// The manufacturer whose CPUs take the Intel defaults; also the default name.
inline constexpr const char* kIntelManufacturer = "Intel";

// A member of a reply that is missing or of the wrong kind.
inline constexpr const char* kExpectingString = "error parsing body, expecting string";
inline constexpr const char* kExpectingFloat = "error parsing body, expecting float64";
inline constexpr const char* kExpectingObject = "error parsing body, expecting object";

// A 200 reply to a GET whose body is not one JSON object; the reader's error
// is kept as the cause.
inline std::string bodyNotJsonText(std::string_view body, std::string_view cause)
{
    return fmt::format("error parsing body {} to JSON {}", body, cause);
}

// Plugin status and error when the controller answers with another status.
inline std::string getRefusedStatus(std::string_view path, int status)
{
    return fmt::format("HTTP GET request failed for {}: status {}", path, status);
}
inline std::string getRefusedText(std::string_view method, std::string_view path, int status)
{
    return fmt::format("http {} request failed for {} with status {}", method, path, status);
}
inline std::string postRefusedStatus(std::string_view path, int status)
{
    return fmt::format("HTTP POST request failed for {}: status {}", path, status);
}
inline std::string postRefusedText(std::string_view method, std::string_view path, int status)
{
    return fmt::format("http {} request failed for {} with Error code {}", method, path, status);
}
inline std::string methodNotSupportedText(std::string_view method)
{
    return fmt::format("HTTP method {} not supported", method);
}

// Log lines; the values follow in line style.
inline constexpr std::string_view kRequestFailed = "sendHttpReqest failed ";
inline constexpr std::string_view kAttributeLine = "Attrinute value = ";
inline constexpr std::string_view kManufacturerLine = "CPU Manufacturer  ";
inline constexpr std::string_view kCpuCountLine = "CPU Count ";
inline constexpr std::string_view kUpperCriticalLine = "CPU UC Temp  ";
inline constexpr std::string_view kCpuTempLine = "CPU Temp  ";
inline constexpr std::string_view kPowerStateLine = "PowerState = ";
inline constexpr std::string_view kTokenRefreshFailed = "Unable to obtain  token! ";

} // namespace tg
