/*
 * Builds both JSON replies afresh from current state on each call, ignoring the request's
 * contents.
 */
#include "pluginhelper/config/operator_handlers.hpp"

#include "common/json_out.hpp"
#include "pluginhelper/config/config_handlers.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "status/protection_health.hpp"

#include <boost/json/array.hpp>

namespace tg
{

void getHealth(Reply& w, const Request& /*r*/)
{
    boost::json::object doc = protectionHealth().document();
    // Fetched after the health part, not together with it: a power-off recorded in between is
    // counted here while the rest of the document still predates it.
    doc["Shutdowns"] = shutdownLog().summary();
    doc["Settings"] = settingsLoadText();
    w.setHeader("Content-Type", kJsonContentType);
    w.status = 200;
    w.body = encodeJson(doc) + "\n";
}

void getShutdowns(Reply& w, const Request& /*r*/)
{
    boost::json::array list;
    for (const auto& record : shutdownLog().records())
    {
        list.push_back(toJson(record));
    }
    w.setHeader("Content-Type", kJsonContentType);
    w.status = 200;
    w.body = encodeJson(list) + "\n";
}

} // namespace tg
