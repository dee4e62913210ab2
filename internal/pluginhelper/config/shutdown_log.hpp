#pragma once
// The shutdown records in the plug-in's secure storage:
// "/mnt/storage/shutdowns.json" (under THERMAL_GUARD_ROOT), mode 0600,
// replaced atomically like the settings file. It holds how many forced
// power-offs this plug-in has ever initiated and the newest records (at most
// kMaxShutdownRecords), newest first:
//   {"Count":3,"Records":[{...},{...},{...}]}
//
// The file is read on first use once the storage-ready marker exists (and
// when the endpoint finds the storage ready); leftover temporary files of
// interrupted saves are removed first. Only a file that was read whole and
// is not in this form counts as corrupt: it is moved aside under the first
// free name of "shutdowns.json.corrupt", ".corrupt.1" ... ".corrupt.9"
// (never over an earlier one; with all ten taken it stays and the next save
// replaces it) and a fresh list is started. Any other failure to open or
// read it (too many open files, a denied permission, an I/O error) leaves
// the file alone, is printed once per cause, and the read is tried again at
// the next use. Records added before the file was read are kept in memory
// and written as soon as it has been read. A save fails only when the new
// content did not replace the file; a failed directory flush after that is
// a warning line. Safe from any thread; the log's lock is never held
// together with another lock of the service.

#include "common/error.hpp"
#include "pluginhelper/config/config_file.hpp"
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
    // (the record stays counted in memory and is written with the next save).
    Error add(ShutdownRecord record);
    // Reads the file now if the storage is ready and it was not read yet.
    void load();
    // {"Count":N,"Last":record or null}, the record without its readings
    [[nodiscard]] boost::json::value summary();
    // Forced power-offs ever initiated (the "Count" of the summary).
    [[nodiscard]] std::uint64_t count();
    // The records, newest first.
    [[nodiscard]] std::vector<ShutdownRecord> records();

    // For tests: forget what was read, so the next use reads the file again.
    void forget();

  private:
    void loadIfReady();
    void readFailed(const std::string& path, const std::string& reason);
    Error saveLocked();
    [[nodiscard]] std::string encode() const;

    std::mutex mutex_;
    bool loaded_ = false;
    bool unsaved_ = false;    // records in memory that the file lacks
    std::string readFailure_; // the last cause printed for a failed read
    std::uint64_t count_ = 0;
    std::vector<ShutdownRecord> records_; // newest first
};

// The process-wide log.
ShutdownLog& shutdownLog();

} // namespace tg
