#pragma once
// The bus call that hands out the bearer token, as the bus session makes it
// for the service: the world answers it (the plug-in manager slow or
// failing, the bus daemon away or restarting during the call, registration
// again first), each call taking its time on the scheduler within the 10 s
// that a token refresh may take, registering again included. The session's
// own code (sd-bus, its watcher thread) stays out of the simulation: its
// waits are real-time waits; the bus tests run it against a real
// dbus-daemon.

#include "scheduler.hpp"
#include "world.hpp"

#include <string>

namespace tg::sim
{

Result<std::string> simTokenCall(World& world, Scheduler& scheduler);

} // namespace tg::sim
