#pragma once
// A private THERMAL_GUARD_ROOT for fuzz targets that save settings: a fresh
// directory with the secure storage folder in it, made once per process and
// removed when the process exits normally (on /dev/shm when there is one).
// The service's own prints go to /dev/null so that only the fuzzer's report
// reaches the terminal.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz
{

class TempRoot
{
  public:
    TempRoot()
    {
        // Saves fsync the file and its directory: on a tmpfs that costs
        // nothing, on a disk it would bound the run to a few dozen inputs a
        // second.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::error_code ec;
        if (std::filesystem::is_directory("/dev/shm", ec))
        {
            base = "/dev/shm";
        }
        std::string pattern = base + "/tg-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            std::abort();
        }
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "mnt/storage");
        ::setenv("THERMAL_GUARD_ROOT", dir_.c_str(), 1);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
        {
            std::abort();
        }
    }
    ~TempRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const
    {
        return dir_;
    }

  private:
    std::filesystem::path dir_;
};

// The process's root, made on first use.
inline const TempRoot& tempRoot()
{
    static TempRoot root;
    return root;
}

} // namespace fuzz
