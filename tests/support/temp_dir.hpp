#pragma once
// A fresh directory, "<base>/<prefix>-XXXXXX" made with mkdtemp, removed with
// everything in it when the owner goes. The base is $TMPDIR, or /tmp when that
// is unset or empty. path() is empty when the directory could not be made, so
// a fixture can assert on it. Needs nothing but the standard library, so the
// fuzz targets can use it too.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tg::testing
{

// $TMPDIR, or /tmp when that is unset or empty.
inline std::string tempBase()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

class TempDir
{
  public:
    explicit TempDir(std::string_view prefix = "tg-test", const std::string& base = tempBase())
    {
        std::string pattern = base + "/" + std::string(prefix) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
        {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        if (!path_.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const
    {
        return path_;
    }
    // The path of name inside the directory.
    [[nodiscard]] std::string file(std::string_view name) const
    {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

} // namespace tg::testing
