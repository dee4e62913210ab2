/*
 * Keeps the power-off history as a count and a list in memory, joined once with the stored file
 * and then written back whole after an addition. Calls that use the data take mutex_ and run
 * loadIfReady first, so the file is picked up by whichever comes first after the storage is ready.
 * Until then loaded_ is false, and unsaved_ marks additions the file lacks. The private methods
 * that touch this state expect the mutex to be held and must not lock it again, as std::mutex is
 * not recursive.
 */
#include "pluginhelper/config/shutdown_log.hpp"

#include "common/env.hpp"
#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "pluginhelper/config/config_file.hpp"
#include "pluginhelper/config/config_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tg
{
namespace
{

struct Parsed
{
    std::uint64_t count = 0;
    std::vector<ShutdownRecord> records;
};

// Accepts the file as a whole or not at all: one record that cannot be read rejects the list, and
// the caller then sets the file aside.
Result<Parsed> parseLog(std::string_view text)
{
    auto [value, err] = parseJson(text);
    if (err)
    {
        return {{}, err};
    }
    const auto* o = value.if_object();
    const auto* count = o != nullptr ? o->if_contains("Count") : nullptr;
    const auto* list = o != nullptr ? o->if_contains("Records") : nullptr;
    if (count == nullptr || list == nullptr || !list->is_array() ||
        !(count->is_int64() || count->is_uint64()) || (count->is_int64() && count->get_int64() < 0))
    {
        return {{}, makeError("not a list of shutdown records")};
    }
    Parsed p;
    p.count =
        count->is_int64() ? static_cast<std::uint64_t>(count->get_int64()) : count->get_uint64();
    for (const auto& e : list->get_array())
    {
        auto [record, recordErr] = shutdownRecordFromJson(e);
        if (recordErr)
        {
            return {{}, recordErr};
        }
        p.records.push_back(std::move(record));
    }
    // The count covers records that were dropped for age, so it may exceed the list but not fall
    // below it: 23 with 20 records passes, 2 with 3 records does not.
    if (p.records.size() > kMaxShutdownRecords || p.count < p.records.size())
    {
        return {{}, makeError("not a list of shutdown records")};
    }
    return {std::move(p), Error()};
}

} // namespace

void ShutdownLog::load()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfReady();
}

void ShutdownLog::readFailed(const std::string& path, const std::string& reason)
{
    // Said once per cause: a flood of health requests during a descriptor
    // shortage must not flood the log too.
    if (reason != readFailure_)
    {
        printLine(lineStyle("shutdown records", path, "not read:", reason,
                            "- the file is left as it is and read again at the next use"));
        readFailure_ = reason;
    }
}

// Returning early leaves loaded_ false, so the next use tries again; after a success it does
// nothing.
void ShutdownLog::loadIfReady()
{
    if (loaded_ || ::access(fixedPath(kStorageReadyPath).c_str(), F_OK) != 0)
    {
        return;
    }
    const std::string path = fixedPath(kShutdownsJsonPath);
    // Saves run under this log's lock: no temporary file is being written.
    removeLeftoverTempFiles(path);
    Parsed stored;
    const int fd = openForReading(path);
    // A missing file is no failure: stored stays empty and the log starts at zero.
    if (fd < 0 && errno != ENOENT)
    {
        readFailed(path, std::string("open: ") + std::strerror(errno));
        return;
    }
    if (fd >= 0)
    {
        auto [text, readErr] = readWholeFdOrError(fd);
        ::close(fd);
        if (readErr)
        {
            readFailed(path, readErr.text());
            return;
        }
        auto [parsed, err] = parseLog(text);
        if (err)
        {
            // Read whole and not a list of records: keep it for a look under
            // a name of its own, and start a fresh list.
            const std::string aside = setAsideCorrupt(path);
            printLine(lineStyle("shutdown records", path, "unreadable:", err,
                                aside.empty() ? "- no free name to keep it under, starting a new "
                                                "list that replaces it"
                                              : "- kept as " + aside + ", starting a new list"));
        }
        else
        {
            stored = std::move(parsed);
        }
    }
    // Forgetting the cause lets the same failure be printed again after a forget().
    readFailure_.clear();
    // Records added while the file was not read yet come first.
    for (auto& r : stored.records)
    {
        if (records_.size() >= kMaxShutdownRecords)
        {
            break;
        }
        records_.push_back(std::move(r));
    }
    count_ += stored.count;
    loaded_ = true;
    if (unsaved_)
    {
        // Records made before the storage was ready are written now.
        if (Error err = saveLocked())
        {
            printLine("Unable to save the shutdown record: " + err.text());
        }
    }
}

// Writes the whole list. unsaved_ is cleared only once the file has been replaced; a warning still
// counts as saved.
Error ShutdownLog::saveLocked()
{
    const Replacement r = replaceFileAtomically(fixedPath(kShutdownsJsonPath), encode());
    if (r.failed)
    {
        return r.failed;
    }
    unsaved_ = false;
    if (r.warning)
    {
        printLine(lineStyle("warning: shutdown record saved, but", r.warning));
    }
    return {};
}

std::string ShutdownLog::encode() const
{
    boost::json::object o;
    o["Count"] = count_;
    boost::json::array list;
    for (const auto& r : records_)
    {
        list.push_back(toJson(r));
    }
    o["Records"] = std::move(list);
    return encodeJson(o);
}

Error ShutdownLog::add(ShutdownRecord record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Loading before the insert puts the stored records in place first, so the new one goes in
    // front of them and the list stays newest first.
    loadIfReady();
    records_.insert(records_.begin(), std::move(record));
    if (records_.size() > kMaxShutdownRecords)
    {
        records_.resize(kMaxShutdownRecords);
    }
    ++count_;
    unsaved_ = true;
    // Saving now would replace a file whose records are not in memory yet and lose them.
    if (!loaded_)
    {
        return makeError("shutdown records not read yet, record kept in memory and written once "
                         "they are");
    }
    return saveLocked();
}

boost::json::value ShutdownLog::summary()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfReady();
    boost::json::object o;
    o["Count"] = count_;
    if (records_.empty())
    {
        o["Last"] = nullptr;
    }
    else
    {
        // The health document stays small: the flight recorder is listed
        // with the records only.
        ShutdownRecord last = records_.front();
        last.readings.reset();
        o["Last"] = toJson(last);
    }
    return o;
}

std::uint64_t ShutdownLog::count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfReady();
    return count_;
}

std::vector<ShutdownRecord> ShutdownLog::records()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfReady();
    return records_;
}

// Discards additions that were not saved as well, since unsaved_ is cleared with the records.
void ShutdownLog::forget()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = false;
    unsaved_ = false;
    count_ = 0;
    records_.clear();
    readFailure_.clear();
}

ShutdownLog& shutdownLog()
{
    static ShutdownLog log;
    return log;
}

} // namespace tg
