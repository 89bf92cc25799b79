/*
 * Gives each error type its user-visible Chinese text and turns any exception into such text.
 * Error::what stores description() as a std::string, so the returned pointer stays valid until the
 * next what() call on the same object. systemErrorText maps common errno values to its own wording
 * and leaves the rest to strerror; both PosixError and describe use it. describe tries this
 * system's Error first, then std::bad_alloc, then std::system_error in the generic or system
 * category, and otherwise falls back to what().
 */
#include "engine/values/errors.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace tolvern {

const char* Error::what() const noexcept
{
    try {
        // The cache is rebuilt on every call. Both the conversion and the description can allocate
        // and throw, and what() is noexcept, so any such failure is caught here.
        whatCache_ = description().toStdString();
    } catch (...) {
        return "error";
    }
    return whatCache_.c_str();
}

QString DownloadError::description() const
{
    switch (kind_) {
    case Kind::message:
        return text_;
    case Kind::requestConflict:
        return QStringLiteral("同一浏览器请求编号已用于另一个下载。");
    case Kind::sourceMismatch:
        // A sourceMismatch made without a detail carries empty text and gets the general wording.
        return text_.isEmpty() ? QStringLiteral("新链接与原下载内容不一致，未替换。") : text_;
    }
    // Reached only when kind_ holds a value outside the three enumerators.
    return text_;
}

QString DownloadManagementError::description() const
{
    return QStringLiteral("下载设置超出允许范围。");
}

QString BridgeError::description() const
{
    return QStringLiteral("浏览器发送的下载无效。");
}

QString CancelledError::description() const
{
    return QStringLiteral("下载已取消。");
}

PosixError::PosixError(int code, QString operation, QString path)
    : code_(code), operation_(std::move(operation)), path_(std::move(path))
{
}

QString systemErrorText(int code)
{
    switch (code) {
    case ENOENT:
        return QStringLiteral("文件或文件夹不存在");
    case ENOTDIR:
        return QStringLiteral("路径中有一项不是文件夹");
    case EISDIR:
        return QStringLiteral("目标是文件夹");
    case EACCES:
    // EACCES and EPERM share one wording.
    case EPERM:
        return QStringLiteral("没有访问权限");
    case ENOSPC:
        return QStringLiteral("磁盘空间不足");
    case EROFS:
        return QStringLiteral("磁盘为只读");
    case EDQUOT:
        return QStringLiteral("超出磁盘配额");
    case EIO:
        return QStringLiteral("磁盘读写出错");
    case EFBIG:
        return QStringLiteral("文件超过系统允许的大小");
    case EEXIST:
        return QStringLiteral("已有同名项目");
    case ENAMETOOLONG:
        return QStringLiteral("名称过长");
    default:
        // Uncommon codes take the system's own text, decoded with the local 8-bit encoding.
        return QString::fromLocal8Bit(std::strerror(code));
    }
}

QString PosixError::description() const
{
    const QString reason = systemErrorText(code_);
    // Without a path the result has the form "<operation>失败：<reason>（错误 <code>）".
    if (path_.isEmpty())
        return QStringLiteral("%1失败：%2（错误 %3）").arg(operation_, reason).arg(code_);
    // With a path, the path is appended last, after a full-width colon.
    return QStringLiteral("%1失败：%2（错误 %3）：%4").arg(operation_, reason).arg(code_).arg(path_);
}

QString TransportError::description() const
{
    if (connectivity_)
        return QStringLiteral("网络连接失败：%1").arg(detail_);
    return QStringLiteral("传输失败：%1").arg(detail_);
}

QString HttpStatusError::description() const
{
    return QStringLiteral("服务器返回 HTTP %1，下载失败。").arg(status_);
}

QString describe(const std::exception& e)
{
    if (auto* ours = dynamic_cast<const Error*>(&e))
        return ours->description();
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return QStringLiteral("内存不足，操作失败。");
    // System errors from the standard library (file system operations) carry an errno value.
    if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        // Other categories carry values that are not errno codes, so systemErrorText would misname
        // them; those fall through to what().
        if (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category())
            return QStringLiteral("系统操作失败：%1（错误 %2）").arg(systemErrorText(sys->code().value())).arg(sys->code().value());
    }
    return QString::fromLocal8Bit(e.what());
}

QString describe(std::exception_ptr e)
{
    try {
        // A null pointer skips the rethrow and ends at the generic text. So does a thrown value
        // that does not derive from std::exception.
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return describe(err);
    } catch (...) {
    }
    return QStringLiteral("未知错误。");
}

} // namespace tolvern
