/*
 * Turns one StatusPageView into a complete HTML document by appending strings in page order.
 * renderStatusPage reads the health document through typed member helpers that treat a value of
 * the wrong type like an absent one, so a section shows a placeholder instead of failing. Both
 * charts take their vertical range from temperatureRange, build a Scale on it and pass that to
 * pathOf for the curves. Text from the view goes through htmlText on its way into the markup,
 * except a state that bannerFor has recognised. The view is only read, and calls share nothing but
 * constants.
 */
#include "pluginhelper/config/status_page.hpp"

#include "common/utf8.hpp"
#include "pluginhelper/config/shutdown_log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tg
{
namespace
{

constexpr const char* kReplacement = "\xEF\xBF\xBD"; // U+FFFD
// Stored texts that are short by nature are cut shorter.
constexpr std::size_t kShortTextBytes = 32;
// Serves both as the time width of the hour chart and as the cut-off for marking power-offs, so a
// mark that passes the cut-off also has its true place on the axis.
constexpr std::int64_t kHourSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kHistorySpan).count();
constexpr std::int64_t kFlightSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kFlightRecorderSpan).count();

// ---- reading the health document ----

const boost::json::value* member(const boost::json::object& o, std::string_view name)
{
    // The result points into o, or is null when the name is absent, so it must not outlive o.
    return o.if_contains(name);
}

// Accepts both integer kinds a JSON value can hold. A double, even a whole one such as 75.0,
// counts as absent, as do texts and null.
std::optional<std::int64_t> intMember(const boost::json::object& o, std::string_view name)
{
    const auto* v = member(o, name);
    if (v == nullptr)
    {
        return std::nullopt;
    }
    if (v->is_int64())
    {
        return v->get_int64();
    }
    if (v->is_uint64())
    {
        // An unsigned value above the signed maximum is held at that maximum; a plain cast could
        // turn it into a negative number on the page.
        const auto u = v->get_uint64();
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(u, std::numeric_limits<std::int64_t>::max()));
    }
    return std::nullopt;
}

