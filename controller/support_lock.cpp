/*
 * Implements SupportFolderLock with flock on a lock file inside the support folder. acquire
 * creates the folder and tries the lock once. confirm checks that the held descriptor still points
 * to the file at the lock path by comparing device and inode, and takes a fresh lock when it does
 * not. Once another process holds the lock, the outcome stays heldElsewhere. refusal turns a
 * blocking outcome into a message for the user.
 */
#include "support_lock.h"

#include "engine/records/record_writer.h"
#include "engine/values/errors.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace tolvern;

namespace {

QByteArray lockPath(const QString& support)
{
    return QFile::encodeName(support + QLatin1Char('/') + SupportFolderLock::kFileName);
}

// Opens the folder's lock file and tries the lock once, without waiting: the locked
// descriptor, or -1 and the errno value that refused it.
std::pair<int, int> tryLock(const QString& support)
{
    const QByteArray path = lockPath(support);
    // The lock is never inherited by programs started from here (a viewer opened on a
    // download must not keep the folder claimed), and a link in its place is not followed.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // On a read-only filesystem or without write permission, the file is opened read-only instead;
    // flock does not need write access.
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {-1, errno};
    int result;
    // A call interrupted by a signal is retried rather than reported.
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return {fd, 0};
    // errno is saved before close, because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return {-1, error};
}

} // namespace

SupportFolderLock SupportFolderLock::acquire(const QString& support)
{
    try {
        makeDirectories(support);
    } catch (const std::exception& e) {
        // A folder that cannot be made gives noFolder, which still admits the application but
        // holds no descriptor.
        return SupportFolderLock(Outcome::noFolder, -1, support, describe(e));
    }
    const auto [fd, error] = tryLock(support);
    if (fd >= 0)
        return SupportFolderLock(Outcome::locked, fd, support, {});
    // EWOULDBLOCK means another process holds the lock; any other errno is a failure.
    if (error == EWOULDBLOCK)
        return SupportFolderLock(Outcome::heldElsewhere, -1, support, {});
    return SupportFolderLock(Outcome::failed, -1, support, QString::fromLocal8Bit(std::strerror(error)));
}

bool SupportFolderLock::confirm()
{
    // Refused outcomes are never tried again.
    if (outcome_ == Outcome::heldElsewhere || outcome_ == Outcome::failed)
        return false;
    const QByteArray path = lockPath(support_);
    struct stat held, present;
    // Example: if the lock file was deleted and recreated, its inode differs, so the lock is taken
    // again. A noFolder outcome also skips this check and tries to lock.
    if (outcome_ == Outcome::locked && ::fstat(fd_, &held) == 0 && ::lstat(path.constData(), &present) == 0
        && held.st_dev == present.st_dev && held.st_ino == present.st_ino)
        return true;
    makeDirectories(support_);
    const auto [fd, error] = tryLock(support_);
    // Contention is not thrown; it turns the outcome into heldElsewhere for good.
    if (fd < 0 && error != EWOULDBLOCK)
        throw PosixError(error, QStringLiteral("锁定支持目录"), QFile::decodeName(path));
    // The old descriptor is closed only after the new attempt, which releases the old lock.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    outcome_ = fd >= 0 ? Outcome::locked : Outcome::heldElsewhere;
    return fd >= 0;
}

// The moved-from object gets fd -1, so its destructor closes nothing.
SupportFolderLock::SupportFolderLock(SupportFolderLock&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)), support_(std::move(other.support_)),
      reason_(std::move(other.reason_))
{
}

SupportFolderLock::~SupportFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QString SupportFolderLock::refusal() const
{
    switch (outcome_) {
    case Outcome::heldElsewhere:
        return QStringLiteral("Morvane 已在运行：另一个 Morvane 正在使用支持目录 %1，请切换到已打开的窗口。").arg(support_);
    case Outcome::failed:
        return QStringLiteral("Morvane 无法锁定支持目录 %1：%2。为免两个进程同时改写任务记录，本次不启动。")
            .arg(support_, reason_);
    case Outcome::locked:
    case Outcome::noFolder:
        break;
    }
    return {};
}
