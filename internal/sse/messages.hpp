#pragma once
// The event stream's fixed texts: the reconnection header, its two fixed-text
// errors, the lines the event source writes while it (re)connects, and the
// text of a refused stream request.
//
// These texts are fixed. Peers, operators' tooling and tests match them byte
// for byte, trailing spaces included: do not correct them.

#include <string>
#include <string_view>

namespace tg
{

// The request header that carries the last event id on a reconnection.
inline constexpr const char* kLastEventIdHeader = "Last-Event-ID";

inline constexpr const char* kReaderClosedText = "ReadCloser already closed";
inline constexpr const char* kSourceClosedText = "source closed";
// The start of the reader's errors for a stream past its limits; what was
// too long follows.
inline constexpr const char* kStreamCutText = "event stream cut: ";
// The source's line when it gives up such a stream; the error follows.
inline constexpr std::string_view kReconnectingAfterCut = "Reconnecting after ";

// Source lines; the error or the status follows in line style.
inline constexpr std::string_view kRetryingConnection = "Retrying Connection: ";
inline constexpr std::string_view kGotStatus = "Got Status: ";

// The text of a stream request answered with a status other than 200.
inline std::string badResponseText(std::string_view status)
{
    return "bad response from event source: " + std::string(status);
}

} // namespace tg
