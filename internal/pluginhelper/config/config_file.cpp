#include "pluginhelper/config/config_file.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tg
{
namespace
{

// Null selects the real system call. Users load the pointer once into a local, so the null test
// and the call see the same value even if another thread changes the hook in between.
std::atomic<DirectorySync> gDirectorySync{nullptr};
std::atomic<ReadOpen> gReadOpen{nullptr};

// mkostemp replaces the six X with letters and digits.
constexpr std::string_view kTempSuffix = ".tmp-";
// Its length also tells isTempNameFor how many random characters to expect.
constexpr std::string_view kTempTemplate = "XXXXXX";

// Owns one file descriptor.
class Fd
{
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd()
    {
        // A failed open leaves -1 here, and release() sets it too; neither may be passed to close.
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const
    {
        return fd_;
    }
    // Closes now and reports the result of close(2).
    int release()
    {
        // The number is forgotten even when close fails. Linux has freed the descriptor by then,
        // and a second close from the destructor could hit a file another thread has just opened
        // under the same number.
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Removes the temporary file unless the rename has consumed it.
class TempFileGuard
{
  public:
    // Create it only once the file exists. Error returns build their result before this destructor
    // runs, so its unlink cannot disturb the errno being reported.
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    TempFileGuard(TempFileGuard&&) = delete;
    TempFileGuard& operator=(TempFileGuard&&) = delete;
    ~TempFileGuard()
    {
        if (!committed_)
        {
            ::unlink(path_.c_str());
        }
    }
    void commit()
    {
        committed_ = true;
    }

  private:
    std::string path_;
    bool committed_ = false;
};

// Takes the error number as an argument so that it is read at the failing call, before the string
// work here can change errno.
Error sysError(std::string_view op, const std::string& path, int err)
{
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return makeError(std::move(text));
}

// "/mnt/storage/items.json" gives "/mnt/storage", "/items.json" gives "/", and a bare "items.json"
// gives ".", the current directory.
std::string directoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True for "<base>.tmp-" followed by exactly six letters or digits.
bool isTempNameFor(std::string_view name, std::string_view base)
{
    // The length is compared first, so the substr calls cannot start past the end. For the base
    // "items.json" a match has 10 + 5 + 6 = 21 characters.
    if (name.size() != base.size() + kTempSuffix.size() + kTempTemplate.size() ||
        !name.starts_with(base) || name.substr(base.size(), kTempSuffix.size()) != kTempSuffix)
    {
        return false;
    }
    for (const char c : name.substr(base.size() + kTempSuffix.size()))
    {
        if (!isAsciiAlnum(c))
        {
            return false;
        }
    }
    return true;
}

} // namespace

void setDirectorySync(DirectorySync sync)
{
    gDirectorySync.store(sync);
}

Replacement replaceFileAtomically(const std::string& path, std::string_view data)
{
    // mkostemp creates the file with mode 0600 before anything is written.
    std::string tmpName = path;
    tmpName += kTempSuffix;
    tmpName += kTempTemplate;
    // mkostemp writes the chosen letters into its argument, so it needs a modifiable,
    // NUL-terminated buffer; the real name is copied back afterwards for the guard and the error
    // texts.
    std::vector<char> tmpl(tmpName.begin(), tmpName.end());
    tmpl.push_back('\0');
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    tmpName = tmpl.data();
    if (fd.get() < 0)
    {
        return {sysError("open", tmpName, errno), Error()};
    }
    TempFileGuard guard(tmpName);

    std::string_view rest = data;
    while (!rest.empty())
    {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return {sysError("write", tmpName, errno), Error()};
        }
        // write may accept fewer bytes than asked: if it takes 60 of 100, the loop goes round
        // again with the last 40. Empty data skips the loop and gives an empty file.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Must come before the rename; otherwise a power cut could leave the target's name pointing at
    // content that never reached the disk.
    if (::fsync(fd.get()) != 0)
    {
        return {sysError("sync", tmpName, errno), Error()};
    }
    // Some file systems report a delayed write error only at close, so the result is checked while
    // the old file is still in place.
    if (fd.release() != 0)
    {
        return {sysError("close", tmpName, errno), Error()};
    }
    if (::rename(tmpName.c_str(), path.c_str()) != 0)
    {
        return {sysError("rename " + tmpName, path, errno), Error()};
    }
    // The temporary name no longer exists, so the guard must not unlink it. Errors from here on go
    // into the warning slot, not the failed one.
    guard.commit();

    // The new content is the file from here on. Its name is durable only
    // once the directory itself is flushed; should that fail, say so.
    const std::string dir = directoryOf(path);
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0)
    {
        return {Error(), sysError("open", dir, errno)};
    }
    const DirectorySync sync = gDirectorySync.load();
    if ((sync != nullptr ? sync(dirFd.get()) : ::fsync(dirFd.get())) != 0)
    {
        return {Error(), sysError("sync", dir, errno)};
    }
    return {};
}

// Must not run while a replacement of the same path is under way, because that temporary file
// matches too. A directory that cannot be opened or read ends the loop quietly through ec.
void removeLeftoverTempFiles(const std::string& path)
{
    const std::string base = baseNameOf(path);
    std::error_code ec;
    std::filesystem::directory_iterator it(directoryOf(path), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        if (isTempNameFor(name, base))
        {
            // unlink(2), not a recursive removal: a directory of that name
            // is no temporary file of ours and stays.
            ::unlink(it->path().c_str());
        }
    }
}

std::string setAsideCorrupt(const std::string& path)
{
    for (std::size_t i = 0; i < kMaxCorruptCopies; ++i)
    {
        std::string aside = path + ".corrupt";
        if (i > 0)
        {
            aside += "." + std::to_string(i);
        }
        // The kernel checks and renames in one step, so an existing copy gives EEXIST and the loop
        // tries the next name.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
        {
            return aside;
        }
        if (errno == EINVAL || errno == ENOSYS)
        {
            // A file system without the no-replace rename: look first.
            struct stat st
            {
            };
            // lstat does not follow links, so even a dangling symbolic link counts as a taken
            // name.
            if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT &&
                std::rename(path.c_str(), aside.c_str()) == 0)
            {
                return aside;
            }
        }
        else if (errno != EEXIST)
        {
            // Other errors, such as a missing source file, would be the same for each name, so
            // trying on is pointless.
            return {};
        }
    }
    return {};
}

void setReadOpen(ReadOpen open)
{
    gReadOpen.store(open);
}

int openForReading(const std::string& path)
{
    const ReadOpen open = gReadOpen.load();
    return open != nullptr ? open(path.c_str()) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Reads from the descriptor's current position and leaves closing it to the caller. A regular file
// of 100000 bytes typically arrives as 65536, then 34464, then 0, which marks the end. On an error
// the part already read is dropped.
Result<std::string> readWholeFdOrError(int fd)
{
    std::string out;
    char buf[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            return {{}, makeError(std::string("read: ") + std::strerror(errno))};
        }
        if (n == 0)
        {
            return {std::move(out), Error()};
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace tg
