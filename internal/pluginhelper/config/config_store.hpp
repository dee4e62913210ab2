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
//    rename, fsync of the directory) and answers whether the file now holds
//    them: a failure before the rename is printed and answered, and the
//    previous file stays as it was; a failed directory flush after the
//    rename is printed as a warning and the save counts as done. Changes
//    build the new contents on a copy, save the copy, and only then put it
//    in the store (commitLocked): no reader ever sees a change that was not
//    saved, and a failed save changes nothing.
//  - Two locks. The change lock (changeMutex) is held by every change, from
//    its copy of the store through its save and its commit, so changes and
//    saves never overlap. The store lock (mutex) is held only to copy or to
//    replace the items, never across a file write, a sync or a log line:
//    GetConfigValue never waits for the storage or for log output.
//  - Loading removes the temporary files that an interrupted save left
//    beside the settings file.
//  - A settings file is corrupt only when it was read whole and does not
//    parse as settings (not JSON, or its top level is no object; empty
//    included): it is moved aside to the first free ".corrupt" name (never
//    over an earlier one; with every name taken it stays and the next change
//    replaces it), said once, and the store keeps its defaults. Any other
//    failure to open or read it leaves the file alone, is printed once per
//    cause, and the load is tried again (LateSettingsLoader, and every
//    change first); until it is read, changes are refused. How the load
//    went is kept for the health document (settingsLoadText).
//  - A settings file that becomes reachable only after the storage wait
//    gave up is loaded late: by LateSettingsLoader once the marker appears,
//    or first thing by a change that finds the storage ready before that.
//    A successful change drops a late load still pending, so a late load
//    never undoes a change that was answered as done.
//  - No function here takes any other lock while holding the store lock;
//    the change lock is taken before the store lock, never after.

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

// How the settings file was loaded.
enum class SettingsLoad
{
    storageNotReady, // not read: the storage wait has not found the storage
    loaded,          // read and merged
    fileMissing,     // there is none: the store keeps its defaults
    fileCorrupt,     // read whole, no settings: moved aside, defaults kept
    unreadable,      // could not be opened or read: left alone, tried again
    changed,         // not loaded, but a change has since been saved
};

// The process-wide store, its lock and the change lock. Handlers change it
// while they hold the change lock.
struct ItemStore
{
    std::mutex changeMutex;
    std::shared_mutex mutex;
    Item items;
    // The settings file is still to be merged: the storage wait gave up, or
    // the file could not be read.
    bool lateLoadPending = false;
    // Guarded by mutex too.
    SettingsLoad load = SettingsLoad::storageNotReady;
    // The name the corrupt file was kept as, or why the file was unreadable;
    // for a change, the text of the load before it.
    std::string loadDetail;
    // The last unreadable cause printed (change lock).
    std::string printedFailure;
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

// True when the file was read whole (loaded, or corrupt and moved aside);
// merges and prints. False when it is missing or could not be opened or
// read. Leftover temporary files of earlier saves beside it are removed
// first. settingsLoad() then tells which.
bool loadItemsJsonFile(const std::string& path);

// How the load went, and the same as the health document shows it:
// "loaded", "defaults: file missing", "defaults: file corrupt, kept as
// NAME", "unreadable: ERROR", ...
SettingsLoad settingsLoad();
std::string settingsLoadText();
// The one-line reason a change is refused while the settings file is
// unreadable, or the empty text when changes are allowed. Change lock held.
std::string changeRefusedLocked();

// Writes items over the settings file; the empty Error when the file now
// holds them, else the failure, which is also printed. The caller holds
// itemStore().changeMutex, so two saves never overlap.
Error saveItemsJsonFile(const Item& items);

// Whether the storage-ready marker is there (or cannot be queried).
bool storageReady();

// Waits for the storage-ready marker: up to 12 tries, 5 s apart on clock.
bool waitforstorage(Clock& clock);
// The same, ending early (false) once stop is given.
bool waitforstorage(Clock& clock, Signal& stop);

// The late load of the settings file after the storage wait gave up.
// markLoadPending arms or disarms it; lateLoadPending tells whether it is
// still to be done. loadLateSettingsLocked, with the change lock held,
// does it if it is still pending and the storage is ready: removes leftover
// temporary files, merges the file (if there is one) into the store, prints
// as the start-up load does, and disarms, unless the file could not be read
// (then it stays armed). A change calls it before it builds on the store
// (beforeChange), so that the first save keeps the user's earlier settings:
// then a settings file that is already there is read even before the
// marker, since the save would replace it.
void markLoadPending(bool pending);
bool lateLoadPending();
void loadLateSettingsLocked(bool beforeChange = false);

// After items were saved, the caller still holding the change lock: the
// store becomes items and a pending late load is dropped, since the
// file now holds what the user asked for.
void commitLocked(Item items);

} // namespace tg
