/*
 * Moves a finished download from its job folder into a destination folder without ever replacing
 * an existing entry, working through open directory descriptors rather than paths.
 * placeFileNoReplace first checks that the source is a regular file and strips permission bits
 * outside 0644. It then tries moveWithin, which uses a rename that refuses to replace and falls
 * back to link plus unlink. If neither can be used, it copies straight to the final name. Across
 * file systems it copies to a hidden temporary name in the destination and then moves that into
 * place. copyExclusive creates its target with O_EXCL and removes any partial output on failure.
 * FolderHandle owns a directory descriptor, and the other helpers inspect entries, identities and
 * times relative to such descriptors.
 */
#include "engine/http/file_placement.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/job_folder.h"
#include "engine/records/record_writer.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tolvern {

namespace {

// Gives the local 8-bit file-name encoding that the POSIX calls below take.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// The bits a placed file may keep: read and write for the owner, read for group and others. Exec,
// set-id, sticky and group or other write are all removed, so 0775 becomes 0644 and 0600 stays
// 0600.
constexpr mode_t kAllowedBits = 0644;

void dropUnsafeBits(int folder, const QByteArray& name, const QString& path, mode_t mode)
{
    // Masking with 07777 ignores the file-type bits of st_mode. fchmodat runs only when a
    // disallowed bit is present: for 0664, 0664 & ~0644 is 0020, which is non-zero, so the mode
    // becomes 0644.
    if ((mode & 07777 & ~kAllowedBits) != 0 && ::fchmodat(folder, name.constData(), mode & kAllowedBits, 0) != 0)
        throw PosixError(errno, QStringLiteral("设置文件权限"), path);
}

// placed means the file now has the name. crossDevice means the source and destination are on
// different file systems, so the data must be copied. unsupported means neither a no-replace
// rename nor a hard link works there, so the file is copied directly.
enum class Outcome { placed, crossDevice, unsupported };

// A file to place: a name inside the open folder `folder`, and its path for messages.
struct Source {
    int folder = AT_FDCWD;
    QByteArray name;
    QString path;
};

// Same file system: rename without replacing, else link + unlink.
Outcome moveWithin(const Source& from, int folder, const QByteArray& name, const QString& to)
{
    // renameat2 with RENAME_NOREPLACE fails with EEXIST, atomically, when anything holds the name,
    // including a dangling symbolic link.
    if (::renameat2(from.folder, from.name.constData(), folder, name.constData(), RENAME_NOREPLACE) == 0)
        return Outcome::placed;
    int err = errno;
    if (err == EEXIST)
        throwDestinationExists(to);
    if (err == EXDEV)
        return Outcome::crossDevice;
    // EINVAL, ENOSYS and EOPNOTSUPP come from a kernel or file system without RENAME_NOREPLACE, so
    // only those lead on to the link attempt; any other error is final.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        throw PosixError(err, QStringLiteral("移动已完成的文件"), to);

    // linkat also refuses an existing name, so linking and then unlinking keeps the no-replace
    // rule; the source name is dropped only once the new link exists.
    if (::linkat(from.folder, from.name.constData(), folder, name.constData(), 0) == 0) {
        ::unlinkat(from.folder, from.name.constData(), 0);
        return Outcome::placed;
    }
    err = errno;
    if (err == EEXIST)
        throwDestinationExists(to);
    if (err == EXDEV)
        return Outcome::crossDevice;
    // File systems that forbid hard links report one of these codes; the caller then copies the
    // file instead.
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)
        return Outcome::unsupported;
    throw PosixError(err, QStringLiteral("移动已完成的文件"), to);
}

// Copies `from` into a file created as `name` in `folder` (never over an existing entry) and
// syncs it; tells its identity before it is closed and returns the file as placed.
PlacedFile copyExclusive(const Source& from, int folder, const QByteArray& name, const QString& to, mode_t mode,
                         const std::function<void(const FileIdentity&)>& created = {})
{
    const int in = ::openat(from.folder, from.name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        throw PosixError(errno, QStringLiteral("读取文件"), from.path);
    // O_EXCL makes creation fail with EEXIST if the name appeared meanwhile. Mode 0600 keeps the
    // data private until fchmod sets the final bits.
    const int out = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        if (err == EEXIST)
            throwDestinationExists(to);
        throw PosixError(err, QStringLiteral("创建文件"), to);
    }
    PlacedFile copy;
    // Any failure after creation closes both descriptors and removes the partial target, so no
    // half-written file is left under the name.
    try {
        copyFileData(in, out, from.path, to);
        if (::fchmod(out, mode & kAllowedBits) != 0)
            throw PosixError(errno, QStringLiteral("设置文件权限"), to);
        if (::fsync(out) != 0)
            throw PosixError(errno, QStringLiteral("同步文件"), to);
        // The empty name makes placedFileAt read the open descriptor itself, so the identity and
        // times describe exactly the file written.
        copy = placedFileAt(out, {}, to);
        if (created)
            created(copy.identity);
    } catch (...) {
        ::close(in);
        ::close(out);
        ::unlinkat(folder, name.constData(), 0);
        throw;
    }
    ::close(in);
    // close can report a delayed write error; the copy is then removed and counted as failed.
    if (::close(out) != 0) {
        const int err = errno;
        ::unlinkat(folder, name.constData(), 0);
        throw PosixError(err, QStringLiteral("关闭文件"), to);
    }
    return copy;
}

} // namespace

