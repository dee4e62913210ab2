#pragma once
// The status page an operator opens through the controller's web interface:
// one HTML document rendered here, with the chart of the last hour as inline
// SVG. It holds no script and names no outside resource (the controller has
// no internet, and the reply's Content-Security-Policy forbids both).
//
// Every text that came from the controller, a client or the storage (error
// texts, reply texts, CPU names and times of stored records, a state the
// page does not know) is cut to a fixed length and escaped, so it shows as
// text whatever it holds. The page stays under kMaxStatusPageBytes by
// construction: the fixed parts are small, each outside text is cut to
// kMaxShownTextBytes before escaping (at most 6 bytes a byte afterwards),
// the chart draws at most kHistoryPoints points per CPU, the table lists at
// most kPageShutdowns records with their flight recorders, and at most
// kMaxShutdownRecords power-offs are marked.

#include "status/reading_history.hpp"
#include "status/shutdown_record.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tg
{

inline constexpr std::size_t kMaxStatusPageBytes = 64 * 1024;
inline constexpr std::size_t kPageShutdowns = 5;
inline constexpr std::size_t kMaxShownTextBytes = 160;

// The page's reply headers.
inline constexpr const char* kHtmlContentType = "text/html; charset=utf-8";
inline constexpr const char* kStatusPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

struct StatusPageView
{
    boost::json::object health;            // the health document, "Shutdowns" aside
    std::vector<CpuHistory> history;       // the last hour, ages counted back from now
    std::uint64_t shutdownCount = 0;       // every forced power-off ever initiated
    std::vector<ShutdownRecord> shutdowns; // newest first
    std::int64_t nowUnixSeconds = 0;       // to place the stored power-offs on the chart
};

std::string renderStatusPage(const StatusPageView& view);

// text as HTML character data: & < > " ' escaped, tab, CR and LF as a
// space, other control characters and bytes that are no valid UTF-8 as
// U+FFFD. At most maxBytes of text are taken (whole characters), then "…".
std::string htmlText(std::string_view text, std::size_t maxBytes = kMaxShownTextBytes);

// "2026-12-15T03:13:22Z" as seconds since 1970-01-01 UTC; nothing when the
// text is not in that form.
std::optional<std::int64_t> parseUtcTimestamp(std::string_view text);

} // namespace tg
