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
    if (p.records.size() > kMaxShutdownRecords || p.count < p.records.size())
    {
        return {{}, makeError("not a list of shutdown records")};
    }
    return {std::move(p), Error()};
}

} // namespace

void ShutdownLog::loadIfReady()
{
    if (loaded_ || ::access(fixedPath(kStorageReadyPath).c_str(), F_OK) != 0)
    {
        return;
    }
    const std::string path = fixedPath(kShutdownsJsonPath);
    Parsed stored;
    Error problem;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
    {
        problem = makeError(std::string("open: ") + std::strerror(errno));
    }
    else if (fd >= 0)
    {
        const std::string text = readWholeFd(fd);
        ::close(fd);
        auto [parsed, err] = parseLog(text);
        problem = err;
        stored = std::move(parsed);
    }
    if (problem)
    {
        // Keep the unreadable file for a look, and start a fresh list.
        const std::string aside = path + ".corrupt";
        const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
        printLine(lineStyle("shutdown records", path, "unreadable:", problem,
                            moved ? "- kept as " + aside + ", starting a new list"
                                  : "- starting a new list"));
        stored = Parsed{};
    }
    // Records added while the storage was not ready come first.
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
    loadIfReady();
    records_.insert(records_.begin(), std::move(record));
    if (records_.size() > kMaxShutdownRecords)
    {
        records_.resize(kMaxShutdownRecords);
    }
    ++count_;
    if (!loaded_)
    {
        return makeError("secure storage not ready, shutdown record kept in memory");
    }
    return replaceFileAtomically(fixedPath(kShutdownsJsonPath), encode());
}

boost::json::value ShutdownLog::summary()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfReady();
    boost::json::object o;
    o["Count"] = count_;
    o["Last"] = records_.empty() ? boost::json::value(nullptr) : toJson(records_.front());
    return o;
}

std::vector<ShutdownRecord> ShutdownLog::records()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loadIfReady();
    return records_;
}

void ShutdownLog::forget()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = false;
    count_ = 0;
    records_.clear();
}

ShutdownLog& shutdownLog()
{
    static ShutdownLog log;
    return log;
}

} // namespace tg
