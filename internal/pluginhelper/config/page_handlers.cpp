/*
 * Turns the reading history, the health record and the shutdown log into two replies: a JSON
 * series and an HTML page. The page handler only gathers a StatusPageView and leaves the markup to
 * renderStatusPage; its sources are copied one after another, so they can be moments apart.
 */
#include "pluginhelper/config/page_handlers.hpp"

#include "common/json_out.hpp"
#include "pluginhelper/config/messages.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "pluginhelper/config/status_page.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>

namespace tg
{

void getHistory(Reply& w, const Request& /*r*/)
{
    boost::json::object cpus;
    for (const auto& h : readingHistory().recent(kHistorySpan))
    {
        boost::json::array points;
        for (const auto& p : h.points)
        {
            points.push_back(
                boost::json::object{{"AgeSeconds", p.ageSeconds}, {"Reading", p.reading}});
        }
        // A CPU that recent() lists without points still gets its key, with an empty array.
        cpus["CPU" + std::to_string(h.cpu)] = std::move(points);
    }
    boost::json::object doc;
    doc["CPUs"] = std::move(cpus);
    doc["SpanSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(kHistorySpan).count();
    doc["StepSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(kHistoryStep).count();
    w.setHeader("Content-Type", kJsonContentType);
    w.status = 200;
    w.body = encodeJson(doc) + "\n";
}

void getStatusPage(Reply& w, const Request& /*r*/)
{
    StatusPageView view;
    view.health = protectionHealth().document();
    view.history = readingHistory().recent(kHistorySpan);
    // The count and the records come from separate calls, so a record added in between can show in
    // the table without being counted yet.
    const boost::json::value summary = shutdownLog().summary();
    const auto* o = summary.if_object();
    if (const auto* count = o != nullptr ? o->if_contains("Count") : nullptr)
    {
        boost::system::error_code ec;
        // The error_code form reports a number that does not fit instead of throwing; the page
        // then shows 0.
        const auto n = count->to_number<std::uint64_t>(ec);
        view.shutdownCount = ec ? 0 : n;
    }
    view.shutdowns = shutdownLog().records();
    // Taken after the records were copied, because the hour chart leaves out records later than
    // this time.
    view.nowUnixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    w.setHeader("Content-Type", kHtmlContentType);
    w.setHeader("Content-Security-Policy", kStatusPagePolicy);
    w.setHeader(kNoSniffHeader, kNoSniff);
    w.setHeader("Cache-Control", "no-store");
    w.setHeader("Referrer-Policy", "no-referrer");
    w.status = 200;
    w.body = renderStatusPage(view);
}

} // namespace tg
