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

namespace tg
{
namespace
{

bool keyNeedsMask(std::string_view key)
{
    return asciiLower(key).find("password") != std::string::npos;
}

bool existsOrUnknown(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Reads the file and merges it into items. False when the file is absent
// or cannot be opened.
bool readAndMerge(const std::string& path, Item& items)
{
    if (!existsOrUnknown(path))
    {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const std::string text = readWholeFd(fd);
    ::close(fd);
    mergeItemsJson(text, items);
    return true;
}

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

} // namespace

ItemStore& itemStore()
{
    static ItemStore store;
    return store;
}

std::string GetConfigValue(const std::string& section, const std::string& key)
{
    ItemStore& store = itemStore();
    std::shared_lock lock(store.mutex);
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

bool loadItemsJsonFile(const std::string& path)
{
    ItemStore& store = itemStore();
    std::lock_guard<std::mutex> change(store.changeMutex);
    // Saves run under the change lock: no temporary file is being written.
    removeLeftoverTempFiles(path);
    Item items = snapshot();
    if (!readAndMerge(path, items))
    {
        return false;
    }
    replaceItems(items);
    printLoaded(items);
    return true;
}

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

void loadLateSettingsLocked()
{
    ItemStore& store = itemStore();
    if (!lateLoadPending() || !storageReady())
    {
        return;
    }
    printLine(kStorageFound);
    const std::string path = fixedPath(kItemsJsonPath);
    removeLeftoverTempFiles(path);
    Item items = snapshot();
    const bool loaded = readAndMerge(path, items);
    if (loaded)
    {
        replaceItems(items);
        printLoaded(items);
    }
    printLine(loaded ? kSettingsLoaded : kSettingsFileMissing);
    std::unique_lock lock(store.mutex);
    store.lateLoadPending = false;
}

void commitLocked(Item items)
{
    ItemStore& store = itemStore();
    std::unique_lock lock(store.mutex);
    store.items = std::move(items);
    store.lateLoadPending = false;
}

} // namespace tg
