#include "engine/values/errors.h"

#include <cstring>
#include <new>

namespace tolvern {

const char* Error::what() const noexcept
{
    try {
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
        return QStringLiteral("新链接与原下载内容不一致，未替换。");
    }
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

QString PosixError::description() const
{
    const QString reason = QString::fromLocal8Bit(std::strerror(code_));
    if (path_.isEmpty())
        return QStringLiteral("%1失败：%2（错误 %3）").arg(operation_, reason).arg(code_);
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
    return QString::fromLocal8Bit(e.what());
}

QString describe(std::exception_ptr e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return describe(err);
    } catch (...) {
    }
    return QStringLiteral("未知错误。");
}

} // namespace tolvern
