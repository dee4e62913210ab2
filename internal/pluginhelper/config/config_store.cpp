/*
 * Holds the process's settings in memory and carries them to and from a JSON file in the secure
 * storage. At start, waitforstorage polls for a marker, and loadItemsJsonFile reads, parses and
 * merges the file; when that cannot be done yet, lateLoadPending stays set and
 * loadLateSettingsLocked finishes the job. A change runs in a fixed order under the change lock:
 * late load, refusal check, edit of a copy, save, commitLocked. Functions ending in Locked expect
 * the change lock but take the store lock themselves, so the caller must not already hold the
 * store lock.
 */
#include "pluginhelper/config/config_store.hpp"

#include "common/env.hpp"
#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "pluginhelper/config/config_file.hpp"
#include "pluginhelper/config/messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tg
{
namespace
{

// Matches anywhere in the key and in any ASCII case, so "DbPassword" and "password_hint" are both
// masked.
bool keyNeedsMask(std::string_view key)
{
    return asciiLower(key).find("password") != std::string::npos;
}

// Only ENOENT counts as absent. A path that stat cannot query, for example with EACCES, counts as
// present, so a change does not mistake a hidden settings file for a missing one.
bool existsOrUnknown(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Copies under the shared lock, so the caller can parse, merge or print without holding up
// readers.
Item snapshot()
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
    return store.items;
}

void replaceItems(Item items)
{
    ItemStore& store = itemStore();
    std::unique_lock lock(store.mutex);
    store.items = std::move(items);
}

void printLoaded(const Item& items)
{
    printLine(lineStyle(kLoadedEntries, naturalForm(maskedCopy(items))));
}

// Only ever sets the pending flag; clearing it is left to loadLateSettingsLocked, commitLocked and
// markLoadPending.
void setLoad(SettingsLoad load, std::string detail)
{
    ItemStore& store = itemStore();
    std::unique_lock lock(store.mutex);
    store.load = load;
    store.loadDetail = std::move(detail);
    if (load == SettingsLoad::unreadable)
    {
        // Read again: by the late loader, and by every change first.
        store.lateLoadPending = true;
    }
}

// Why a text read whole holds no settings.
std::string corruptReason(std::string_view text)
{
    auto parsed = parseJson(text);
    return parsed.err ? parsed.err.text() : std::string(kSettingsNotAnObject);
}

// Reads the settings file and merges it into the store; the change lock is
// held. Only a file read whole that holds no settings is corrupt; any other
// failure leaves the file as it is.
SettingsLoad loadSettingsFileLocked(const std::string& path)
{
    ItemStore& store = itemStore();
    // Saves run under the change lock: no temporary file is being written.
    removeLeftoverTempFiles(path);
    // errno is tested before any other call can overwrite it. ENOENT is an ordinary first start
    // rather than a failure, and clearing printedFailure lets a later failure with the same cause
    // be printed again.
    const int fd = openForReading(path);
    if (fd < 0 && errno == ENOENT)
    {
        store.printedFailure.clear();
        setLoad(SettingsLoad::fileMissing, {});
        return SettingsLoad::fileMissing;
    }
    // Empty means the file was read whole; an open error and a read error both end up here and
    // share the handling below.
    std::string failure;
    std::string text;
    if (fd < 0)
    {
        failure = std::string("open: ") + std::strerror(errno);
    }
    else
    {
        auto [whole, err] = readWholeFdOrError(fd);
        ::close(fd);
        failure = err ? err.text() : std::string();
        text = std::move(whole);
    }
    if (!failure.empty())
    {
        // Said once per cause: the retries every 5 s repeat nothing.
        if (failure != store.printedFailure)
        {
            printLine(
                lineStyle(kSettingsFile, path, kSettingsNotRead, failure, kSettingsLeftAlone));
            store.printedFailure = failure;
        }
        setLoad(SettingsLoad::unreadable, failure);
        return SettingsLoad::unreadable;
    }
    store.printedFailure.clear();
    // The merge works on a copy that is swapped in whole, so readers see either the old items or
    // the complete new ones. The change lock keeps the store from being changed between the copy
    // and the swap.
    Item items = snapshot();
    if (!mergeItemsJson(text, items))
    {
        const std::string aside = setAsideCorrupt(path);
        printLine(lineStyle(kSettingsFile, path, kSettingsCorrupt, corruptReason(text),
                            aside.empty() ? std::string(kSettingsCorruptNotKept)
                                          : "- kept as " + aside + ", starting from defaults"));
        setLoad(SettingsLoad::fileCorrupt, aside);
        return SettingsLoad::fileCorrupt;
    }
    replaceItems(items);
    printLoaded(items);
    setLoad(SettingsLoad::loaded, {});
    return SettingsLoad::loaded;
}

} // namespace

ItemStore& itemStore()
{
    // Built on the first call; C++ makes that initialization thread-safe.
    static ItemStore store;
    return store;
}

std::string GetConfigValue(const std::string& section, const std::string& key)
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
    // find is used because operator[] would insert an absent section, a write that the shared lock
    // does not allow. The value is returned as a copy, which stays valid after the lock is
    // released.
    const auto s = store.items.find(section);
    if (s == store.items.end())
    {
        return {};
    }
    const auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
}

