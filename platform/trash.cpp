#include "trash.h"

#include "engine/values/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <sys/stat.h>

using namespace tolvern;

namespace {

DownloadError trashUnusable(const QString& reason)
{
    return DownloadError::message(QStringLiteral("废纸篓不可用：") + reason);
}

// Makes sure `path` is a folder (a link to one counts), creating it 0700 when nothing is there.
void requireFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        const int code = errno;
        throw trashUnusable(QStringLiteral("无法创建“%1”（%2）").arg(path, systemErrorText(code)));
    }
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        const int code = errno;
        throw trashUnusable(QStringLiteral("无法访问“%1”（%2）").arg(path, systemErrorText(code)));
    }
    if (!S_ISDIR(st.st_mode))
        throw trashUnusable(QStringLiteral("“%1”不是文件夹").arg(path));
}

} // namespace

QString moveToTrash(const QString& path)
{
    // Qt takes the user's Trash in the data folder, or the Trash of the item's own volume. When
    // the user's Trash cannot be had (no data folder, or a Trash that is a file or a link to a
    // disk that is not mounted), it falls back to "files" and "info" folders in the working
    // directory and still reports success. Nothing moves before the user's Trash and both its
    // folders are there.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QFileInfo(data).isAbsolute() || !QDir().mkpath(data))
        throw DownloadError::message(QStringLiteral("废纸篓不可用：无法准备数据目录 ") + data);
    const QString trash = data + QStringLiteral("/Trash");
    requireFolder(trash);
    requireFolder(trash + QStringLiteral("/files"));
    requireFolder(trash + QStringLiteral("/info"));

    QFile item(path);
    if (!item.moveToTrash()) {
        const QString reason = item.errorString();
        throw DownloadError::message(QStringLiteral("无法移到废纸篓：")
                                     + (reason.isEmpty() ? QStringLiteral("废纸篓不可用") : reason));
    }
    // Should the Trash have changed in between, say where the item went.
    const QString inTrash = item.fileName();
    if (!QFileInfo(inTrash).isAbsolute())
        throw DownloadError::message(QStringLiteral("废纸篓位置无效，项目已移到：")
                                     + QFileInfo(inTrash).absoluteFilePath());
    return inTrash;
}
