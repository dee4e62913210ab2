#pragma once
// The main task once start-up is over: builds the subscription path, creates
// the event queue and the reading watchdog on it, starts the supervised
// sensor event listener and runs the monitoring loop, handing each forced
// power-off to the recorder.
//
// It returns once stop is given: the monitoring loop leaves at its next
// check (each of its waits ends on the stop), the watchdog and the queue are
// stopped, the listener's blocked read and its waits end, and every thread
// it started has been joined. An exchange with the controller that is under
// way ends through the client's own shutdown, which the caller gives.

#include "common/clock.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/token_provider.hpp"
#include "protection/controller.hpp"
#include "protection/monitor.hpp"
#include "protection/settings.hpp"

namespace tg
{

void runProtection(HttpClient& client, const TokenProvider& token, Controller& controller,
                   ProtectionSettings& settings, long long cpuCount, Clock& clock,
                   ShutdownRecorder recorder, Signal& stop);

// The same, never stopped.
[[noreturn]] void runProtection(HttpClient& client, const TokenProvider& token,
                                Controller& controller, ProtectionSettings& settings,
                                long long cpuCount, Clock& clock, ShutdownRecorder recorder);

} // namespace tg
