#pragma once
// Replacing a file on disk without ever leaving it half-written: the new
// content goes to a temporary file in the same directory (created with mode
// 0600 before any byte is written), is flushed with fsync, renamed over the
// target, and the directory is flushed too. A failure before the rename
// removes the temporary file and the target keeps its previous content: the
// replacement failed. Once the rename is done the new content is the file,
// whatever follows: a failure to flush the directory is only a warning (the
// new name might not survive a power cut yet), never a failed save. A
// process that dies part-way leaves its temporary file behind ("<name>.tmp-"
// and six letters or digits); removeLeftoverTempFiles clears those.

#include "common/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tg
{

// How a replacement ended.
struct Replacement
{
    // The file was not replaced and keeps its previous content, e.g.
    // "write /mnt/storage/items.json.tmp-Ab12Cd: File too large".
    Error failed;
    // The new content is in place, but flushing the directory failed, e.g.
    // "sync /mnt/storage: Input/output error".
    Error warning;
};

Replacement replaceFileAtomically(const std::string& path, std::string_view data);

// The directory flush after the rename: fsync(2) unless a test installs
// another function (nullptr puts fsync back).
using DirectorySync = int (*)(int fd);
void setDirectorySync(DirectorySync sync);

// Removes the temporary files that interrupted replacements of path left
// in its directory, and nothing else: only entries named like the
// temporary files of replaceFileAtomically for this very path.
void removeLeftoverTempFiles(const std::string& path);

// Names kept for unreadable files: ".corrupt" and ".corrupt.1" to ".corrupt.9".
inline constexpr std::size_t kMaxCorruptCopies = 10;

// Moves a file that was read whole but holds no valid content aside under
// the first free name of "<path>.corrupt", "<path>.corrupt.1" ...
// "<path>.corrupt.9", never over an earlier one. The name it got, or the
// empty text when every name is taken or the move failed (the file then
// stays where it is).
std::string setAsideCorrupt(const std::string& path);

// Opens path for reading: open(2) with O_RDONLY | O_CLOEXEC, unless a test
// installs another function (nullptr puts open back). -1 and errno on
// failure.
using ReadOpen = int (*)(const char* path);
void setReadOpen(ReadOpen open);
int openForReading(const std::string& path);

// Whole content of an open file, or the read error.
Result<std::string> readWholeFdOrError(int fd);

} // namespace tg