FolderHandle FolderHandle::open(const QString& folder)
{
    FolderHandle handle;
    // The plain read-only open is tried first. On EACCES, an O_PATH descriptor is still usable as
    // the base of the *at calls, though its entries cannot be listed.
    handle.fd_ = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle.fd_ < 0 && errno == EACCES)
        handle.fd_ = ::open(native(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (handle.fd_ < 0)
        throw PosixError(errno, QStringLiteral("访问保存位置"), folder);
    requireFolderHandle(handle.fd_, folder);
    return handle;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept
{
    if (this != &other) {
        // The descriptor held now is closed before the other one is adopted; the self-assignment
        // guard keeps it from closing the descriptor it is about to take.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void requireFolderHandle(int folder, const QString& path)
{
    struct stat st;
    if (::fstat(folder, &st) != 0)
        throw PosixError(errno, QStringLiteral("访问保存位置"), path);
    if (!S_ISDIR(st.st_mode))
        throw PosixError(ENOTDIR, QStringLiteral("访问保存位置"), path);
}

int placementFolder(int folder, const QString& path, FolderHandle& own)
{
    // A negative `folder` means the caller holds no handle of its own.
    if (folder >= 0) {
        requireFolderHandle(folder, path);
        return folder;
    }
    // The returned descriptor belongs to `own` and stays valid only while `own` does.
    own = FolderHandle::open(path);
    return own.fd();
}

void requireFolderStillAt(int folder, const QString& path)
{
    struct stat byHandle, byPath;
    if (::fstat(folder, &byHandle) != 0)
        throw PosixError(errno, QStringLiteral("访问保存位置"), path);
    // The two are the same folder when device and inode match. If stat on the path fails, for
    // example because the folder is gone, the code reports the error below.
    if (::stat(native(path).constData(), &byPath) == 0 && byPath.st_dev == byHandle.st_dev
        && byPath.st_ino == byHandle.st_ino)
        return;
    // The /proc link of a removed folder ends in " (deleted)", which selects the message that
    // names no current location.
    const QString now = currentPathOf(folder);
    throw DownloadError::message(
        now.isEmpty() || now.endsWith(QLatin1String(" (deleted)"))
            ? QStringLiteral("下载期间保存目录“%1”被移走或替换，文件已放入原来的文件夹，没有写到替换后的位置。").arg(path)
            : QStringLiteral("下载期间保存目录“%1”被移走或替换，文件已放入原来的文件夹（现在位于“%2”），没有写到替换后的位置。")
                  .arg(path, now));
}

std::optional<struct stat> entryIn(int folder, const QString& name, const QString& path)
{
    struct stat st;
    // Not following the link means a dangling symbolic link still counts as an existing entry.
    if (::fstatat(folder, native(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return st;
    if (errno == ENOENT)
        return std::nullopt;
    throw PosixError(errno, QStringLiteral("读取文件信息"), path);
}

FileIdentity identityOf(const struct stat& st)
{
    return FileIdentity{quint64(st.st_dev), quint64(st.st_ino)};
}

namespace {

// Seconds and nanoseconds are joined by a dot, and the nanoseconds are not zero-padded: 5 s and 7
// ns give "5.7".
QString timeText(qint64 seconds, quint32 nanoseconds)
{
    return QStringLiteral("%1.%2").arg(seconds).arg(nanoseconds);
}

} // namespace

PlacedFile placedFileAt(int folder, const QByteArray& name, const QString& path)
{
    const int flags = AT_SYMLINK_NOFOLLOW | (name.isEmpty() ? AT_EMPTY_PATH : 0);
    struct statx sx {};
    // The major and minor numbers are combined with makedev so that the identity matches st_dev,
    // which identityOf uses in the fallback path.
    if (::statx(folder, name.constData(), flags, STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MTIME, &sx) == 0) {
        PlacedFile placed{FileIdentity{quint64(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino}, {},
                          qint64(sx.stx_size)};
        // The birth time is filled in only when the file system reports it; otherwise it stays
        // empty.
        if (sx.stx_mask & STATX_BTIME)
            placed.birth = timeText(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
        if (sx.stx_mask & STATX_MTIME)
            placed.modified = timeText(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        return placed;
    }
    // Without statx (an old kernel, or a sandbox that refuses it) there is no birth time.
    if (errno != ENOSYS && errno != EPERM)
        throw PosixError(errno, QStringLiteral("读取文件信息"), path);
    // This fallback has no birth time, but the modification time is always filled in.
    struct stat st;
    if (::fstatat(folder, name.constData(), &st, flags) != 0)
        throw PosixError(errno, QStringLiteral("读取文件信息"), path);
    return PlacedFile{identityOf(st), {}, qint64(st.st_size), timeText(st.st_mtim.tv_sec, quint32(st.st_mtim.tv_nsec))};
}

QString currentPathOf(int folder)
{
    char buffer[PATH_MAX + 1];
    // /proc/self/fd/N is a symbolic link to the path the kernel currently holds for descriptor N.
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(folder);
    // readlink does not add a terminating NUL, so only n bytes are used. A result that does not
    // start with '/' (such as a pseudo-file name) counts as unknown.
    const ssize_t n = ::readlink(link.constData(), buffer, PATH_MAX);
    if (n <= 0 || buffer[0] != '/')
        return {};
    return QFile::decodeName(QByteArray(buffer, n));
}

void throwDestinationExists(const QString& to, bool fetched)
{
    if (fetched)
        throw DownloadError::message(
            QStringLiteral("保存位置已有同名项目“%1”，下载的文件没有覆盖它，已保留在缓存中；移走或改名该项目后重试即可完成。")
                .arg(to));
    throw DownloadError::message(
        QStringLiteral("保存位置已有同名项目“%1”，它不是本任务下载的文件，没有覆盖它；本次没有下载任何数据。请移走或改名该项目后重试。")
            .arg(to));
}

PlacedFile placeFileNoReplace(const JobFolder& from, const QString& fromName, int folder, const QString& name,
                              const QString& to, const std::function<void(const FileIdentity&)>& beforePlacing)
{
    // The source is reached only through the job folder's descriptor, never by its path.
    const Source source{from.fd(), native(fromName), from.filePath(fromName)};
    struct stat st;
    if (::fstatat(source.folder, source.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw PosixError(errno, QStringLiteral("读取文件信息"), source.path);
    // Anything but a regular file, such as a symbolic link, directory or device, is refused with
    // EINVAL.
    if (!S_ISREG(st.st_mode))
        throw PosixError(EINVAL, QStringLiteral("移动已完成的文件"), source.path);
    // The bits are dropped on the source before the move, so a rename carries the reduced mode;
    // the copy paths apply the mask themselves.
    dropUnsafeBits(source.folder, source.name, source.path, st.st_mode);

    const QByteArray target = native(name);
    // A rename keeps the file as it is: what it is now is what takes the name.
    const PlacedFile moved = placedFileAt(source.folder, source.name, source.path);
    // The callback is given the source's identity because a rename or link keeps that same inode
    // under the new name.
    if (beforePlacing)
        beforePlacing(identityOf(st));
    switch (moveWithin(source, folder, target, to)) {
    case Outcome::placed:
        ::fsync(folder);
        return moved;
    case Outcome::unsupported: {
        // With neither rename nor link available, the data is copied under the final name and the
        // source is then removed. copyExclusive tells the callback a second time, now with the new
        // copy's identity.
        const PlacedFile copy = copyExclusive(source, folder, target, to, st.st_mode, beforePlacing);
        ::unlinkat(source.folder, source.name.constData(), 0);
        ::fsync(folder);
        return copy;
    }
    case Outcome::crossDevice:
        break;
    }

    // This early check avoids a wasted copy; the final move still refuses to replace an entry that
    // appears in the meantime.
    if (entryIn(folder, name, to))
        throwDestinationExists(to);
    // The temporary name is hidden by a leading dot and built from at most 64 characters of the
    // name, a fixed tag, 8 characters of a new UUID and ".tmp". It sits in the destination folder,
    // so the last step is a rename within one file system.
    const QByteArray temp = native(QStringLiteral(".") + name.left(64) + QStringLiteral(".morvane-")
                                   + json::uuidText(json::newUuid()).left(8) + QStringLiteral(".tmp"));
    PlacedFile copy = copyExclusive(source, folder, temp, to, st.st_mode, beforePlacing);
    try {
        // Both names are in the same folder, so crossDevice cannot occur here. If the temporary
        // file cannot be moved, the data is copied once more from the source under the final name
        // and the temporary file is deleted.
        if (moveWithin(Source{folder, temp, to}, folder, target, to) == Outcome::unsupported) {
            copy = copyExclusive(source, folder, target, to, st.st_mode, beforePlacing);
            ::unlinkat(folder, temp.constData(), 0);
        }
    } catch (...) {
        ::unlinkat(folder, temp.constData(), 0);
        throw;
    }
    ::fsync(folder);
    ::unlinkat(source.folder, source.name.constData(), 0);
    return copy;
}

} // namespace tolvern
