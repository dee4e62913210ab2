#pragma once
// The configuration item store: one process-wide Item (section -> key ->
// value) behind a readers/writer lock, the settings file in the secure
// storage, and the wait for that storage.
//
// Promises:
//  - GetConfigValue reads under the lock for reading and answers the empty
//    text for an absent section or key.
//  - loadItemsJsonFile merges a settings file into the store: each section in
//    the file replaces the stored one whole; bad content merges nothing (or
//    loads a section without keys / a key with the empty value) and still
//    answers true. It prints the masked store in its natural map form.
//  - saveItemsJsonFile writes the items it is given over the settings file
//    atomically (temporary file created 0600 in the same directory, fsync,
//    rename, fsync of the directory) and answers what failed; on failure it
//    prints the error and the previous file stays as it was. Changes build
//    the new contents on a copy, save the copy, and only then put it in the
//    store (commitLocked), all under the lock for writing: no reader ever
//    sees a change that was not saved, and a failed save changes nothing.
//  - Loading removes the temporary files that an interrupted save left
//    beside the settings file.
//  - A settings file that becomes reachable only after the storage wait
//    gave up is loaded late: by LateSettingsLoader once the marker appears,
//    or first thing by a change that finds the storage ready before that.
//    A successful change drops a late load still pending, so a late load
//    never undoes a change that was answered as done.
//  - No function here takes any other lock while holding the store lock.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/item.hpp"
#include "pluginhelper/config/messages.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tg
{

inline constexpr int kStorageTries = 12;
inline constexpr Duration kStorageRetryWait = std::chrono::seconds(5);

// The process-wide store and its lock. Handlers change it while they hold
// the lock for writing.
struct ItemStore
{
    std::shared_mutex mutex;
    Item items;
    // The storage wait gave up and the settings file is still to be merged.
    bool lateLoadPending = false;
};
ItemStore& itemStore();

// The value, or the empty text when the section or the key is absent.
std::string GetConfigValue(const std::string& section, const std::string& key);

// A copy in which every value whose lowered key contains "password" reads
// "*******".
Item maskedCopy(const Item& items);
// "map[a:map[k:v] b:map[]]": sections and keys in byte order, texts raw.
std::string naturalForm(const Item& items);

// Merges the JSON text into items, following the load's rules for bad
// content: false (nothing merged) when the text is not JSON or not an object.
bool mergeItemsJson(std::string_view text, Item& items);

// True when the file exists and could be opened; merges and prints.
// Leftover temporary files of earlier saves beside it are removed first.
bool loadItemsJsonFile(const std::string& path);

// Writes items over the settings file; the empty Error on success, else the
// failure, which is also printed. The caller holds itemStore().mutex for
// writing, so two saves never overlap.
Error saveItemsJsonFile(const Item& items);

// Whether the storage-ready marker is there (or cannot be queried).
bool storageReady();

// Waits for the storage-ready marker: up to 12 tries, 5 s apart on clock.
bool waitforstorage(Clock& clock);

// The late load of the settings file after the storage wait gave up.
// markLoadPending arms or disarms it; lateLoadPending tells whether it is
// still to be done. loadLateSettingsLocked, with the lock held for writing,
// does it if it is still pending and the storage is ready: removes leftover
// temporary files, merges the file (if there is one) into the store, prints
// as the start-up load does, and disarms. A change calls it before it builds
// on the store, so that the first save keeps the user's earlier settings.
void markLoadPending(bool pending);
bool lateLoadPending();
void loadLateSettingsLocked();

// After items were saved, the caller still holding the lock for writing:
// the store becomes items and a pending late load is dropped, since the
// file now holds what the user asked for.
void commitLocked(Item items);

} // namespace tg
