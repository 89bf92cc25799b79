#pragma once

#include "engine/http/checkpoint.h"

#include <QString>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace tolvern {

// An open handle on a folder (close-on-exec), taken when access to the folder begins: files
// are then created, looked up and placed relative to it, so that whatever later happens to
// the folder's path (renamed, replaced by a symbolic link) they land in that very folder.
class FolderHandle {
public:
    FolderHandle() = default;
    // Opens `folder` and checks that it is a folder. Throws PosixError naming it.
    static FolderHandle open(const QString& folder);
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Checks that `folder` is an open handle on a folder; throws PosixError naming `path`.
void requireFolderHandle(int folder, const QString& path);

// The handle a finished file is placed through: `folder` when the caller opened one as its
// access to the folder at `path` began (checked here), otherwise one opened now and kept in
// `own`, which must outlive its use.
int placementFolder(int folder, const QString& path, FolderHandle& own);

// After a file was placed through `folder`: throws DownloadError::message when `path` no
// longer leads to that folder (it was moved away or replaced meanwhile), naming where the
// folder is now when that is known, so that nobody is told the file is where it is not.
void requireFolderStillAt(int folder, const QString& path);

// What sits at `name` inside `folder`, without following a final symbolic link; none when
// nothing does. Throws PosixError (naming `path`) when the entry cannot be examined.
std::optional<struct stat> entryIn(int folder, const QString& name, const QString& path);

FileIdentity identityOf(const struct stat& st);

// The entry `name` inside `folder` (the open file `folder` itself when `name` is empty) as a
// placed file, without following a final symbolic link. Throws PosixError naming `path`.
PlacedFile placedFileAt(int folder, const QByteArray& name, const QString& path);

// Where the folder behind `folder` is now, as far as the system can tell; empty if unknown.
QString currentPathOf(int folder);

class JobFolder;

// Moves the finished file `fromName`, inside the job folder `from`, to `name` inside the
// folder `folder` without ever replacing an entry there (also not a dangling symbolic link);
// the file is reached through the job folder's handle only. `to` is the destination's full path,
// used in messages only. Within one file system this is a rename that refuses to replace (or
// link and unlink where the file system lacks it); across file systems the data is first
// copied into the folder under a temporary name and synced. `beforePlacing`, when given, is
// told the identity of the file that is about to take the name, before it does. The file
// keeps its permission bits without any exec, set-id or sticky bit and without write access
// for others. An existing entry throws DownloadError::message naming it; the file is then left
// in place. Returns the placed file as it took the name.
PlacedFile placeFileNoReplace(const JobFolder& from, const QString& fromName, int folder, const QString& name,
                              const QString& to, const std::function<void(const FileIdentity&)>& beforePlacing = {});

// The DownloadError thrown when `to` is taken by an entry that is not ours. `fetched`: the
// finished data waits in the cache; otherwise this attempt fetched nothing.
[[noreturn]] void throwDestinationExists(const QString& to, bool fetched = true);

} // namespace tolvern
