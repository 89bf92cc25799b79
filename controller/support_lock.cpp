#include "support_lock.h"

#include "engine/records/record_writer.h"
#include "engine/values/errors.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

using namespace tolvern;

SupportFolderLock SupportFolderLock::acquire(const QString& support)
{
    try {
        makeDirectories(support);
    } catch (const std::exception& e) {
        return SupportFolderLock(Outcome::noFolder, -1, support, describe(e));
    }
    const QByteArray path = QFile::encodeName(support + QLatin1Char('/') + kFileName);
    // The lock is never inherited by programs started from here (a viewer opened on a
    // download must not keep the folder claimed), and a link in its place is not followed.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EROFS || errno == EACCES))
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return SupportFolderLock(Outcome::failed, -1, support, QString::fromLocal8Bit(std::strerror(error)));
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return SupportFolderLock(Outcome::locked, fd, support, {});
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return SupportFolderLock(Outcome::heldElsewhere, -1, support, {});
    return SupportFolderLock(Outcome::failed, -1, support, QString::fromLocal8Bit(std::strerror(error)));
}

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
