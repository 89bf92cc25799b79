/*
 * Derives what the settings dialog shows and saves from the controller's state, with no widgets.
 * The speed limit is stored in bytes per second but edited in KB/s. A typed value goes through
 * parseSpeedField, then speedLimitBytes, which rejects anything outside the range. folderSection
 * and cacheDisplay turn the folder and cache state into section fields. The folder button's
 * recovery wording comes from AlertRules.
 */
#include "views/logic/settings_rules.h"

#include "controller/byte_format.h"
#include "storage/directory_access.h"
#include "storage/download_cache.h"
#include "views/logic/alert_rules.h"

namespace SettingsRules {

qint64 speedLimitKBps(qint64 bytesPerSecond)
{
    // Integer division drops the remainder: 1536 B/s gives 1 and 1023 B/s gives 0, which reads as
    // unlimited.
    return bytesPerSecond / 1024;
}

std::optional<qint64> parseSpeedField(const QString& text, const QLocale& locale)
{
    bool ok = false;
    // Surrounding whitespace is trimmed before parsing. Empty or non-integer text leaves ok false
    // and yields nothing.
    const qint64 value = locale.toLongLong(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<qint64> speedLimitBytes(qint64 kbps)
{
    // Read as unsigned, so every negative value is out of range as well.
    if (quint64(kbps) > quint64(kMaxSpeedLimitKBps))
        return std::nullopt;
    // The largest accepted value, 102400 KB/s, becomes 104857600 bytes per second, well within
    // qint64.
    return kbps * 1024;
}

QString speedLimitRefusal()
{
    return QStringLiteral("全局限速请输入 0 到 102400 KB/s。");
}

QString speedStatus(qint64 kbps)
{
    // Zero means no limit.
    if (kbps == 0)
        return QStringLiteral("当前不限速");
    return QStringLiteral("所有下载共用 %1 KB/s 上限").arg(kbps);
}

FolderSection folderSection(const std::optional<QUrl>& directory, const std::optional<QUrl>& originalDirectory,
                            bool recoveryRequired)
{
    FolderSection section;
    // The current folder is shown first, then the original one being recovered, and otherwise a
    // note that neither is known.
    if (directory)
        section.location = folderPath(*directory);
    else if (originalDirectory)
        section.location = folderPath(*originalDirectory);
    else
        section.location = QStringLiteral("无法确认原目录");
    section.showsRecoveryMessage = recoveryRequired;
    // Without recovery the button just picks a folder, never as a new default.
    if (!recoveryRequired) {
        section.buttonTitle = QStringLiteral("选择文件夹");
        section.useNewDefault = false;
    } else {
        // During recovery the title and the new-default flag both come from the original folder,
        // whether or not it is known.
        const AlertRules::RecoveryButton recovery = AlertRules::folderRecoveryButton(originalDirectory);
        section.buttonTitle = recovery.title;
        section.useNewDefault = recovery.useNewDefault;
    }
    return section;
}

QString pairingState(const QString& token)
{
    return token.isEmpty() ? QStringLiteral("尚未生成") : QStringLiteral("已安全保存");
}

CacheDisplay cacheDisplay(const DownloadCacheSnapshot* snapshot, bool busy, bool hasError)
{
    CacheDisplay d;
    // While a scan runs, progress shows and refresh is disabled, whether or not a snapshot exists.
    d.showsProgress = busy;
    d.refreshEnabled = !busy;
    if (snapshot) {
        d.showsStatistics = true;
        d.totalBytes = formatByteCount(snapshot->totalBytes);
        d.reclaimableBytes = formatByteCount(snapshot->reclaimableBytes);
        d.protectedBytes = formatByteCount(snapshot->protectedBytes);
        // The retained note appears only when at least one directory was kept. It states both the
        // count and their known size.
        if (snapshot->retainedDirectoryCount >= 1)
            d.retainedNote = QStringLiteral("另保留 %1 个含未知内容或无法读取的目录；其中已知缓存 %2。")
                                 .arg(snapshot->retainedDirectoryCount)
                                 .arg(formatByteCount(snapshot->retainedBytes));
        // The "no orphans" note waits until the scan ends, so a stale empty list is not announced
        // mid-scan.
        d.showsNoOrphanNote = snapshot->orphanIDs.isEmpty() && !busy;
        // Moving to the trash needs an idle scan and at least one orphan.
        d.trashEnabled = !busy && !snapshot->orphanIDs.isEmpty();
    } else {
        // With no snapshot, the hint shows only when nothing is running and no error is shown.
        d.showsHint = !busy && !hasError;
    }
    return d;
}

QString cleanupConfirmationText(int folderCount, qint64 bytes)
{
    return QStringLiteral("将再次检查 %1 个目录（缓存大小 %2）。只移动仍无任务引用且可安全识别的缓存，可从废纸篓恢复。")
        .arg(folderCount)
        .arg(formatByteCount(bytes));
}

} // namespace SettingsRules
