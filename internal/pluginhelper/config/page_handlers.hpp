#pragma once
// The operator's views of the last hour, beside "health" under the same
// prefix:
//
//   GET <prefix>           getStatusPage  the status page (HTML, see
//                                         status_page.hpp)
//   GET <prefix>/history   getHistory     each watched CPU's readings of the
//                                         last hour, one point per 10 s step
//
// getHistory answers 200 with the service's JSON output form and one line
// feed, oldest point first:
//   {"CPUs":{"CPU1":[{"AgeSeconds":3590,"Reading":45},...],"CPU2":[...]},
//    "SpanSeconds":3600,"StepSeconds":10}
// "AgeSeconds" is how long ago the point's step began; "Reading" the highest
// integer part answered in it.
//
// getStatusPage answers 200 with the page, its Content-Security-Policy
// (nothing but the inline style), nosniff and no-store. Both read the health
// record, the reading history and the shutdown log, each under its own lock,
// and never wait on the monitoring loop.

#include "pluginhelper/config/router.hpp"

namespace tg
{

void getHistory(Reply& w, const Request& r);
void getStatusPage(Reply& w, const Request& r);

} // namespace tg
