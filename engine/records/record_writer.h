#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

namespace tolvern {

// Replaces the file at `target` with `data` so that a reader sees either the old or the new
// content, never a part, even after a crash or power cut. The bytes go to a new file
// ".jobs-<UUID>.tmp" beside the target (created 0600, never over an existing file), which is
// synced and renamed onto the target; the folder is synced after the rename. The temporary
// file is removed whatever happens. Throws PosixError carrying errno.
void writeJobRecords(const QByteArray& data, const QString& target);
// The same with the content given in pieces, written in order.
void writeJobRecords(const QByteArrayList& pieces, const QString& target);
// The same inside the open folder `folder`, relative to that handle: `name` is replaced there
// and neither it nor the temporary file is reached through a symbolic link. `target` names the
// file in messages.
void writeJobRecords(const QByteArrayList& pieces, int folder, const QString& name, const QString& target);

// Whether `name` is one of writeJobRecords's temporary files (".jobs-<UUID>.tmp").
bool isRecordWriterTemporary(const QString& name);

// Removes writeJobRecords's temporary files that a crash left in `folder`: regular files with
// that name pattern only, nothing else and no link followed. Errors are ignored (a folder that
// cannot be read keeps its leftovers). Call it only while no write can be under way.
void removeRecordWriterLeftovers(const QString& folder);

// Writes `data` to `path` only when nothing exists there (O_EXCL), 0600, synced.
void writeNewFile(const QByteArray& data, const QString& path);

// Reads a whole file; throws PosixError.
QByteArray readWholeFile(const QString& path);
// Reads the open file `fd` (`path` in messages) from where it stands to its end, or up to
// `limit` bytes when one is given, then closes it. Throws PosixError.
QByteArray readAndClose(int fd, const QString& path, qsizetype limit = -1);

// True when any entry (also a dangling symbolic link) exists at `path`.
bool entryExists(const QString& path);

// Creates `path` and missing parents with 0700; throws PosixError.
void makeDirectories(const QString& path);

// Writes all `size` bytes to `fd`, retrying short and interrupted writes; throws PosixError
// naming `path`.
void writeAll(int fd, const char* data, qsizetype size, const QString& path);
// The same for pieces written one after another (gathered, a few system calls in all).
void writeAll(int fd, const QByteArrayList& pieces, const QString& path);

// Appends what is left of `from` (from its current offset) to `to`: copy_file_range where
// the file systems allow it, else read and write. Returns the bytes copied; throws PosixError.
qint64 copyFileData(int from, int to, const QString& source, const QString& target);

} // namespace tolvern