std::optional<std::string> textMember(const boost::json::object& o, std::string_view name)
{
    const auto* v = member(o, name);
    if (v == nullptr || !v->is_string())
    {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Returns a reference into o, or to a shared empty object when the member is absent or no object.
// Callers can then look up further members without a check, but o must stay alive while the
// reference is used.
const boost::json::object& objectMember(const boost::json::object& o, std::string_view name)
{
    static const boost::json::object kEmpty;
    const auto* v = member(o, name);
    return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

// ---- the banner ----

struct Banner
{
    // One of the colour classes in kStyle. All three texts go into the page unescaped, so they
    // must be valid HTML as written here.
    const char* cssClass;
    const char* headline;
    const char* meaning;
};

// Matches the state exactly, including case. An empty result makes renderStatusPage show the red
// UNKNOWN banner, so a new state needs an entry here before it gets a banner of its own.
std::optional<Banner> bannerFor(std::string_view state)
{
    if (state == "active")
    {
        return Banner{"ok", "PROTECTED", "monitoring, readings arrive from the event stream"};
    }
    if (state == "degraded")
    {
        return Banner{"warn", "DEGRADED",
                      "monitoring, but a CPU has no reading younger than 65 s, the event "
                      "stream is down and the CPUs are read every 30 s instead, or the host's "
                      "power state cannot be read"};
    }
    if (state == "host-off")
    {
        return Banner{"idle", "HOST OFF", "the controller answered that the host is powered off"};
    }
    if (state == "starting")
    {
        return Banner{"idle", "STARTING", "the service has not read its settings yet"};
    }
    if (state == "held-shutdown-opt")
    {
        return Banner{"bad", "NOT PROTECTED", "monitoring is switched off by ShutdownOpt \"No\""};
    }
    if (state == "held-liquid-cooling")
    {
        return Banner{"bad", "NOT PROTECTED", "liquid cooling is not enabled on the controller"};
    }
    return std::nullopt;
}

// ---- chart geometry ----

// Maps ages (seconds before now) and temperatures into a box; whatever the
// values, every coordinate lands inside the box.
struct Scale
{
    double left;
    double right;
    double top;
    double bottom;
    // A divisor in x(), so it must be above zero. In the same way hi must be greater than lo for
    // y(), which temperatureRange ensures with its margins.
    double spanSeconds;
    double lo;
    double hi;

    [[nodiscard]] long x(double ageSeconds) const
    {
        const double a = std::clamp(ageSeconds, 0.0, spanSeconds);
        // Time runs to the right: age 0 lies on the right edge and spanSeconds on the left. With
        // edges 60 and 880 and a span of 3600, age 900 gives 880 - 0.25 * 820 = 675.
        return std::lround(right - a / spanSeconds * (right - left));
    }
    [[nodiscard]] long y(double t) const
    {
        const double v = std::clamp(t, lo, hi);
        // SVG's y grows downwards, so the value is subtracted from bottom to put hotter readings
        // higher. With 60 to 100 degrees on a box from 20 to 250, 90 gives 250 - 0.75 * 230 =
        // 77.5, rounded to 78.
        return std::lround(bottom - (v - lo) / (hi - lo) * (bottom - top));
    }
};

// A temperature range that shows every point and the limit, in whole tens.
std::pair<double, double> temperatureRange(const std::vector<CpuHistory>& history,
                                           std::optional<std::int64_t> limit)
{
    double lo = std::numeric_limits<double>::max();
    // lowest() is the most negative double. min() would be the smallest positive one, and a
    // history of negative readings would then get a wrong upper end.
    double hi = std::numeric_limits<double>::lowest();
    for (const auto& h : history)
    {
        for (const auto& p : h.points)
        {
            lo = std::min(lo, static_cast<double>(p.reading));
            hi = std::max(hi, static_cast<double>(p.reading));
        }
    }
    if (limit)
    {
        lo = std::min(lo, static_cast<double>(*limit));
        hi = std::max(hi, static_cast<double>(*limit));
    }
    // Still crossed when there was neither a point nor a limit. The fixed range keeps the chart's
    // frame and axis drawable without data.
    if (lo > hi)
    {
        return {20.0, 100.0};
    }
    // The margin of 5 on both sides keeps the ends apart even for a single value: 75 alone gives
    // 70 to 80. Values from 72 to 95 give 60 to 100.
    lo = std::floor((lo - 5.0) / 10.0) * 10.0;
    hi = std::ceil((hi + 5.0) / 10.0) * 10.0;
    return {lo, hi};
}

// "M x yh0 L x y ...": a new stroke after a gap of more than two steps.
// At most maxPoints, the newest.
std::string pathOf(const std::vector<HistoryPoint>& points, const Scale& s, std::size_t maxPoints)
{
    constexpr std::int32_t kGapSeconds = 3 * 10;
    std::string d;
    std::int32_t previousAge = 0;
    bool first = true;
    // Points must run from oldest to newest, so dropping from the front keeps the newest ones.
    const std::size_t skip = points.size() > maxPoints ? points.size() - maxPoints : 0;
    for (auto it = points.begin() + static_cast<std::ptrdiff_t>(skip); it != points.end(); ++it)
    {
        const HistoryPoint& p = *it;
        // Ages shrink along the list, so the difference is the time between neighbours. From age
        // 80 to 50 is exactly 30 and stays joined; from 80 to 40 starts a new stroke. With the
        // order reversed the difference would be negative and no gap would show.
        const bool stroke = first || previousAge - p.ageSeconds > kGapSeconds;
        d += stroke ? 'M' : 'L';
        d += std::to_string(s.x(p.ageSeconds)) + ' ' + std::to_string(s.y(p.reading));
        // A stroke's first point is a dot of its own (round caps), so a
        // lone reading shows too.
        d += stroke ? "h0 " : " ";
        previousAge = p.ageSeconds;
        first = false;
    }
    return d;
}

// CPU 1 has its own colour; any other number shares the second one.
const char* cpuClass(int cpu)
{
    return cpu == 1 ? "c1" : "c2";
}

std::string num(long v)
{
    return std::to_string(v);
}

std::string line(const char* cssClass, long x1, long y1, long x2, long y2)
{
    return "<line class=\"" + std::string(cssClass) + "\" x1=\"" + num(x1) + "\" y1=\"" + num(y1) +
           "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) + "\"/>";
}

// Puts the text in as it is. Callers pass fixed words, formatted numbers or text that htmlText has
// already escaped.
std::string svgText(const char* cssClass, long x, long y, const std::string& escaped)
{
    return "<text class=\"" + std::string(cssClass) + "\" x=\"" + num(x) + "\" y=\"" + num(y) +
           "\">" + escaped + "</text>";
}

std::string degrees(std::int64_t t)
{
    // The literal is split because a hex escape takes in all hex digits that follow it, and C is
    // one. Joined together, the escape would no longer mean the intended byte.
    return std::to_string(t) + " \xC2\xB0"
                               "C";
}

// The last hour: both CPUs, the limit as a line, each forced power-off of
// the hour marked.
std::string hourChart(const StatusPageView& view, std::optional<std::int64_t> limit)
{
    const auto [lo, hi] = temperatureRange(view.history, limit);
    // The box must match the frame rectangle below: 60 + 820 = 880 and 20 + 230 = 250. SVG paints
    // in document order, so the grid lies under the limit line, the curves above both, and the
    // power-off marks on top.
    const Scale s{60, 880, 20, 250, static_cast<double>(kHourSeconds), lo, hi};
    std::string out = "<svg id=\"chart\" viewBox=\"0 0 900 290\" width=\"900\" height=\"290\" "
                      "role=\"img\" aria-label=\"CPU temperatures of the last hour\">";
    out += "<rect class=\"frame\" x=\"60\" y=\"20\" width=\"820\" height=\"230\"/>";
    // Five lines at quarter steps of the range. The line sits at the exact value and the label is
    // rounded: from 60 to 90 the second line is at 67.5 and reads 68.
    for (int i = 0; i <= 4; ++i)
    {
        const double t = lo + (hi - lo) * i / 4.0;
        const long y = s.y(t);
        out += line("grid", 60, y, 880, y);
        out += svgText("axis", 54, y + 4, std::to_string(std::lround(t)));
    }
    // The labels assume a span of 60 minutes, while the scale takes its span from kHistorySpan; a
    // change to one calls for a change to the other.
    for (int minutes = 60; minutes >= 0; minutes -= 15)
    {
        const long x = s.x(minutes * 60.0);
        out += svgText("axis mid", x, 268,
                       minutes == 0 ? std::string("now")
                                    : "\xE2\x88\x92" + std::to_string(minutes) + " min");
    }
    if (limit)
    {
        const long y = s.y(static_cast<double>(*limit));
        out += line("limit", 60, y, 880, y);
        out += svgText("limit-label", 64, y - 5, "limit " + degrees(*limit));
    }
    for (const auto& h : view.history)
    {
        if (!h.points.empty())
        {
            out += "<path class=\"" + std::string(cpuClass(h.cpu)) + "\" d=\"" +
                   pathOf(h.points, s, kHistoryPoints) + "\"/>";
        }
    }
    std::size_t marks = 0;
    for (const auto& r : view.shutdowns)
    {
        // Counts marks drawn, not records looked at, so skipped records use up none of the
        // allowance.
        if (marks == kMaxShutdownRecords)
        {
            break;
        }
        const auto at = parseUtcTimestamp(r.time);
        // Drops records with an unreadable time, a time ahead of now or one older than the span.
        // They must be skipped rather than left to the scale, which would pin them to an edge of
        // the chart as if they had happened there.
        if (!at || *at > view.nowUnixSeconds || view.nowUnixSeconds - *at > kHourSeconds)
        {
            continue;
        }
        ++marks;
        const long x = s.x(static_cast<double>(view.nowUnixSeconds - *at));
        out += "<g class=\"poweroff\"><title>forced power-off " +
               htmlText(r.time, kShortTextBytes) + "</title>" + line("poweroff", x, 20, x, 250) +
               svgText("poweroff-label", x - 4, 34, "forced power-off") + "</g>";
    }
    // The legend.
    out += line("c1", 80, 282, 100, 282) + svgText("axis start", 104, 286, "CPU1");
    out += line("c2", 160, 282, 180, 282) + svgText("axis start", 184, 286, "CPU2");
    out +=
        line("limit", 240, 282, 260, 282) + svgText("axis start", 264, 286, "shutdown temperature");
    out +=
        line("poweroff", 430, 282, 450, 282) + svgText("axis start", 454, 286, "forced power-off");
    out += "</svg>";
    return out;
}

// A record's flight recorder: its CPUs over the span before the decision,
// and the limit then in effect.
std::string flightChart(const ShutdownRecord& r)
{
    // Absent readings give a plain text for the table cell. Present but empty readings still give
    // a chart, holding just the limit line.
    if (!r.readings)
    {
        return "not recorded";
    }
    const auto [lo, hi] = temperatureRange(*r.readings, r.shutdownTemperature);
    // The box leaves 2 units free at the sides and 4 above and below, so round line ends at an
    // edge are not cut off by the 240 by 60 view.
    const Scale s{2, 238, 4, 56, static_cast<double>(kFlightSeconds), lo, hi};
    std::string out = "<svg class=\"flight\" viewBox=\"0 0 240 60\" width=\"240\" height=\"60\">";
    const long y = s.y(r.shutdownTemperature);
    out += line("limit", 2, y, 238, y);
    for (const auto& h : *r.readings)
    {
        if (!h.points.empty())
        {
            out += "<path class=\"" + std::string(cpuClass(h.cpu)) + "\" d=\"" +
                   pathOf(h.points, s, kFlightRecorderPoints) + "\"/>";
        }
    }
    return out + "</svg>";
}

// Class names here are tied to those written by bannerFor, cpuClass and the chart code, so rename
// them together. Without fill:none on path, SVG would fill the area under the curves with black.
constexpr const char* kStyle =
    "body{font-family:'DejaVu Sans',sans-serif;margin:16px;color:#222;background:#fff}"
    "h1{font-size:20px;margin:0 0 8px}h2{font-size:16px;margin:16px 0 6px}"
    ".banner{padding:10px 14px;font-size:18px;color:#fff;border-radius:4px}"
    ".banner b{margin-right:8px}.ok{background:#1e7b34}.warn{background:#a86400}"
    ".idle{background:#555}.bad{background:#b00020}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left;"
    "vertical-align:middle}th{background:#f2f2f2}code{background:#f6f6f6;padding:1px 4px}"
    "svg text{font-size:11px;fill:#444}.axis{text-anchor:end}.mid{text-anchor:middle}"
    ".start{text-anchor:start}.frame{fill:#fcfcfc;stroke:#bbb}.grid{stroke:#e4e4e4}"
    "path{fill:none;stroke-width:2;stroke-linecap:round}.c1{stroke:#1f5fbf;stroke-width:2}.c2{"
    "stroke:#e07000;"
    "stroke-width:2}.limit{stroke:#c8102e;stroke-dasharray:6 4;stroke-width:1.5}"
    ".limit-label{fill:#c8102e}line.poweroff{stroke:#6a1b9a;stroke-width:2}"
    ".poweroff-label{fill:#6a1b9a;text-anchor:end}";

std::string cpuRows(const boost::json::object& cpus)
{
    std::string out;
    int rows = 0;
    for (const auto& [name, value] : cpus)
    {
        // Bounds the table however many entries the document holds: the test sees the count before
        // the increment, so exactly kMaxCpus rows can be written.
        if (rows++ == ReadingHistory::kMaxCpus)
        {
            break;
        }
        // Stands in for an entry that is no object, which then shows its name and placeholders. It
        // is a named variable so that the reference below stays valid for the rest of the pass.
        const boost::json::object empty;
        const boost::json::object& cpu = value.is_object() ? value.get_object() : empty;
        const auto reading = intMember(cpu, "Reading");
        const auto age = intMember(cpu, "AgeSeconds");
        const auto source = textMember(cpu, "Source");
        const std::string id = htmlText(name, kShortTextBytes);
        out += "<tr><td>" + id + "</td><td class=\"reading\">" +
               (reading ? degrees(*reading) : std::string("no reading yet")) + "</td><td>" +
               (age ? std::to_string(*age) + " s ago" : std::string("\xE2\x80\x94")) + "</td><td>" +
               (source ? htmlText(*source, kShortTextBytes) : std::string("\xE2\x80\x94")) +
               "</td></tr>";
    }
    return out;
}

std::string shutdownRows(const StatusPageView& view)
{
    std::string out;
    // Takes the front of the list, which is the newest part only because the view orders its
    // records newest first.
    const std::size_t n = std::min(view.shutdowns.size(), kPageShutdowns);
    for (std::size_t i = 0; i < n; ++i)
    {
        const ShutdownRecord& r = view.shutdowns[i];
        out += "<tr><td>" + htmlText(r.time, kShortTextBytes) + "</td><td>" +
               htmlText(r.cpu, kShortTextBytes) + "</td><td>" + degrees(r.firstReading) +
               " \xE2\x86\x92 " + degrees(r.confirmingReading) + "</td><td>" +
               degrees(r.shutdownTemperature) + ", " + std::to_string(r.hysteresis) +
               " s</td><td>" + htmlText(r.comment) + "</td><td>" + htmlText(r.reset) + "</td><td>" +
               flightChart(r) + "</td></tr>";
    }
    return out;
}

} // namespace

// Works in one pass over the input, so the & of an entity just written is not escaped again.
// Lengths are counted in input bytes; the output can be longer, as one quote becomes the six bytes
// of &quot;.
std::string htmlText(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size())
    {
        const Utf8Char c = decodeUtf8(text, at);
        // A length of 0 marks bytes that do not decode. Stepping over one byte then keeps the loop
        // moving and lets decoding pick up again at the next byte.
        const std::size_t length = c.length == 0 ? 1 : c.length;
        // Tested before anything is written, so a character is taken whole or not at all. With a
        // maximum of 32 and 31 bytes taken, a two-byte character ends the text; a text of exactly
        // 32 bytes passes without the ellipsis.
        if (at + length > maxBytes)
        {
            out += "\xE2\x80\xA6"; // …
            break;
        }
        if (c.length == 0)
        {
            out += kReplacement;
        }
        else if (c.codePoint == '\t' || c.codePoint == '\n' || c.codePoint == '\r')
        {
            out += ' ';
        }
        else if (c.codePoint < 0x20 || c.codePoint == 0x7F)
        {
            out += kReplacement;
        }
        else if (c.codePoint == '&')
        {
            out += "&amp;";
        }
        else if (c.codePoint == '<')
        {
            out += "&lt;";
        }
        else if (c.codePoint == '>')
        {
            out += "&gt;";
        }
        else if (c.codePoint == '"')
        {
            out += "&quot;";
        }
        else if (c.codePoint == '\'')
        {
            out += "&#39;";
        }
        else
        {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::optional<std::int64_t> parseUtcTimestamp(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    {
        return std::nullopt;
    }
    auto field = [&text](std::size_t at, std::size_t width) -> std::optional<int>
    {
        int v = 0;
        // Checks digit by digit, so signs and spaces are refused. With at most four digits the
        // value cannot overflow.
        for (std::size_t i = at; i < at + width; ++i)
        {
            if (text[i] < '0' || text[i] > '9')
            {
                return std::nullopt;
            }
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const auto year = field(0, 4);
    const auto month = field(5, 2);
    const auto day = field(8, 2);
    const auto hour = field(11, 2);
    const auto minute = field(14, 2);
    const auto second = field(17, 2);
    // Second 60 is let through for leap seconds; 23:59:60 gives the same number as 00:00:00 of the
    // next day.
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
        *second > 60)
    {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Refuses dates that do not exist, such as month 13 or 30 February. This must come before the
    // conversion to sys_days, whose result is unspecified for an invalid date.
    if (!date.ok())
    {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // For 1970-01-02T00:01:05Z the day count is 1, giving 86400 + 0 + 60 + 5 = 86465. The day
    // count is widened first because the product for later dates does not fit 32 bits.
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string renderStatusPage(const StatusPageView& view)
{
    const boost::json::object& h = view.health;
    const std::string state = textMember(h, "Protection").value_or("unknown");
    const auto limit = intMember(h, "ShutdownTemperature");
    const auto dwell = intMember(h, "Hysteresis");

    std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<title>thermal-guard</title><style>";
    out += kStyle;
    out += "</style></head><body><h1>thermal-guard: CPU temperature protection</h1>";

    // A match means state equals one of the fixed names in bannerFor, so it is written unescaped.
    // The other branch holds arbitrary text and has to go through htmlText.
    if (const auto banner = bannerFor(state))
    {
        out += "<div id=\"state\" class=\"banner " + std::string(banner->cssClass) + "\"><b>" +
               banner->headline + "</b>Protection: " + state + " \xE2\x80\x94 " + banner->meaning +
               "</div>";
    }
    else
    {
        out += "<div id=\"state\" class=\"banner bad\"><b>UNKNOWN</b>Protection: " +
               htmlText(state, kShortTextBytes) + "</div>";
    }

    out += "<h2>CPUs</h2><table id=\"cpus\"><tr><th>CPU</th><th>Last reading</th><th>Age</th>"
           "<th>Source</th></tr>";
    out += cpuRows(objectMember(h, "CPUs"));
    // The same limit feeds this line and the chart. Until the document carries it, the text says
    // so and the chart leaves out the limit line.
    out += "</table><p id=\"settings\">Shutdown temperature <b>" +
           (limit ? degrees(*limit) : std::string("not known yet")) + "</b>, dwell <b>" +
           (dwell ? std::to_string(*dwell) + " s" : std::string("not known yet")) + "</b></p>";

    out += "<h2>Last hour (highest reading of every 10 s)</h2>";
    out += hourChart(view, limit);

    const boost::json::object& stream = objectMember(h, "EventStream");
    const auto lastEvent = intMember(stream, "LastEventAgeSeconds");
    const auto reconnects = intMember(stream, "Reconnects");
    const auto lastError = textMember(stream, "LastError");
    // Absent members get neutral words here: no event age reads as never, and no reconnect count
    // as 0.
    out += "<h2>Event stream</h2><p id=\"stream\">State <b>" +
           htmlText(textMember(stream, "State").value_or("unknown"), kShortTextBytes) +
           "</b>, last event " +
           (lastEvent ? std::to_string(*lastEvent) + " s ago" : std::string("never")) +
           ", reconnects " + (reconnects ? std::to_string(*reconnects) : std::string("0")) +
           "</p><p>Last error: " +
           (lastError ? "<code id=\"stream-error\">" + htmlText(*lastError) + "</code>"
                      : std::string("none")) +
           "</p>";

    // The total and the list are separate: with a count of 12 and 7 records in the view, the text
    // says 12 in all and the newest 5.
    out += "<h2>Forced power-offs</h2><p id=\"shutdown-count\">" +
           std::to_string(view.shutdownCount) + " in all";
    if (!view.shutdowns.empty())
    {
        // The 10 minutes are fixed text, while the small charts take their width from
        // kFlightRecorderSpan, so the two must be changed together.
        out += "; the newest " + std::to_string(std::min(view.shutdowns.size(), kPageShutdowns)) +
               " (flight recorder: the last 10 minutes before the decision)";
    }
    out += "</p>";
    if (!view.shutdowns.empty())
    {
        out += "<table id=\"shutdowns\"><tr><th>Time (UTC)</th><th>CPU</th><th>Readings</th>"
               "<th>Limit, dwell</th><th>Comment</th><th>Reset</th><th>Before the decision</th>"
               "</tr>" +
               shutdownRows(view) + "</table>";
    }
    out += "</body></html>\n";
    return out;
}

} // namespace tg
