/*
 * Holds the process's single PluginStatus, built on first use.
 */
#include "status/plugin_status.hpp"

namespace tg
{

PluginStatus& pluginStatus()
{
    static PluginStatus status;
    return status;
}

} // namespace tg
