#pragma once

#include "engine/values/errors.h"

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

// The most each kind of record file may hold. A larger one is refused before it is read, so
// that no record, whatever was put in its place, makes the program hold more than this.
//
// "jobs.json", its backups and the link-refresh journals (a journal holds rows of the same
// form, and a checkpoint). Versions that kept every inline manifest without a limit left
// records of 177 MB, which load today and must go on loading; this leaves them room to have
// grown to nearly three times that before the update.
inline constexpr qsizetype kJobRecordsBound = qsizetype(512) << 20;
// "checkpoint.json" and "media-checkpoint.json": one entry per piece, or per media segment
// with its link and hash. A day of a live stream in two-second segments over several tracks
// comes to tens of MB.
inline constexpr qsizetype kCheckpointBound = qsizetype(128) << 20;
// "preferences.json" and the folder grants ("directory-access.json" and the older
// "folder-authorizations.json" and "download-folder.bookmark"): a few numbers, the names of
// the paused queues and one path with a short identity per granted folder. Kilobytes in use;
// this leaves room for tens of thousands of grants.
inline constexpr qsizetype kSettingsBound = qsizetype(16) << 20;

// What a reader does with a file longer than its bound: refuse it, or keep its first bytes.
enum class Beyond { refuse, cut };

// Reads the record file at `path` whole (a symbolic link to a regular file is followed). The
// file is opened without waiting (a FIFO or a device never holds the caller up) and read only
// when it is a regular file of at most `bound` bytes: anything else throws FormatError, as a
// record that cannot be decoded does. Throws PosixError when it cannot be opened or read.
// Without a bound the largest one applies.
QByteArray readWholeFile(const QString& path, qsizetype bound = kJobRecordsBound);
// The same for the file `fd` opened with O_NONBLOCK (`path` in messages), read from where it
// stands; it is closed in every case. With Beyond::cut a longer file gives its first `bound`
// bytes.
QByteArray readAndClose(int fd, const QString& path, qsizetype bound, Beyond beyond = Beyond::refuse);
// The FormatError readAndClose throws for an entry that is not a regular file.
FormatError notRegularFile(const QString& path);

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
