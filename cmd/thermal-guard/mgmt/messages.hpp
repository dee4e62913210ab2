#pragma once
// The management client's fixed texts: the errors it returns for replies it
// cannot use, the plugin status it sets when the controller refuses a
// request, and the lines it logs about what it read.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, typos and doubled spaces included: do not correct them.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tg
{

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
