#pragma once

#include <QLocale>
#include <QString>
#include <QUrl>
#include <optional>

struct DownloadCacheSnapshot;

// What the settings dialog shows and sends, without widgets.
namespace SettingsRules {

constexpr qint64 kMaxSpeedLimitKBps = 102400;

// The stored limit in whole KB/s (1 KB = 1024 bytes), truncated: 1536 B/s shows as 1.
qint64 speedLimitKBps(qint64 bytesPerSecond);

// The speed field's text read in `locale` (group separators allowed); nothing when it is not
// an integer.
std::optional<qint64> parseSpeedField(const QString& text, const QLocale& locale);

// The bytes per second to save for a limit in KB/s; nothing when outside 0 to 102400.
std::optional<qint64> speedLimitBytes(qint64 kbps);
QString speedLimitRefusal();

// "当前不限速" or "所有下载共用 N KB/s 上限".
QString speedStatus(qint64 kbps);

// The "保存位置" section for the controller's folder state.
struct FolderSection {
    QString location;           // the "下载到" value
    bool showsRecoveryMessage;
    QString buttonTitle;
    bool useNewDefault;         // the folder button's argument (never recovering a job folder)
};
FolderSection folderSection(const std::optional<QUrl>& directory, const std::optional<QUrl>& originalDirectory,
                            bool recoveryRequired);

// "尚未生成" or "已安全保存": the code itself is never shown.
QString pairingState(const QString& token);

// The "下载缓存" section for the controller's cache state.
struct CacheDisplay {
    bool showsStatistics = false;
    QString totalBytes;
    QString reclaimableBytes;
    QString protectedBytes;
    std::optional<QString> retainedNote;
    bool showsNoOrphanNote = false;
    bool showsHint = false;
    bool showsProgress = false;
    bool refreshEnabled = false;
    bool trashEnabled = false;
};
CacheDisplay cacheDisplay(const DownloadCacheSnapshot* snapshot, bool busy, bool hasError);

// The clean-up confirmation's message for the captured folder count and size.
QString cleanupConfirmationText(int folderCount, qint64 bytes);

} // namespace SettingsRules
