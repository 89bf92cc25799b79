#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/media/media_downloader.h"
#include "engine/records/record_writer.h"
#include "bridge/pairing_key.h"
#include "platform/clipboard.h"
#include "controller/record_repair.h"
#include "controller/transfer_engine.h"
#include "platform/desktop_shell.h"
#include "platform/folder_grants.h"
#include "platform/linux_system_events.h"
#include "storage/file_items.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>

using namespace tolvern;

ControllerServices ControllerServices::defaults()
{
    ControllerServices s;
    s.fillMissing();
    return s;
}

void ControllerServices::fillMissing()
{
    if (!now)
        now = &Date::now;
    if (!makeSystemEvents)
        makeSystemEvents = [] { return std::unique_ptr<SystemEvents>(new LinuxSystemEvents()); };
    if (!copySecret)
        copySecret = &copySecretToClipboard;
    if (!rotatePairingKey)
        rotatePairingKey = [] { return PairingKey::rotate(); };
    if (!engine)
        engine = makeEngineTransfers();
    if (!desktop)
        desktop = makeDesktopShell();
    if (!folderGrants)
        folderGrants = std::make_shared<PosixFolderGrants>();
}

QString AppController::defaultSupportDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Morvane");
}

PairingKeyProvider AppController::defaultPairingKeyProvider()
{
    return [] { return PairingKey::readOrCreate(); };
}

BrowserDownloadPresenter AppController::defaultBrowserDownloadPresenter()
{
    return [](AppController&) {};
}

MediaRefresher AppController::defaultMediaRefresher()
{
    return [](const DownloadSpec& old, const DownloadSpec& replacement, const QString& checkpoint,
              const std::optional<QUrl>& selectedVariantURL, std::stop_token stop) -> std::optional<QUrl> {
        return MediaDownloader().refreshSource(old, replacement, checkpoint, selectedVariantURL, stop);
    };
}

AppController::AppController(std::optional<QString> storageDirectory, bool connectBrowser,
                             PairingKeyProvider pairingKeyProvider, BrowserDownloadPresenter browserDownloadPresenter,
                             MediaRefresher mediaRefresher, ControllerServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    m_services.fillMissing();
    m_pool.setMaxThreadCount(32);
    m_cachePool.setMaxThreadCount(1);
    m_cachePool.setThreadPriority(QThread::LowPriority);

    // 1. Initial values; the limiter starts unlimited.
    m_limiter = std::make_shared<TransferLimiter>(0);

    // 2. Support folder and the files inside it.
    if (storageDirectory) {
        m_support = QFileInfo(*storageDirectory).absoluteFilePath();
    } else {
        m_support = defaultSupportDirectory();
    }
    m_records = m_support + QLatin1Char('/') + kJobsFile;
    m_bookmark = m_support + QStringLiteral("/download-folder.bookmark");
    m_bookmarks = m_support + QStringLiteral("/folder-authorizations.json");
    m_directoryAccessFile = m_support + QStringLiteral("/directory-access.json");
    m_settingsFile = m_support + QLatin1Char('/') + kPreferencesFile;
    m_browserEnabled = connectBrowser;
    m_browserDownloadPresenter = std::move(browserDownloadPresenter);
    m_mediaRefresher = std::move(mediaRefresher);

    // 3. Settings.
    loadSettings();

    // 4. Limiter at the configured rate.
    m_limiter = std::make_shared<TransferLimiter>(m_preferences.bytesPerSecondLimit);

    // 5 to 9. Support folder, records, journals, restart rule; a failure blocks the records.
    loadRecords();

    // 10. Whether a folder set-up already exists.
    m_hasExistingDirectorySetup = !m_jobs.isEmpty() || entryExists(m_bookmark) || entryExists(m_bookmarks)
        || entryExists(m_directoryAccessFile);

    // 11. Folder restore.
    try {
        restoreDirectory();
    } catch (const std::exception&) {
        m_directory.reset();
        m_directoryRecoveryRequired = true;
        m_queuePaused = true;
        for (DownloadRow& job : m_jobs) {
            if (JobStates::pausable(job.state)) {
                job.state = JobState::paused;
                job.speed = 0;
                job.autoResume = false;
                job.manuallyPaused = true;
            }
        }
        appendErrorMessage(directoryRecoveryMessage());
    }

    // 12. Pairing code, read in the background.
    if (connectBrowser)
        accessPairingKey(std::move(pairingKeyProvider));
}