Item maskedCopy(const Item& items)
{
    Item out = items;
    for (auto& [name, section] : out)
    {
        for (auto& [key, value] : section)
        {
            if (keyNeedsMask(key))
            {
                value = kMask;
            }
        }
    }
    return out;
}

std::string naturalForm(const Item& items)
{
    std::string out = "map[";
    bool firstSection = true;
    for (const auto& [name, section] : items)
    {
        out += firstSection ? "" : " ";
        firstSection = false;
        out += name;
        out += ":map[";
        bool firstKey = true;
        for (const auto& [key, value] : section)
        {
            out += firstKey ? "" : " ";
            firstKey = false;
            out += key;
            out += ':';
            out += value;
        }
        out += ']';
    }
    out += ']';
    return out;
}

// The whole text is parsed before items is touched, so a false return leaves items unchanged. With
// {"a":{"k":1},"b":5}, "a" becomes a section whose "k" is empty, and "b" becomes a section without
// keys. Sections the text does not name stay as they were.
bool mergeItemsJson(std::string_view text, Item& items)
{
    auto parsed = parseJson(text);
    if (parsed.err || !parsed.value.is_object())
    {
        return false;
    }
    for (const auto& member : parsed.value.get_object())
    {
        Section section;
        if (const auto* obj = member.value().if_object())
        {
            for (const auto& kv : *obj)
            {
                const auto* str = kv.value().if_string();
                section[std::string(kv.key())] = str ? std::string(*str) : std::string();
            }
        }
        items[std::string(member.key())] = std::move(section);
    }
    return true;
}

// Takes the change lock itself, and std::mutex is not recursive: code already holding that lock
// must go through loadLateSettingsLocked instead.
bool loadItemsJsonFile(const std::string& path)
{
    std::lock_guard<std::mutex> change(itemStore().changeMutex);
    const SettingsLoad load = loadSettingsFileLocked(path);
    return load == SettingsLoad::loaded || load == SettingsLoad::fileCorrupt;
}

SettingsLoad settingsLoad()
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
    return store.load;
}

namespace
{

std::string loadText(SettingsLoad load, const std::string& detail)
{
    switch (load)
    {
        case SettingsLoad::storageNotReady:
            return "defaults: storage not ready";
        case SettingsLoad::loaded:
            return "loaded";
        case SettingsLoad::fileMissing:
            return "defaults: file missing";
        case SettingsLoad::fileCorrupt:
            return detail.empty() ? "defaults: file corrupt, no free name to keep it under"
                                  : "defaults: file corrupt, kept as " + detail;
        case SettingsLoad::unreadable:
            return "unreadable: " + detail;
        case SettingsLoad::changed:
            return "set by a change (at start: " + detail + ")";
    }
    return "unknown";
}

} // namespace

