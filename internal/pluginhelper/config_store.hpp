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
//  - saveItemsJsonFile replaces the settings file atomically (temporary file
//    created 0600 in the same directory, fsync, rename, fsync of the
//    directory); on failure it prints the error and the previous file stays
//    as it was. The caller holds the lock for writing.
//  - A settings file that becomes reachable only after the storage wait gave
//    up is merged lazily, before the first save and the first listing.
//  - No function here takes any other lock while holding the store lock.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/item.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tg
{

inline constexpr const char* kItemsJsonPath = "/mnt/storage/items.json";
inline constexpr const char* kStorageReadyPath = "/mnt/storage/ready";
inline constexpr int kStorageTries = 12;
inline constexpr Duration kStorageRetryWait = std::chrono::seconds(5);
inline constexpr const char* kMask = "*******";

// The process-wide store and its lock. Handlers change it directly while
// they hold the lock for writing.
struct ItemStore
{
    std::shared_mutex mutex;
    Item items;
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
bool loadItemsJsonFile(const std::string& path);

// Writes the whole store to the settings file. The caller holds
// itemStore().mutex for writing.
void saveItemsJsonFile();

// Waits for the storage-ready marker: up to 12 tries, 5 s apart on clock.
bool waitforstorage(Clock& clock);

// Lazy load of a settings file that appears after the storage wait gave up.
// markLoadPending arms it; loadPendingLocked (caller holds the lock for
// writing) merges the file if it is there now and disarms on success;
// loadPending tells whether it is still armed.
void markLoadPending(bool pending);
bool loadPending();
void loadPendingLocked();

} // namespace tg
