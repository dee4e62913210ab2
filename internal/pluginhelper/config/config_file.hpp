#pragma once
// Replacing a file on disk without ever leaving it half-written: the new
// content goes to a temporary file in the same directory (created with mode
// 0600 before any byte is written), is flushed with fsync, renamed over the
// target, and the directory is flushed too. On any failure the temporary
// file is removed and the target keeps its previous content. A process that
// dies part-way leaves its temporary file behind ("<name>.tmp-" and six
// letters or digits); removeLeftoverTempFiles clears those.

#include "common/error.hpp"

#include <string>
#include <string_view>

namespace tg
{

// Replaces path with data; the empty Error on success, else what failed,
// e.g. "write /mnt/storage/items.json.tmp-Ab12Cd: file too large".
Error replaceFileAtomically(const std::string& path, std::string_view data);

// Removes the temporary files that interrupted replacements of path left
// in its directory, and nothing else: only entries named like the
// temporary files of replaceFileAtomically for this very path.
void removeLeftoverTempFiles(const std::string& path);

// Whole content of an open file; a read error ends the read and keeps what
// was read.
std::string readWholeFd(int fd);

} // namespace tg
