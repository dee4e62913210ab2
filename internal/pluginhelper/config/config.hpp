#pragma once
// The plug-in's configuration: the settings users post to the endpoint and
// the endpoint task itself.
//
//  - GetConfigValue(section, key): the stored value, or the empty text.
//  - ConfigReader(instance, pluginId): listens on
//    "/run/sdk/apache/" + instance + "/http.socket" (mode 0660), waits for the
//    secure storage (12 tries, 5 s apart), loads "/mnt/storage/items.json"
//    (or, when the wait gives up, keeps looking for the storage every 5 s
//    while serving and loads the file once it is ready), then serves the configuration and status
//    endpoint for the life of the process. When the socket cannot be opened or serving stops it
//    writes a date-prefixed fatal line and ends the process with status 1.
//  - runConfigEndpoint: the same steps on a given server and clock, returning
//    the fatal error instead of exiting (an empty Error after stop()); the
//    late loader it may have started is stopped and joined before it
//    returns.
//  - ConfigEndpoint: the endpoint task in the form the entry point can stop.
//    It runs ConfigReader's steps on a thread of its own (a socket that
//    cannot be listened on or an accept error that ends serving still ends
//    the process with status 1). stop() ends the storage wait or serving:
//    a request being answered, its save included, completes first; then
//    the thread is joined and the socket file it listened on is removed.
//    stop(limit) waits for that at most limit: when a request is still being
//    answered then (a save stuck in a sync of a hung storage), it removes
//    the socket file all the same and answers false; the thread is left
//    running for the caller to end the process (a save cut short leaves the
//    settings file as it was, since it is replaced atomically).

#include "common/clock.hpp"
#include "common/error.hpp"
#include "pluginhelper/config/config_server.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "pluginhelper/config/messages.hpp"

#include <atomic>
#include <string>
#include <thread>

namespace tg
{

// "/run/sdk/apache/" + instance + "/http.socket" under THERMAL_GUARD_ROOT.
std::string endpointSocketPath(const std::string& instance);

Error runConfigEndpoint(ConfigServer& server, const std::string& instance, Clock& clock);

class ConfigEndpoint
{
  public:
    ConfigEndpoint(const std::string& instance, const std::string& pluginId, Clock& clock);
    ~ConfigEndpoint();
    ConfigEndpoint(const ConfigEndpoint&) = delete;
    ConfigEndpoint& operator=(const ConfigEndpoint&) = delete;
    ConfigEndpoint(ConfigEndpoint&&) = delete;
    ConfigEndpoint& operator=(ConfigEndpoint&&) = delete;

    // Idempotent; call from one thread.
    void stop();
    // True when the endpoint stopped within limit (see above).
    bool stop(Duration limit);

  private:
    void run();
    void removeSocketFile();

    const std::string socketPath_;
    Clock& clock_;
    Signal stop_;
    ConfigServer server_;
    std::atomic<bool> listening_{false};
    Signal done_;        // run() has returned
    std::thread thread_; // last: started once everything above exists
};

[[noreturn]] void ConfigReader(const std::string& instance, const std::string& pluginId);
[[noreturn]] void ConfigReader(const std::string& instance, const std::string& pluginId,
                               Clock& clock);

} // namespace tg
