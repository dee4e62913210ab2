#pragma once
// The settings file of a storage that comes up late.
//
// When the storage wait gives up, or the settings file could not be opened
// or read, the endpoint serves with the store as it is.
// A LateSettingsLoader then keeps looking for the storage-ready marker every
// 5 s on the given clock, for as long as it lives; once the marker is there
// it loads the settings file into the store (loadLateSettingsLocked; again
// every 5 s while the file cannot be read), where
// the protection's next GetConfigValue sees it, reads the shutdown records
// (writing those made meanwhile), and stops. It stops without
// loading when a successful post or delete has made the store the user's own
// first. Listing the settings never loads anything.
//
// The loader owns its thread: the destructor stops it and joins it.

#include "common/clock.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "pluginhelper/config/shutdown_log.hpp"

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tg
{

class LateSettingsLoader
{
  public:
    // Arms the late load and starts looking.
    explicit LateSettingsLoader(Clock& clock) : clock_(clock)
    {
        markLoadPending(true);
        thread_ = std::thread([this] { run(); });
    }
    ~LateSettingsLoader()
    {
        stop_.give();
        thread_.join();
    }
    LateSettingsLoader(const LateSettingsLoader&) = delete;
    LateSettingsLoader& operator=(const LateSettingsLoader&) = delete;
    LateSettingsLoader(LateSettingsLoader&&) = delete;
    LateSettingsLoader& operator=(LateSettingsLoader&&) = delete;

  private:
    void run()
    {
        while (!clock_.waitFor(stop_, kStorageRetryWait))
        {
            if (!lateLoadPending())
            {
                return; // a change was saved first: the store is the user's own
            }
            if (!storageReady())
            {
                continue;
            }
            {
                std::lock_guard<std::mutex> change(itemStore().changeMutex);
                loadLateSettingsLocked();
            }
            if (lateLoadPending())
            {
                continue; // the file could not be read: try again
            }
            // Shutdown records made meanwhile are written now.
            shutdownLog().load();
            return;
        }
    }

    Clock& clock_;
    Signal stop_;
    std::thread thread_;
};

} // namespace tg
