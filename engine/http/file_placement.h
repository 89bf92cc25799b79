#pragma once

#include <QString>

namespace tolvern {

// Moves the finished file `from` to `to` without ever replacing an entry at `to` (also not a
// dangling symbolic link). Within one file system this is a rename that refuses to replace
// (or link and unlink where the file system lacks it); across file systems the data is first
// copied into `to`'s folder under a temporary name and synced. The file keeps its permission
// bits without any exec, set-id or sticky bit and without write access for others. An
// existing entry throws DownloadError::message naming it; `from` is then left in place.
void placeFileNoReplace(const QString& from, const QString& to);

// The DownloadError thrown when `to` is taken.
[[noreturn]] void throwDestinationExists(const QString& to);

} // namespace tolvern
