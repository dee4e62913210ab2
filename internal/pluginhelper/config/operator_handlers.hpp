#pragma once
// The operator's read-only paths of the endpoint, beside "config" and
// "status" under the same prefix:
//
//   GET .../health     getHealth     what the protection is doing right now
//                                    and the shutdown count and newest record
//   GET .../shutdowns  getShutdowns  the stored shutdown records, newest first
//
// Both answer 200 with the service's JSON output form and one line feed.
// They read the health record and the shutdown log, each under its own lock,
// and never wait on the monitoring loop.

#include "pluginhelper/config/router.hpp"

namespace tg
{

void getHealth(Reply& w, const Request& r);
void getShutdowns(Reply& w, const Request& r);

} // namespace tg
