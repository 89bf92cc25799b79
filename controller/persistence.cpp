#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"
#include "controller/support_lock.h"

#include <QFile>
#include <QSaveFile>

using namespace tolvern;

void AppController::persist()
{
    if (m_recordRecoveryBlocked)
        throw DownloadError::message(QStringLiteral("原记录恢复未完成，未覆盖任务文件。"));
    claimSupportFolder();
    if (m_pendingLegacyRecords)
        backupLegacyRecords();

    // Only a receipt that is missing or names another job is written: the map stays shared
    // with the encoder's copy, which then knows at once that nothing changed.
    for (const DownloadRow& job : m_jobs) {
        if (!job.requestID)
            continue;
        const QString key = json::uuidText(*job.requestID);
        const auto it = m_receipts.constFind(key);
        if (it == m_receipts.cend() || *it != job.id)
            m_receipts.insert(key, job.id);
    }
    writeJobRecords(m_archiveEncoder.encode(m_jobs, m_receipts), m_records);
    ++m_recordSaves;
}

void AppController::claimSupportFolder()
{
    SupportFolderLock* lock = m_services.supportLock;
    if (!lock || lock->confirm())
        return;
    // Another Morvane took the folder after it was removed under this one: nothing more is
    // written there; the jobs stay in memory until the user quits.
    const QString message = lock->refusal();
    haltAfterFailedRecovery(message);
    setErrorMessage(message);
    throw DownloadError::message(message);
}

void AppController::backupLegacyRecords()
{
    const QByteArray& pending = *m_pendingLegacyRecords;
    QString backup = m_support + QLatin1Char('/') + kLegacyBackupFile;
    if (entryExists(backup) && readWholeFile(backup, kJobRecordsBound) != pending)
        backup = m_support + QStringLiteral("/jobs-before-0.4-") + json::uuidText(json::newUuid()) + QStringLiteral(".json");
    if (!entryExists(backup))
        writeNewFile(pending, backup);
    if (!QFile::setPermissions(backup, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw DownloadError::message(QStringLiteral("无法设置旧任务记录备份的权限。"));
    m_pendingLegacyRecords.reset();
}

void AppController::saveReportingError()
{
    try {
        persist();
    } catch (const std::exception& e) {
        // After a failed link-refresh replay every save is refused; its own message says why.
        if (m_refreshRecoveryMessage)
            setErrorMessage(*m_refreshRecoveryMessage);
        else
            setErrorMessage(QStringLiteral("任务记录保存失败：") + describe(e));
    }
}

std::optional<QString> AppController::changeJobAndSave(const QUuid& id,
                                                       const std::function<void(DownloadRow&)>& change)
{
    DownloadRow* job = findJob(id);
    if (!job)
        return std::nullopt;
    const DownloadRow before = *job;
    change(*job);
    try {
        persist();
    } catch (const std::exception& e) {
        if (DownloadRow* again = findJob(id))
            *again = before;
        return describe(e);
    }
    return std::nullopt;
}

void AppController::saveSettings(const DownloadPreferences& preferences, bool queuePaused)
{
    claimSupportFolder();
    const ControlSettings settings{preferences, queuePaused, m_pausedQueues};
    // The same crash-safe write as the job records: old or new content, never a part.
    writeJobRecords(settings.encode(), m_settingsFile);
}
