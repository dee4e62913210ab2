#pragma once
// A private THERMAL_GUARD_ROOT for fuzz targets that save settings: a fresh
// directory with the secure storage folder in it, made once per process and
// removed when the process exits normally (on /dev/shm when there is one).
// The service's own prints go to /dev/null so that only the fuzzer's report
// reaches the terminal.

#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz
{

class TempRoot
{
  public:
    TempRoot() : dir_("tg-fuzz", base())
    {
        if (dir_.path().empty())
        {
            std::abort();
        }
        std::filesystem::create_directories(dir_.path() / "mnt/storage");
        ::setenv("THERMAL_GUARD_ROOT", dir_.path().c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
        {
            std::abort();
        }
    }

    [[nodiscard]] const std::filesystem::path& dir() const
    {
        return dir_.path();
    }

  private:
    // Saves fsync the file and its directory: on a tmpfs that costs nothing,
    // on a disk it would bound the run to a few dozen inputs a second.
    static std::string base()
    {
        std::error_code ec;
        return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : tg::testing::tempBase();
    }

    tg::testing::TempDir dir_;
};

// The process's root, made on first use.
inline const TempRoot& tempRoot()
{
    static TempRoot root;
    return root;
}

} // namespace fuzz