std::string settingsLoadText()
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
    return loadText(store.load, store.loadDetail);
}

std::string changeRefusedLocked()
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
    if (store.load != SettingsLoad::unreadable)
    {
        return {};
    }
    return lineStyle(kChangeRefused, fixedPath(kItemsJsonPath), kSettingsNotRead, store.loadDetail,
                     kChangeRefusedEnd);
}

// Leaves the store alone; the caller commits only when the returned Error is empty. A warning
// alone still returns the empty Error, since the new content is in place.
Error saveItemsJsonFile(const Item& items)
{
    const std::string text = encodeItem(items);
    const Replacement r = replaceFileAtomically(fixedPath(kItemsJsonPath), text);
    if (r.failed)
    {
        printLine(r.failed.text());
    }
    else if (r.warning)
    {
        printLine(lineStyle(kSavedUnsynced, r.warning));
    }
    return r.failed;
}

bool storageReady()
{
    return existsOrUnknown(fixedPath(kStorageReadyPath));
}

bool waitforstorage(Clock& clock)
{
    // A local signal that nothing else can reach, so this form ends only by finding the marker or
    // by running out of tries.
    Signal never;
    return waitforstorage(clock, never);
}

bool waitforstorage(Clock& clock, Signal& stop)
{
    for (int i = 0; i < kStorageTries && !stop.given(); ++i)
    {
        if (storageReady())
        {
            printLine(lineStyle(kStorageMarkerFound));
            return true;
        }
        printLine(lineStyle(kStorageMarkerMissing));
        // The pause follows each miss, the last included: 12 misses at 5 s each give up after
        // about 60 s.
        if (clock.waitFor(stop, kStorageRetryWait))
        {
            break;
        }
    }
    return false;
}

void markLoadPending(bool pending)
{
    ItemStore& store = itemStore();
    std::unique_lock lock(store.mutex);
    store.lateLoadPending = pending;
}

bool lateLoadPending()
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
    return store.lateLoadPending;
}

void loadLateSettingsLocked(bool beforeChange)
{
    ItemStore& store = itemStore();
    if (!lateLoadPending())
    {
        return;
    }
    // With no marker, the periodic caller stops here, while a change goes on if the settings file
    // is there or cannot be queried.
    const bool ready = storageReady();
    // Without the marker a change would still write over a settings file
    // that is there: it is read first.
    if (!ready && !(beforeChange && existsOrUnknown(fixedPath(kItemsJsonPath))))
    {
        return;
    }
    // Taken before the load below overwrites the state. A retry after an unreadable file skips the
    // "storage found" line, which would otherwise come back with every attempt.
    const bool retry = settingsLoad() == SettingsLoad::unreadable;
    if (!retry && ready)
    {
        printLine(kStorageFound);
    }
    const SettingsLoad load = loadSettingsFileLocked(fixedPath(kItemsJsonPath));
    if (load == SettingsLoad::unreadable)
    {
        return; // still pending: the file is left as it is and read again
    }
    // A corrupt file was already reported by the load itself, so it gets no second line here.
    if (load == SettingsLoad::loaded || load == SettingsLoad::fileMissing)
    {
        printLine(load == SettingsLoad::loaded ? kSettingsLoaded : kSettingsFileMissing);
    }
    std::unique_lock lock(store.mutex);
    store.lateLoadPending = false;
}

void commitLocked(Item items)
{
    ItemStore& store = itemStore();
    std::unique_lock lock(store.mutex);
    store.items = std::move(items);
    store.lateLoadPending = false;
    // The old state is turned into text before it is overwritten: fileMissing ends up as "set by a
    // change (at start: defaults: file missing)". Later commits skip this, otherwise the text
    // would nest inside itself.
    if (store.load != SettingsLoad::loaded && store.load != SettingsLoad::changed)
    {
        // The file now holds the user's change; keep how the start went.
        store.loadDetail = loadText(store.load, store.loadDetail);
        store.load = SettingsLoad::changed;
    }
}

} // namespace tg
