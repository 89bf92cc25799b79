#pragma once

#include "engine/records/record_writer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <sys/types.h>

namespace tolvern {

// A job's folder of partial data (checkpoints, part files, staging, the refresh journal),
// opened once for an attempt or a refresh without following a symbolic link. Everything inside
// it is created, opened, renamed and removed relative to that handle, never through the path:
// a folder swapped for a link meanwhile is never written through. Copies share the handle.
class JobFolder {
public:
    // Opens the folder at `path` (creating it 0700, with missing parents, unless `create` is
    // false). Throws DownloadError when a symbolic link or anything but a folder is there,
    // PosixError for other failures.
    static JobFolder open(const QString& path, bool create = true);
    // The folder `name` inside this one, created 0700 when missing, opened the same way.
    JobFolder subfolder(const QString& name) const;

    int fd() const;
    const QString& path() const { return path_; }
    QString filePath(const QString& name) const { return path_ + QLatin1Char('/') + name; }

    // Throws DownloadError when the path no longer leads to this folder: it was moved away,
    // removed, or replaced by a link or by another folder.
    void requireInPlace() const;

    // Whether any entry (also a link) is at `name`.
    bool contains(const QString& name) const;
    // The size of the regular file `name`; -1 when there is none (a link does not count).
    qint64 regularFileSize(const QString& name) const;
    // Opens `name` with `flags`, never through a link (O_NOFOLLOW and O_CLOEXEC are added).
    // Throws PosixError naming the file, with `what` as the failed operation.
    int openFile(const QString& name, int flags, const QString& what, mode_t mode = 0600) const;
    // The whole file `name`, read as readWholeFile reads a record: without waiting, only a
    // regular file of at most `bound` bytes, and here never through a link (a link counts as
    // not a regular file). Throws FormatError for anything else, PosixError when the file
    // cannot be opened or read.
    QByteArray read(const QString& name, qsizetype bound = kCheckpointBound) const;
    // Up to `size` first bytes of the regular file `name`, opened the same way; throws the same.
    QByteArray head(const QString& name, int size) const;
    // Replaces the file `name` with `data` through the crash-safe record writer, after making
    // sure the folder is still in place.
    void write(const QString& name, const QByteArray& data) const;
    // Removes the entry `name` (a link as a link); a missing one counts as removed. Throws
    // PosixError.
    void remove(const QString& name) const;
    // Removes the folder `name` with everything in it, links removed and never followed; a
    // missing one counts as removed. Throws PosixError.
    void removeTree(const QString& name) const;

private:
    struct Handle;
    std::shared_ptr<const Handle> handle_;
    QString path_;
};

// The names in the open folder `folder` (at `path`, for messages), "." and ".." left out, in
// the order the file system gives them. Throws PosixError.
QList<QByteArray> folderEntryNames(int folder, const QString& path);

// Empties the open folder `folder` (at `path`, for messages) entry by entry, through handles
// only: a link put in place of a folder meanwhile is removed as a link. Throws PosixError.
void removeFolderContents(int folder, const QString& path);

} // namespace tolvern
