#include "trash.h"

#include "engine/values/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

using namespace tolvern;

QString moveToTrash(const QString& path)
{
    // Without an existing data folder Qt's trash falls back to folders in the working
    // directory and still reports success.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QFileInfo(data).isAbsolute() || !QDir().mkpath(data))
        throw DownloadError::message(QStringLiteral("废纸篓不可用：无法准备数据目录 ") + data);

    QFile item(path);
    if (!item.moveToTrash()) {
        const QString reason = item.errorString();
        throw DownloadError::message(QStringLiteral("无法移到废纸篓：")
                                     + (reason.isEmpty() ? QStringLiteral("废纸篓不可用") : reason));
    }
    const QString inTrash = item.fileName();
    if (!QFileInfo(inTrash).isAbsolute())
        throw DownloadError::message(QStringLiteral("废纸篓位置无效，项目已移到：")
                                     + QFileInfo(inTrash).absoluteFilePath());
    return inTrash;
}
