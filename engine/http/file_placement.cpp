#include "engine/http/file_placement.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern {

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

constexpr mode_t kAllowedBits = 0644;

void syncFolderOf(const QString& path)
{
    const int fd = ::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

void dropUnsafeBits(const QString& path)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0)
        throw PosixError(errno, QStringLiteral("读取文件信息"), path);
    if ((st.st_mode & 07777 & ~kAllowedBits) != 0 && ::chmod(native(path).constData(), st.st_mode & kAllowedBits) != 0)
        throw PosixError(errno, QStringLiteral("设置文件权限"), path);
}

enum class Outcome { placed, crossDevice, unsupported };

// Same file system: rename without replacing, else link + unlink.
Outcome moveWithin(const QString& from, const QString& to)
{
    const QByteArray f = native(from), t = native(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return Outcome::placed;
    int err = errno;
    if (err == EEXIST)
        throwDestinationExists(to);
    if (err == EXDEV)
        return Outcome::crossDevice;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        throw PosixError(err, QStringLiteral("移动已完成的文件"), to);

    if (::link(f.constData(), t.constData()) == 0) {
        ::unlink(f.constData());
        return Outcome::placed;
    }
    err = errno;
    if (err == EEXIST)
        throwDestinationExists(to);
    if (err == EXDEV)
        return Outcome::crossDevice;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)
        return Outcome::unsupported;
    throw PosixError(err, QStringLiteral("移动已完成的文件"), to);
}

// Copies `from` into a file created at `to` (never over an existing entry) and syncs it.
void copyExclusive(const QString& from, const QString& to, mode_t mode)
{
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw PosixError(errno, QStringLiteral("读取文件"), from);
    const int out = ::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        if (err == EEXIST)
            throwDestinationExists(to);
        throw PosixError(err, QStringLiteral("创建文件"), to);
    }
    try {
        copyFileData(in, out, from, to);
        if (::fchmod(out, mode & kAllowedBits) != 0)
            throw PosixError(errno, QStringLiteral("设置文件权限"), to);
        if (::fsync(out) != 0)
            throw PosixError(errno, QStringLiteral("同步文件"), to);
    } catch (...) {
        ::close(in);
        ::close(out);
        ::unlink(native(to).constData());
        throw;
    }
    ::close(in);
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(native(to).constData());
        throw PosixError(err, QStringLiteral("关闭文件"), to);
    }
}

} // namespace

void throwDestinationExists(const QString& to)
{
    throw DownloadError::message(
        QStringLiteral("目标位置已有同名项目“%1”，下载的文件没有覆盖它，已保留在缓存中。").arg(QFileInfo(to).fileName()));
}

void placeFileNoReplace(const QString& from, const QString& to)
{
    struct stat st;
    if (::lstat(native(from).constData(), &st) != 0)
        throw PosixError(errno, QStringLiteral("读取文件信息"), from);
    if (!S_ISREG(st.st_mode))
        throw PosixError(EINVAL, QStringLiteral("移动已完成的文件"), from);
    dropUnsafeBits(from);

    switch (moveWithin(from, to)) {
    case Outcome::placed:
        syncFolderOf(to);
        return;
    case Outcome::unsupported:
        copyExclusive(from, to, st.st_mode);
        ::unlink(native(from).constData());
        syncFolderOf(to);
        return;
    case Outcome::crossDevice:
        break;
    }

    struct stat existing;
    if (::lstat(native(to).constData(), &existing) == 0)
        throwDestinationExists(to);
    const QFileInfo target(to);
    const QString temp = target.absolutePath() + QStringLiteral("/.") + target.fileName().left(64)
        + QStringLiteral(".morvane-") + json::uuidText(json::newUuid()).left(8) + QStringLiteral(".tmp");
    copyExclusive(from, temp, st.st_mode);
    try {
        if (moveWithin(temp, to) == Outcome::unsupported) {
            copyExclusive(temp, to, st.st_mode);
            ::unlink(native(temp).constData());
        }
    } catch (...) {
        ::unlink(native(temp).constData());
        throw;
    }
    syncFolderOf(to);
    ::unlink(native(from).constData());
}

} // namespace tolvern