AppController::~AppController()
{
    if (m_systemEvents)
        m_systemEvents->stopPathMonitor();
    // Quitting waits a bounded time: transfers, inspections and refreshes are stopped and
    // given a moment to save their checkpoints; the pairing-code read, which may wait for
    // the keychain much longer, is abandoned (it runs on a thread of its own and drops its
    // result once its handle, a child of this object, is gone). Work still running at the end
    // of the wait holds nothing of the controller; its pool is then left to the process.
    for (auto& task : m_workers)
        if (task)
            task->cancel();
    for (auto& task : m_inspectionWorkers)
        if (task)
            task->cancel();
    for (auto& task : m_refreshWorkers)
        if (task)
            task->cancel();
    if (m_pairingTask)
        m_pairingTask->cancel();
    // A clean-up waiting for the protected ids takes every id as protected once cancelled.
    if (m_cacheTask)
        m_cacheTask->cancel();
    const QDeadlineTimer deadline(m_services.quitWait);
    if (m_pool.waitForDone(int(deadline.remainingTime())))
        delete &m_pool;
    if (m_cachePool.waitForDone(int(deadline.remainingTime())))
        delete &m_cachePool;
}

namespace {

// The temporary files a crash left while a record or a journal was being replaced: in the
// support folder and in every job folder. Nothing else writes there while this runs. Gives
// the names the support folder holds; none when it cannot be listed.
std::optional<QSet<QString>> removeWriterLeftovers(const QString& support)
{
    removeRecordWriterLeftovers(support);
    QList<DirectoryItem> items;
    try {
        items = listDirectory(support);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    QSet<QString> names;
    for (const DirectoryItem& item : items) {
        if (!item.exactName)
            continue;
        names.insert(item.name);
        if (json::parseUuid(item.name))
            removeRecordWriterLeftovers(support + QLatin1Char('/') + item.name);
    }
    return names;
}

} // namespace

void AppController::loadSettings()
{
    if (!entryExists(m_settingsFile))
        return;
    try {
        const ControlSettings settings = ControlSettings::decode(readWholeFile(m_settingsFile, kSettingsBound));
        if (!ControlSettings::acceptable(settings.preferences))
            throw DownloadManagementError::invalidPreferences();
        m_preferences = settings.preferences;
        m_queuePaused = settings.queuePaused;
        m_pausedQueues = settings.pausedQueues;
    } catch (const std::exception&) {
        m_queuePaused = true;
        m_errorMessage = QStringLiteral("下载设置读取失败，请检查设置后继续队列。");
    }
}

void AppController::loadRecords()
{
    try {
        makeDirectories(m_support);
        // Most jobs (finished ones) have no folder: this listing spares a look into each.
        const std::optional<QSet<QString>> folders = removeWriterLeftovers(m_support);
        if (entryExists(m_records)) {
            const QByteArray bytes = readWholeFile(m_records, kJobRecordsBound);
            try {
                JobArchive archive = JobArchive::decode(bytes);
                m_jobs = std::move(archive.jobs);
                m_receipts = std::move(archive.receipts);
            } catch (const std::exception&) {
                m_jobs = JobArchive::decodeLegacy(bytes);
                m_pendingLegacyRecords = bytes;
            }
            // Only HLS and DASH read a manifest. One kept by an older version with any other
            // kind goes, so that the list stays small and a repeated hand-over, whose
            // manifest is dropped on arrival, still matches its job.
            for (DownloadRow& job : m_jobs) {
                if (!job.isMedia())
                    job.inlineManifest.reset();
            }
        }
        const int renumbered = repairLoadedRecords();
        // Each replay first drops a job folder that is a link: nothing behind it is read.
        QList<QUuid> ids;
        for (const DownloadRow& job : m_jobs)
            if (!folders || folders->contains(json::uuidText(job.id)))
                ids.append(job.id);
        for (const QUuid& id : ids)
            recoverSourceRefresh(id);
        applyRestartRule();
        if (renumbered > 0) {
            appendErrorMessage(
                QStringLiteral("任务记录中有 %1 个任务与其他任务的编号相同，已改用新编号；其中未完成的任务将从头下载，已暂停的任务需手动继续。")
                    .arg(renumbered));
            // Saved at once, so that the next start finds nothing to tell; a failed save is
            // only repeated by the next one.
            try {
                persist();
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception& e) {
        blockRecords(describe(e));
    }
}

int AppController::repairLoadedRecords()
{
    for (DownloadRow& job : m_jobs)
        soundProgressCounts(job);
    return renumberDuplicateJobs(m_jobs, m_receipts);
}

void AppController::applyRestartRule()
{
    for (DownloadRow& job : m_jobs) {
        const bool reset = job.state == JobState::running || (job.state == JobState::queued && !job.scheduledAt)
            || (job.state == JobState::paused && isTrue(job.autoResume));
        if (!reset)
            continue;
        job.speed = 0;
        job.state = isTrue(job.autoResume) && !isTrue(job.manuallyPaused) ? JobState::queued : JobState::paused;
    }
}

void AppController::blockRecords(const QString& description)
{
    m_recordRecoveryBlocked = true;
    m_queuePaused = true;
    for (DownloadRow& job : m_jobs) {
        job.state = JobState::paused;
        job.speed = 0;
    }
    m_errorMessage = QStringLiteral("任务记录恢复失败，已停止自动下载并保留原文件：") + description;
}

QString AppController::jobFolder(const QUuid& id) const
{
    return m_support + QLatin1Char('/') + json::uuidText(id);
}

QStringList AppController::queueNames() const
{
    QSet<QString> names{kDefaultQueueName};
    for (const DownloadRow& job : m_jobs)
        names.insert(job.effectiveQueueName());
    QStringList sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a < b; });
    return sorted;
}

void AppController::launch()
{
    if (m_booted)
        return;
    m_booted = true;

    if (m_browserEnabled && !m_pairingToken.isEmpty())
        restartBridge();

    m_systemEvents = m_services.makeSystemEvents();
    QPointer<AppController> self(this);
    m_wakeObserver = connect(m_systemEvents.get(), &SystemEvents::didWake, this, [self] {
        if (self)
            self->handleWake();
    });
    m_sleepObserver = connect(m_systemEvents.get(), &SystemEvents::willSleep, this, [self] {
        if (self)
            self->prepareForSleep();
    });
    m_pathMonitor = connect(m_systemEvents.get(), &SystemEvents::pathUpdated, this, [self](bool usable) {
        if (self)
            self->handlePathUpdate(usable);
    });
    m_systemEvents->start();

    schedule();
}

void AppController::clearErrorMessage()
{
    setErrorMessage(std::nullopt);
}

void AppController::showErrorMessage(const QString& text)
{
    setErrorMessage(text);
}

void AppController::setErrorMessage(std::optional<QString> text)
{
    publish(m_errorMessage, std::move(text), &AppController::errorMessageChanged);
}

void AppController::appendErrorMessage(const QString& text)
{
    if (m_errorMessage && !m_errorMessage->isEmpty())
        setErrorMessage(*m_errorMessage + QLatin1Char('\n') + text);
    else
        setErrorMessage(text);
}
