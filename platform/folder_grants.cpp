/*
 * Implements folder grants on Linux. createGrant records a folder's cleaned path, device, inode
 * and, where statx gives it, birth time as compact JSON. resolveGrant checks those bytes strictly,
 * then compares the recorded identity with whatever now sits at the path. startAccess and
 * stopAccess only count opens in a mutex-guarded AccessLedger, and ScopedFolderAccess pairs each
 * successful start with one stop.
 */
#include "folder_grants.h"

#include "engine/values/errors.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using tolvern::FormatError;
using tolvern::PosixError;

namespace {

const int kMaxGrantSize = 64 * 1024;

struct FolderIdentity {
    quint64 dev = 0;
    quint64 ino = 0;
    bool isDirectory = false;
    std::optional<QString> birth; // "seconds.nanoseconds" where the file system records it
};

// stat (following symbolic links), with the birth time from statx where it is available.
// Returns 0 or the errno value.
int identify(const QString& path, FolderIdentity& out)
{
    const QByteArray native = QFile::encodeName(path);
    struct statx sx {};
    // statx is tried first for the birth time. ENOSYS or EPERM falls back to stat, which gives no
    // birth time; any other error, such as ENOENT, is returned as it is.
    if (::statx(AT_FDCWD, native.constData(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) == 0) {
        // statx splits the device into major and minor numbers; makedev rejoins them so the value
        // matches st_dev from stat.
        out.dev = quint64(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        out.ino = sx.stx_ino;
        out.isDirectory = S_ISDIR(sx.stx_mode);
        if (sx.stx_mask & STATX_BTIME)
            out.birth = QStringLiteral("%1.%2").arg(qint64(sx.stx_btime.tv_sec)).arg(quint32(sx.stx_btime.tv_nsec));
        return 0;
    }
    if (errno != ENOSYS && errno != EPERM)
        return errno;
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return errno;
    out.dev = quint64(st.st_dev);
    out.ino = quint64(st.st_ino);
    out.isDirectory = S_ISDIR(st.st_mode);
    return 0;
}

[[noreturn]] void invalidGrant()
{
    throw FormatError(QStringLiteral("书签数据无效。"));
}

bool isAbsoluteClean(const QString& path)
{
    // Accepts only a path already in cleanPath form: "/a/b" passes, but "/a/../b" and "/a/b/" do
    // not.
    return path.startsWith(QLatin1Char('/')) && !path.contains(QChar(u'\0')) && QDir::cleanPath(path) == path;
}

std::optional<quint64> decimal(const QJsonValue& v)
{
    if (!v.isString())
        return std::nullopt;
    // One to twenty digits and nothing else, so signs, spaces and "+1" are refused; toULongLong
    // then rejects twenty-digit values above the quint64 range.
    static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,20}\\z"));
    const QString text = v.toString();
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const quint64 n = text.toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

} // namespace

// ---- AccessLedger

void AccessLedger::open(const QString& folder)
{
    std::lock_guard lock(mutex_);
    // Counts are kept per folder, so two starts on one folder need two stops; started_ counts
    // every start ever made.
    ++open_[folder];
    ++started_;
}

void AccessLedger::close(const QString& folder)
{
    std::lock_guard lock(mutex_);
    auto it = open_.find(folder);
    // A stop for a folder with no open count is recorded as unbalanced and otherwise ignored, so
    // counts never go negative.
    if (it == open_.end()) {
        unbalanced_ = true;
        return;
    }
    if (--it.value() == 0)
        open_.erase(it);
}

int AccessLedger::openCount() const
{
    std::lock_guard lock(mutex_);
    int total = 0;
    for (int n : open_)
        total += n;
    return total;
}

int AccessLedger::startedTotal() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

bool AccessLedger::unbalanced() const
{
    std::lock_guard lock(mutex_);
    return unbalanced_;
}

// ---- PosixFolderGrants

QByteArray PosixFolderGrants::createGrant(const QString& folder)
{
    if (!folder.startsWith(QLatin1Char('/')) || folder.contains(QChar(u'\0')))
        throw PosixError(EINVAL, QStringLiteral("创建文件夹授权"), folder);
    // cleanPath folds "." and ".." so that the recorded path is one isAbsoluteClean accepts on
    // resolve.
    const QString path = QDir::cleanPath(folder);
    FolderIdentity id;
    if (const int err = identify(path, id))
        throw PosixError(err, QStringLiteral("创建文件夹授权"), path);
    if (!id.isDirectory)
        throw PosixError(ENOTDIR, QStringLiteral("创建文件夹授权"), path);

    QJsonObject o;
    o.insert(QStringLiteral("version"), kFormatVersion);
    o.insert(QStringLiteral("path"), path);
    // dev and ino are stored as decimal strings because JSON numbers are doubles and cannot hold
    // every 64-bit value exactly.
    o.insert(QStringLiteral("dev"), QString::number(id.dev));
    o.insert(QStringLiteral("ino"), QString::number(id.ino));
    if (id.birth)
        o.insert(QStringLiteral("btime"), *id.birth);
    // QJsonObject keeps its keys sorted: one folder always gives the same bytes.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

GrantResolution PosixFolderGrants::resolveGrant(const QByteArray& data)
{
    // Checks run in order: size, JSON object, version, path, dev and ino, then the optional btime.
    // Every failure throws the same FormatError.
    if (data.isEmpty() || data.size() > kMaxGrantSize)
        invalidGrant();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        invalidGrant();
    const QJsonObject o = doc.object();

    const QJsonValue version = o.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != kFormatVersion)
        invalidGrant();
    const QJsonValue pathValue = o.value(QStringLiteral("path"));
    if (!pathValue.isString() || !isAbsoluteClean(pathValue.toString()))
        invalidGrant();
    const auto dev = decimal(o.value(QStringLiteral("dev")));
    const auto ino = decimal(o.value(QStringLiteral("ino")));
    if (!dev || !ino)
        invalidGrant();
    std::optional<QString> birth;
    if (o.contains(QStringLiteral("btime"))) {
        // A leading minus is accepted because createGrant writes the seconds as a signed qint64.
        static const QRegularExpression form(QStringLiteral("\\A-?[0-9]{1,20}\\.[0-9]{1,9}\\z"));
        const QJsonValue b = o.value(QStringLiteral("btime"));
        if (!b.isString() || !form.match(b.toString()).hasMatch())
            invalidGrant();
        birth = b.toString();
    }

    const QString path = pathValue.toString();
    FolderIdentity now;
    if (const int err = identify(path, now))
        throw PosixError(err, QStringLiteral("打开授权文件夹"), path);
    if (!now.isDirectory)
        throw PosixError(ENOTDIR, QStringLiteral("打开授权文件夹"), path);

    GrantResolution result;
    result.path = path;
    // Where the file system records a birth time, inode plus birth time name the folder: a drive
    // attached again may get another device number, while another folder at the path cannot
    // have both. Without a birth time the device number has to take its part.
    if (birth && now.birth)
        result.stale = now.ino != *ino || *birth != *now.birth;
    else
        result.stale = now.dev != *dev || now.ino != *ino;
    return result;
}

FolderAccessInfo PosixFolderGrants::accessInfo(const QString& folder)
{
    if (!folder.startsWith(QLatin1Char('/')) || folder.contains(QChar(u'\0')))
        throw PosixError(EINVAL, QStringLiteral("读取文件夹权限"), folder);
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        throw PosixError(errno, QStringLiteral("读取文件夹权限"), folder);
    FolderAccessInfo info;
    info.isDirectory = S_ISDIR(st.st_mode);
    // AT_EACCESS checks with the effective ids; X_OK is added because a folder's entries cannot be
    // reached without search permission.
    info.isReadable = ::faccessat(AT_FDCWD, native.constData(), R_OK | X_OK, AT_EACCESS) == 0;
    info.isWritable = ::faccessat(AT_FDCWD, native.constData(), W_OK | X_OK, AT_EACCESS) == 0;
    return info;
}

bool PosixFolderGrants::startAccess(const QString& folder)
{
    ledger_.open(folder);
    return true;
}

void PosixFolderGrants::stopAccess(const QString& folder)
{
    ledger_.close(folder);
}

// ---- ScopedFolderAccess

ScopedFolderAccess::ScopedFolderAccess(std::shared_ptr<FolderGrants> grants, QString folder)
    : grants_(std::move(grants)), folder_(std::move(folder))
{
    if (grants_)
        started_ = grants_->startAccess(folder_);
}

ScopedFolderAccess::ScopedFolderAccess(ScopedFolderAccess&& other) noexcept
    : grants_(std::move(other.grants_)), folder_(std::move(other.folder_)), started_(std::exchange(other.started_, false))
{
}

ScopedFolderAccess& ScopedFolderAccess::operator=(ScopedFolderAccess&& other) noexcept
{
    if (this != &other) {
        // The current access is released before the other's is taken over, so reassigning never
        // leaves an open count behind.
        release();
        grants_ = std::move(other.grants_);
        folder_ = std::move(other.folder_);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

ScopedFolderAccess::~ScopedFolderAccess()
{
    release();
}

void ScopedFolderAccess::release()
{
    if (started_ && grants_)
        grants_->stopAccess(folder_);
    started_ = false;
}
