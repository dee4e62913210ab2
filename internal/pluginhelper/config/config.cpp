#include "pluginhelper/config/config.hpp"

#include "common/env.hpp"
#include "common/log.hpp"
#include "pluginhelper/config/config_handlers.hpp"
#include "pluginhelper/config/config_late_load.hpp"
#include "pluginhelper/config/messages.hpp"
#include "pluginhelper/config/shutdown_log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace tg
{

std::string endpointSocketPath(const std::string& instance)
{
    return fixedPath(kEndpointSocketDir + instance + kEndpointSocketName);
}

namespace
{

// Everything after listening: the storage wait, the loads, then serving
// until stop() or a fatal accept error. Ends early, without serving, once
// stop is given.
Error serveConfigEndpoint(ConfigServer& server, Clock& clock, Signal& stop)
{
    // Connections that arrive now wait in the socket's queue.
    std::optional<LateSettingsLoader> lateLoader;
    if (waitforstorage(clock, stop))
    {
        printLine(kStorageFound);
        loadItemsJsonFile(fixedPath(kItemsJsonPath));
        const SettingsLoad load = settingsLoad();
        if (load == SettingsLoad::loaded || load == SettingsLoad::fileMissing)
        {
            printLine(load == SettingsLoad::loaded ? kSettingsLoaded : kSettingsFileMissing);
        }
        else if (load == SettingsLoad::unreadable)
        {
            // Left as it is and read again every 5 s; changes wait for it.
            lateLoader.emplace(clock);
        }
        // Shutdown records made before the storage was ready are written now.
        shutdownLog().load();
    }
    else if (!stop.given())
    {
        printLine(kStorageNotFound);
        // Should the storage come up later, its settings file is loaded then.
        lateLoader.emplace(clock);
    }
    if (stop.given())
    {
        return {};
    }
    return server.serve();
}

[[noreturn]] void endFatally(Error err)
{
    if (!err)
    {
        err = makeError("configuration endpoint stopped serving");
    }
    stdLog(err.text());
    // Other threads may still be running: end without running destructors.
    std::_Exit(1);
}

} // namespace

Error runConfigEndpoint(ConfigServer& server, const std::string& instance, Clock& clock)
{
    if (Error err = server.listen(endpointSocketPath(instance)))
    {
        return err;
    }
    Signal never;
    return serveConfigEndpoint(server, clock, never);
}

ConfigEndpoint::ConfigEndpoint(const std::string& instance, const std::string& pluginId,
                               Clock& clock) :
    socketPath_(endpointSocketPath(instance)),
    clock_(clock), server_(makeConfigRouter(pluginId)), thread_([this] { run(); })
{
}

ConfigEndpoint::~ConfigEndpoint()
{
    stop();
}

void ConfigEndpoint::run()
{
    if (Error err = server_.listen(socketPath_))
    {
        endFatally(std::move(err));
    }
    listening_ = true;
    Error err = serveConfigEndpoint(server_, clock_, stop_);
    if (!stop_.given())
    {
        endFatally(std::move(err));
    }
    done_.give();
}

void ConfigEndpoint::removeSocketFile()
{
    if (listening_)
    {
        // Our own socket file, removed while the server still holds the
        // instance lock: the next start listens without a leftover.
        ::unlink(socketPath_.c_str());
    }
}

void ConfigEndpoint::stop()
{
    if (!thread_.joinable())
    {
        return;
    }
    stop_.give();
    server_.stop();
    thread_.join();
    removeSocketFile();
}

bool ConfigEndpoint::stop(Duration limit)
{
    if (!thread_.joinable())
    {
        return true;
    }
    stop_.give();
    server_.stop();
    if (!done_.waitFor(limit))
    {
        removeSocketFile();
        return false;
    }
    thread_.join();
    removeSocketFile();
    return true;
}

void ConfigReader(const std::string& instance, const std::string& pluginId, Clock& clock)
{
    ConfigServer server(makeConfigRouter(pluginId));
    endFatally(runConfigEndpoint(server, instance, clock));
}

void ConfigReader(const std::string& instance, const std::string& pluginId)
{
    ConfigReader(instance, pluginId, realClock());
}

} // namespace tg
