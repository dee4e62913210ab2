#pragma once
// Asks the plug-in's own endpoint for its status, as the controller's web
// server would: one GET of the status route over the instance's Unix socket.

#include <string>

namespace tg::bmcsim
{

// The "PluginStatus" text of the endpoint at socketPath; empty when nothing
// answers within a second or the reply holds no status.
std::string probePluginStatus(const std::string& socketPath);

} // namespace tg::bmcsim
