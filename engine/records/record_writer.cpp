/*
 * Writes, reads and copies the program's record files with plain POSIX calls. A record is replaced
 * by writing a uniquely named temporary file beside it, syncing it and renaming it onto the
 * target, so a reader finds either the old bytes or the new ones. removeRecordWriterLeftovers
 * clears the temporaries a crash left behind, recognising them with isRecordWriterTemporary. Reads
 * go through readAndClose, which refuses anything but a regular file and caps what it holds at a
 * bound. The writeAll helpers and copyFileData loop over short and interrupted system calls.
 */
#include "engine/records/record_writer.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/test_hooks.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tolvern {

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Creates `name` in `folder` (never over an existing entry, never through a link) with
// `pieces` and syncs it.
void writeExclusive(const QByteArrayList& pieces, int folder, const QByteArray& name, const QString& path)
{
    // O_EXCL fails on any existing entry and O_NOFOLLOW on a link, so neither an older file nor a
    // link placed at the name is ever written through.
    const int fd = ::openat(folder, name.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw PosixError(errno, QStringLiteral("创建文件"), path);
    // On any failure the descriptor is closed before rethrowing; the partly written file stays,
    // and the caller removes it.
    try {
        // The mode given to openat is narrowed by the umask; fchmod then sets exactly 0600.
        if (::fchmod(fd, 0600) != 0)
            throw PosixError(errno, QStringLiteral("设置文件权限"), path);
        writeAll(fd, pieces, path);
        if (::fsync(fd) != 0)
            throw PosixError(errno, QStringLiteral("同步文件"), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0)
        throw PosixError(errno, QStringLiteral("关闭文件"), path);
}

// Best effort: a folder that cannot be opened is skipped without an error, and a failed fsync is
// ignored.
void syncFolder(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

const QLatin1String kTemporaryPrefix(".jobs-");
const QLatin1String kTemporarySuffix(".tmp");

} // namespace

bool isRecordWriterTemporary(const QString& name)
{
    // The name must be exactly the prefix, 36 characters and the suffix (46 characters in all),
    // and those 36 characters must parse as a UUID; ".jobs-x.tmp" already fails on its length.
    if (name.size() != kTemporaryPrefix.size() + 36 + kTemporarySuffix.size() || !name.startsWith(kTemporaryPrefix)
        || !name.endsWith(kTemporarySuffix))
        return false;
    return json::parseUuid(name.mid(kTemporaryPrefix.size(), 36)).has_value();
}

void removeRecordWriterLeftovers(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // On success the DIR takes over fd, and closedir closes it; on failure fd is still owned here.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    // Names are gathered first and removed only after the listing, so the folder does not change
    // while readdir walks it.
    QList<QByteArray> leftovers;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (!isRecordWriterTemporary(QFile::decodeName(name)))
            continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link with a matching name report as a link, so it is neither
        // followed nor removed; failed unlinks below are ignored.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            leftovers.append(name);
    }
    for (const QByteArray& name : leftovers)
        ::unlinkat(fd, name.constData(), 0);
    ::closedir(listing);
}

void writeJobRecords(const QByteArray& data, const QString& target)
{
    writeJobRecords(QByteArrayList{data}, target);
}

void writeJobRecords(const QByteArrayList& pieces, const QString& target)
{
    const QFileInfo info(target);
    // The parent folder is opened, following links in its path, and Closer holds it until the
    // handle-based overload returns or throws.
    const QString folder = info.absolutePath();
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw PosixError(errno, QStringLiteral("创建文件"), target);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    writeJobRecords(pieces, fd, info.fileName(), target);
}

void writeJobRecords(const QByteArrayList& pieces, int folder, const QString& name, const QString& target)
{
    // A fresh UUID on each call keeps concurrent writers in one folder from sharing a temporary
    // name.
    const QByteArray temp = native(kTemporaryPrefix + json::uuidText(json::newUuid()) + kTemporarySuffix);
    const QString tempPath = QFileInfo(target).absolutePath() + QLatin1Char('/') + QFile::decodeName(temp);
    // Cleanup keeps a reference to temp, which is declared before it and so outlives it; after a
    // successful rename the unlink finds nothing, and otherwise it removes the temporary.
    struct Cleanup {
        int folder;
        const QByteArray& name;
        ~Cleanup() { ::unlinkat(folder, name.constData(), 0); }
    } cleanup{folder, temp};

    writeExclusive(pieces, folder, temp, tempPath);
    // The two crash points let tests stop the process just before and just after the rename, the
    // two states a reader can find.
    MORVANE_CRASH_POINT(QStringLiteral("renaming ") + name);
    // renameat swaps the target in one step: before it the old content is intact, and after it the
    // new content is complete and synced; the folder fsync that follows makes the rename itself
    // durable.
    if (::renameat(folder, temp.constData(), folder, native(name).constData()) != 0)
        throw PosixError(errno, QStringLiteral("替换记录文件"), target);
    ::fsync(folder);
    MORVANE_CRASH_POINT(QStringLiteral("renamed ") + name);
}

void writeAll(int fd, const char* data, qsizetype size, const QString& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno, QStringLiteral("写入文件"), path);
        }
        data += n;
        size -= n;
    }
}

