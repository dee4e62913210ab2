#pragma once
// The shutdown records in the plug-in's secure storage:
// "/mnt/storage/shutdowns.json" (under THERMAL_GUARD_ROOT), mode 0600,
// replaced atomically like the settings file. It holds how many forced
// power-offs this plug-in has ever initiated and the newest records (at most
// kMaxShutdownRecords), newest first:
//   {"Count":3,"Records":[{...},{...},{...}]}
//
// The file is read on first use once the storage-ready marker exists. A file
// that cannot be read or is not in this form is renamed to
// "shutdowns.json.corrupt" (replacing an older one) and a fresh list is
// started; nothing else in the storage is touched. A record added before the
// storage is ready is kept in memory and written with the first save after
// the file was read. Safe from any thread; the log's lock is never held
// together with another lock of the service.

#include "common/error.hpp"
#include "status/shutdown_record.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tg
{

inline constexpr const char* kShutdownsJsonPath = "/mnt/storage/shutdowns.json";
inline constexpr std::size_t kMaxShutdownRecords = 20;

class ShutdownLog
{
  public:
    // Adds a record and saves the file; the error tells why it was not saved
    // (the record stays counted in memory).
    Error add(ShutdownRecord record);
    // {"Count":N,"Last":record or null}
    [[nodiscard]] boost::json::value summary();
    // The records, newest first.
    [[nodiscard]] std::vector<ShutdownRecord> records();

    // For tests: forget what was read, so the next use reads the file again.
    void forget();

  private:
    void loadIfReady();
    [[nodiscard]] std::string encode() const;

    std::mutex mutex_;
    bool loaded_ = false;
    std::uint64_t count_ = 0;
    std::vector<ShutdownRecord> records_; // newest first
};

// The process-wide log.
ShutdownLog& shutdownLog();

} // namespace tg
