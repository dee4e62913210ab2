#pragma once
// The main task once start-up is over: builds the subscription path, creates
// the event queue and the reading watchdog on it, starts the supervised
// sensor event listener and runs the monitoring loop for ever, handing each
// forced power-off to the recorder.

#include "common/clock.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/token_provider.hpp"
#include "protection/controller.hpp"
#include "protection/monitor.hpp"
#include "protection/settings.hpp"

namespace tg
{

[[noreturn]] void runProtection(HttpClient& client, const TokenProvider& token,
                                Controller& controller, ProtectionSettings& settings,
                                long long cpuCount, Clock& clock, ShutdownRecorder recorder);

} // namespace tg