void writeAll(int fd, const QByteArrayList& pieces, const QString& path)
{
    qsizetype next = 0;   // the first piece not yet handed to the kernel whole
    qsizetype offset = 0; // what of it was written already
    while (next < pieces.size()) {
        // At most IOV_MAX pieces go into one writev; the rest wait for the next round.
        iovec parts[IOV_MAX];
        int count = 0;
        for (qsizetype i = next; i < pieces.size() && count < IOV_MAX; ++i) {
            const qsizetype skip = i == next ? offset : 0;
            // A piece with nothing left, including an empty one, gets no iovec entry.
            if (pieces[i].size() == skip)
                continue;
            parts[count].iov_base = const_cast<char*>(pieces[i].constData() + skip);
            parts[count].iov_len = size_t(pieces[i].size() - skip);
            ++count;
        }
        // No entry at all means every remaining piece is empty, so everything has been written.
        if (count == 0)
            return;
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno, QStringLiteral("写入文件"), path);
        }
        // Steps past the pieces writev took whole. Example: with sizes 3 and 5 and n = 4, the
        // first piece is finished (n becomes 1) and offset becomes 1 in the second, so the next
        // round starts one byte into it.
        for (; next < pieces.size(); ++next, offset = 0) {
            const qsizetype left = pieces[next].size() - offset;
            if (n < left) {
                offset += n;
                break;
            }
            n -= left;
        }
    }
}

qint64 copyFileData(int from, int to, const QString& source, const QString& target)
{
    qint64 copied = 0;
    for (;;) {
        // Copies up to 1 GiB per call between the current offsets of both descriptors; a return of
        // 0 means the source is exhausted.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n == 0)
            return copied;
        if (errno == EINTR)
            continue;
        // These errors mean the kernel cannot copy between these two files. The code then falls
        // back to read and write, continuing from the offsets copy_file_range advanced, so bytes
        // already counted are not copied twice.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw PosixError(errno, QStringLiteral("复制文件"), target);
        break;
    }
    static thread_local char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno, QStringLiteral("读取文件"), source);
        }
        if (n == 0)
            return copied;
        writeAll(to, buffer, n, target);
        copied += n;
    }
}

void writeNewFile(const QByteArray& data, const QString& path)
{
    // created becomes true only once the file is complete, synced and closed. A failure before
    // that removes the entry, except when the open itself failed with EEXIST, because then the
    // entry was already there.
    bool created = false;
    try {
        writeExclusive({data}, AT_FDCWD, native(path), path);
        created = true;
        syncFolder(QFileInfo(path).absolutePath());
    } catch (const PosixError& e) {
        // Leave nothing half-written behind, but never remove what was there before.
        if (!created && e.code() != EEXIST)
            ::unlink(native(path).constData());
        throw;
    }
}

FormatError notRegularFile(const QString& path)
{
    return FormatError(QStringLiteral("“%1”不是普通文件，未作为记录读取。").arg(path));
}

QByteArray readWholeFile(const QString& path, qsizetype bound)
{
    // O_NONBLOCK keeps open from blocking on a FIFO that has no writer; readAndClose clears it
    // before reading.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw PosixError(errno, QStringLiteral("读取文件"), path);
    return readAndClose(fd, path, bound);
}

QByteArray readAndClose(int fd, const QString& path, qsizetype bound, Beyond beyond)
{
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto tooLarge = [&] {
        // A bound of whole mebibytes prints as such: kCheckpointBound, 128 << 20, prints as 128
        // MiB, while a bound of 1000 prints as 1000 bytes.
        const QString limit = bound % (1 << 20) == 0 ? QStringLiteral("%1 MiB").arg(bound >> 20)
                                                     : QStringLiteral("%1 字节").arg(bound);
        return FormatError(QStringLiteral("“%1”超过记录文件的上限 %2，未读取。").arg(path, limit));
    };
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw PosixError(errno, QStringLiteral("读取文件"), path);
    // The check is made on the open descriptor, so what is read is the entry that was checked,
    // even if the path changes meanwhile.
    if (!S_ISREG(st.st_mode))
        throw notRegularFile(path);
    // The stat size rejects a file that is known to be too large before any byte is read; with
    // Beyond::cut such a file is read up to the bound instead.
    if (st.st_size > bound && beyond == Beyond::refuse)
        throw tooLarge();
    // A regular file is read in full in any case; the flag only kept open() from waiting.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    // One byte past the bound tells a file that grew while it was read.
    const qsizetype limit = beyond == Beyond::refuse ? bound + 1 : bound;
    QByteArray out;
    out.reserve(qsizetype(std::min<qint64>(std::max<qint64>(st.st_size, 0), limit)));
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, size_t(std::min<qsizetype>(sizeof buf, limit - out.size())));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno, QStringLiteral("读取文件"), path);
        }
        if (n == 0)
            break;
        out.append(buf, n);
    }
    // This is reachable only with Beyond::refuse. Having read bound + 1 bytes means the file is
    // longer than the bound, even if it grew after fstat.
    if (out.size() > bound)
        throw tooLarge();
    return out;
}

bool entryExists(const QString& path)
{
    struct stat st;
    // lstat does not follow a final link, so a dangling link still counts as existing.
    return ::lstat(native(path).constData(), &st) == 0;
}

void makeDirectories(const QString& path)
{
    // Each component is created in turn from the root down; for "/a/b" that is "/a" and then
    // "/a/b".
    const QString clean = QFileInfo(path).absoluteFilePath();
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += QLatin1Char('/') + part;
        if (::mkdir(native(current).constData(), 0700) != 0) {
            if (errno != EEXIST)
                throw PosixError(errno, QStringLiteral("创建文件夹"), current);
            struct stat st;
            // An existing entry is accepted only when stat, which follows links, finds a folder: a
            // link to a folder passes, while a file fails with ENOTDIR.
            if (::stat(native(current).constData(), &st) != 0)
                throw PosixError(errno, QStringLiteral("创建文件夹"), current);
            if (!S_ISDIR(st.st_mode))
                throw PosixError(ENOTDIR, QStringLiteral("创建文件夹"), current);
        }
    }
}

} // namespace tolvern
