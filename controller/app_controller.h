#pragma once

#include "download_row.h"
#include "records.h"
#include "services.h"
#include "task_handle.h"

#include "engine/values/download_spec.h"
#include "engine/http/transfer_limiter.h"
#include "engine/values/values.h"
#include "media/media_selection.h"
#include "storage/directory_access.h"
#include "storage/download_cache.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class AppController;
class LocalBridge;
class SystemEvents;
struct DownloadCacheSnapshot;

// Reads or creates the pairing code; may throw; callable from any thread.
using PairingKeyProvider = std::function<QString()>;
// Opens the browser-download window for the controller's browserDownloadID (main thread).
using BrowserDownloadPresenter = std::function<void(AppController&)>;
// Re-bases a media checkpoint on a new link: (old spec, new spec, checkpoint path, selected
// variant) -> the variant URL to use from now on. Blocking, throws, callable from any thread.
using MediaRefresher = std::function<std::optional<QUrl>(const tolvern::DownloadSpec&, const tolvern::DownloadSpec&,
                                                         const QString&, const std::optional<QUrl>&, std::stop_token)>;

// The one controller of the application. Lives on the main thread; every field is touched
// only there. Published state is read through the getters and followed through the signals.
class AppController : public QObject {
    Q_OBJECT
public:
    AppController(std::optional<QString> storageDirectory, bool connectBrowser, PairingKeyProvider pairingKeyProvider,
                  BrowserDownloadPresenter browserDownloadPresenter, MediaRefresher mediaRefresher,
                  ControllerServices services = ControllerServices::defaults(), QObject* parent = nullptr);
    ~AppController() override;

    // The support folder when the constructor is given none.
    static QString defaultSupportDirectory();
    // The application's defaults for the three function arguments.
    static PairingKeyProvider defaultPairingKeyProvider();
    static BrowserDownloadPresenter defaultBrowserDownloadPresenter();
    static MediaRefresher defaultMediaRefresher();

    // ---- published state
    const QList<DownloadRow>& jobs() const { return m_jobs; }
    bool clearingDownloads() const { return m_clearingDownloads; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<QUrl>& directory() const { return m_directory; }
    bool directoryRecoveryRequired() const { return m_directoryRecoveryRequired; }
    const std::optional<QUrl>& originalDirectory() const { return m_originalDirectory; }
    const std::optional<QUrl>& taskDirectoryRecovery() const { return m_taskDirectoryRecovery; }
    const QString& bridgeStatus() const { return m_bridgeStatus; }
    const QString& pairingToken() const { return m_pairingToken; }
    const std::optional<MediaSelection>& mediaSelection() const { return m_mediaSelection; }
    const std::optional<QUuid>& browserDownloadID() const { return m_browserDownloadID; }
    const tolvern::DownloadPreferences& preferences() const { return m_preferences; }
    bool queuePaused() const { return m_queuePaused; }
    const QSet<QString>& pausedQueues() const { return m_pausedQueues; }
    const QSet<QUuid>& refreshingSources() const { return m_refreshingSources; }
    const DownloadCacheSnapshot* cacheSnapshot() const { return m_cacheSnapshot.get(); }
    bool cacheBusy() const { return m_cacheBusy; }
    const std::optional<QString>& cacheError() const { return m_cacheError; }
    const std::optional<QString>& cacheMessage() const { return m_cacheMessage; }

    // Test seam for views: puts rows in any state at once (nothing is saved or started).
    void replaceJobsForTesting(QList<DownloadRow> rows)
    {
        m_jobs = std::move(rows);
        Q_EMIT jobsChanged();
    }

    // Test seam: how often the job records were written in this run.
    int recordSaveCount() const { return m_recordSaves; }

    // The main window's alert clears the message once shown.
    void clearErrorMessage();
    // A view's failed action shown in the main window's alert (replaces the message).
    void showErrorMessage(const QString& text);

    // ---- other state read by the views and tests
    QString support() const { return m_support; }
    QString records() const { return m_records; }
    QString settingsFile() const { return m_settingsFile; }
    QString directoryAccessFile() const { return m_directoryAccessFile; }
    bool recordRecoveryBlocked() const { return m_recordRecoveryBlocked; }
    bool hasExistingDirectorySetup() const { return m_hasExistingDirectorySetup; }
    bool booted() const { return m_booted; }
    const QMap<QString, QUuid>& receipts() const { return m_receipts; }
    const tolvern::TransferLimiter& limiter() const { return *m_limiter; }
    // The work folder of a job: <support>/<upper-case id>.
    QString jobFolder(const QUuid& id) const;

    // Distinct queue names of all jobs plus "默认", ascending.
    QStringList queueNames() const;

    // ---- start-up
    void launch();

    // ---- record files
    void persist();
    void saveReportingError();
    // Applies `change` to the job with `id` and saves; a failed save puts the row back as it
    // was. Returns the failure's description, or nothing when saved.
    std::optional<QString> changeJobAndSave(const QUuid& id, const std::function<void(DownloadRow&)>& change);
    void saveSettings(const tolvern::DownloadPreferences& preferences, bool queuePaused);

    // ---- folder access
    void restoreDirectory();
    QString directoryRecoveryMessage() const;
    // Lets the user pick a folder and authorises it; failures go to errorMessage.
    void chooseDirectory(const std::optional<QUrl>& recovering, bool useNewDefault);
    // Checks, grants and stores a picked folder (called by chooseDirectory). Throws.
    void authorizeDirectory(const QUrl& folder, const std::optional<QUrl>& recovering, bool useNewDefault);
    // A job's folder with access opened on its grant; throws when the grant needs recovery.
    AuthorizedFolder authorizedDirectory(const QUrl& folder, FolderUse use = FolderUse::write);
    const QMap<QString, QByteArray>& directoryBookmarks() const { return m_directoryBookmarks; }

    // ---- intake
    QList<QUuid> enqueueBatch(const std::vector<tolvern::DownloadSpec>& specs,
                              std::optional<tolvern::Date> scheduledAt, const QString& queueName,
                              std::optional<QString> repeatRule);
    QUuid enqueue(const tolvern::DownloadSpec& spec);
    int addBatch(const QString& text, std::optional<tolvern::Date> scheduledAt, const QString& queueName);

    // ---- job commands
    void pause(const QUuid& id);
    void resume(const QUuid& id);
    void remove(const QUuid& id);
    bool canMove(const QUuid& id, int offset) const;
    void move(const QUuid& id, int offset);
    void open(const DownloadRow& row);
    void reveal(const DownloadRow& row);

    // ---- scheduling
    void schedule();
    // True while a transfer task exists for the job.
    bool hasWorker(const QUuid& id) const { return m_workers.contains(id); }
    bool scheduleTimerArmed() const { return m_scheduleTimer != nullptr; }
    int scheduleTimerInterval() const;

    // ---- queue and preference commands
    void start();
    void pauseQueue();
    void toggleQueue(const QString& name);
    void setQueue(const QUuid& id, const QString& name);
    // Validates, saves and applies the preferences. Returns the refusal's text (also put in
    // errorMessage), or nothing when saved.
    std::optional<QString> updatePreferences(const tolvern::DownloadPreferences& preferences);

    // ---- schedules and repeats
    void setSchedule(const QUuid& id, std::optional<tolvern::Date> date);
    void setRepeat(const QUuid& id, std::optional<QString> rule);
    void appendRepeat(const DownloadRow& after);

    // ---- sleep, wake and connectivity
    void prepareForSleep();
    void handleWake();
    void handlePathUpdate(bool usable);
    void resumeAutomaticJobs();
    bool sleeping() const { return m_sleeping; }
    int networkGeneration() const { return m_networkGeneration; }

    // ---- link refresh
    // Replays and removes the job's unfinished link-refresh journal; throws the first error.
    void recoverSourceRefresh(const QUuid& id);
    // The link editor's new link for a paused or failed job; reports only through errorMessage.
    void replaceSource(const QUuid& id, const QString& url);
    // The first candidate row waiting for the user's decision, while the sheet may be shown.
    std::optional<DownloadRow> pendingSourceRefresh() const;
    // Unfinished media jobs whose checkpoint a browser send of `spec` could take over.
    QList<DownloadRow> sourceRefreshTargets(const tolvern::DownloadSpec& spec, std::optional<QUuid> excluding) const;
    // Moves the old media job onto the candidate's new link; the candidate goes away on success.
    void restoreMediaDownload(const QUuid& oldID, const QUuid& candidateID);
    // Makes a candidate row an ordinary download.
    void startAsNewMediaDownload(const QUuid& id);

    // ---- variant choice
    // Whether the scheduler should start a variant inspection for the job now.
    bool admitsInspection(const DownloadRow& job, tolvern::Date now) const;
    void inspectVariants(const DownloadRow& job);
    void showNextChoice();
    // The user's answer to the choice shown for `choiceID`: a variant, or none to drop the job.
    void chooseVariant(const QUuid& choiceID, const std::optional<tolvern::MediaVariant>& variant);
    bool isInspecting(const QUuid& id) const { return m_inspectingMedia.contains(id); }
    const QList<MediaSelection>& awaitingChoices() const { return m_awaitingChoices; }

    // ---- bridge
    // `renewal`: the provider replaces the code the user asked to revoke; when it fails, that
    // code is refused for the rest of this run.
    void accessPairingKey(PairingKeyProvider provider, bool renewal = false);
    void restartBridge();
    void resetPairingToken();
    void copyPairingToken();
    // A download handed over by the browser; throws what intake throws.
    QUuid enqueueFromBrowser(const tolvern::DownloadSpec& spec);
    // The job recorded for a browser request id.
    std::optional<QUuid> receipt(const QUuid& requestID) const;
    // The running bridge, if any.
    const LocalBridge* bridge() const { return m_bridge; }
    void closeBrowserDownloadWindow();
    // The browser-download window the presenter made, while the controller follows it.
    QObject* browserDownloadWindow() const { return m_browserDownloadWindow; }
    void setBrowserDownloadWindow(QObject* window) { m_browserDownloadWindow = window; }

    // ---- cache maintenance
    // Measures the per-job cache folders in the background; cacheBusy while it runs.
    void refreshDownloadCache();
    // Moves the candidates' folders to the Trash in the background, then measures again.
    void trashDownloadCache(const QSet<QUuid>& candidates, TrashMover moveToTrash = defaultTrashMover());
    static TrashMover defaultTrashMover();

    // ---- clearing all downloads
    // Stops every task, then deletes every job with its cache folder and, for completed
    // jobs, its file. Returns before the tasks have ended; clearingDownloads while it runs.
    void clearAllDownloads();

Q_SIGNALS:
    // Jobs were added, removed, moved or changed in anything but their transfer progress.
    void jobsChanged();
    // Only the transfer progress (bytes, speed, segments, phase) of these jobs changed.
    void jobsProgressed(const QList<QUuid>& ids);
    void clearingDownloadsChanged();
    void errorMessageChanged();
    void directoryChanged();
    void directoryRecoveryRequiredChanged();
    void originalDirectoryChanged();
    void taskDirectoryRecoveryChanged();
    void bridgeStatusChanged();
    void pairingTokenChanged();
    void mediaSelectionChanged();
    void browserDownloadIDChanged();
    void preferencesChanged();
    void queuePausedChanged();
    void pausedQueuesChanged();
    void refreshingSourcesChanged();
    void cacheSnapshotChanged();
    void cacheBusyChanged();
    void cacheErrorChanged();
    void cacheMessageChanged();

private:
    // Assigns a published field and tells its observers.
    template <typename T, typename V>
    void publish(T& field, V&& value, void (AppController::*signal)())
    {
        field = std::forward<V>(value);
        Q_EMIT(this->*signal)();
    }
    void setErrorMessage(std::optional<QString> text);
    // Adds a message below the one already shown (messages are joined by line breaks).
    void appendErrorMessage(const QString& text);

    // A transfer attempt's outcome: the file written, or the error that ended it.
    struct TransferResult {
        std::optional<QString> file;
        std::exception_ptr error;
        std::optional<tolvern::PlacedFile> placed; // the file as it took its name, when known
    };
    void armScheduleTimer();
    void cancelScheduleTimer();
    // Pauses every running transfer and inspection (not by hand, no automatic resumption)
    // and cancels their tasks without waiting.
    void stopAllWork();
    bool hasWaitingChoice(const QUuid& id) const;
    // Runs `action` for a completed job's file while its folder's access is held.
    bool withFileFolderAccess(const DownloadRow& row, const std::function<void()>& action);
    void startWorker(const QUuid& id, const QUuid& attempt, const DownloadRow& job, const QString& destinationFolder,
                     const QString& workFolder);
    void runWorker(QPointer<TaskHandle> task, const QUuid& id, const QUuid& attempt, const DownloadRow& job,
                   const QString& destinationFolder, const QString& workFolder);
    void endInspection(const QUuid& id, const QString& title, bool cancelled,
                       const std::optional<QList<tolvern::MediaVariant>>& variants, std::exception_ptr error);
    void applyProgress(const QUuid& id, const QUuid& attempt, const tolvern::TransferProgress& progress);
    void finish(const QUuid& id, const QUuid& attempt, const TransferResult& result);
    DownloadRow* findJob(const QUuid& id);
    const DownloadRow* findJob(const QUuid& id) const;
    tolvern::Date now() const { return m_services.now(); }

    // Link refresh (one transaction under the job's journal).
    struct MediaRefresh;
    void replaceMediaSource(const QUuid& id, const tolvern::DownloadSpec& request, std::optional<QUuid> candidateID);
    void endFileRefresh(const QUuid& id, const DownloadRow& before, const QUrl& newURL, std::exception_ptr error);
    void commitFileRefresh(const QUuid& id, const QUrl& newURL);
    void failFileRefresh(const QUuid& id, const DownloadRow& before, const QString& description);
    void endMediaRefresh(std::shared_ptr<MediaRefresh> refresh, const std::optional<QUrl>& variantURL,
                         std::exception_ptr error, bool cancelled);
    void failMediaRefresh(const MediaRefresh& refresh, const QString& description);
    void endRefresh(const QList<QUuid>& ids);
    QMap<QString, QUuid> receiptsOf(const std::optional<QUuid>& id) const;
    void haltAfterFailedRecovery(const QString& message);

    void loadSettings();
    void loadRecords();
    // Sound byte counts and unique ids; returns how many rows got a new id.
    int repairLoadedRecords();
    // A job folder that is a symbolic link is never used: the link itself goes (never what it
    // points to) and the job starts over, its partial data being behind it. Throws PosixError.
    void dropLinkedJobFolder(const QUuid& id);
    void applyRestartRule();
    void blockRecords(const QString& description);
    void backupLegacyRecords();
    // Throws, and stops all work for good, when another process owns the support folder now.
    void claimSupportFolder();

    bool folderWorkRunning() const;

    // The ids whose per-job folders must never be reclaimed.
    QSet<QUuid> protectedCacheIDs() const;
    void readDownloadCache(std::function<void()> then);
    void refuseCacheWork();

    void awaitTasks(QList<QPointer<TaskHandle>> tasks, std::function<void()> then);
    void deleteJobFiles();
    void clearJob(const DownloadRow& job);
    std::optional<QUrl> directoryTarget(const std::optional<QUrl>& recovering) const;

    // ---- fields, in the order of the controller's table
    QList<DownloadRow> m_jobs;
    bool m_clearingDownloads = false;
    std::optional<QString> m_errorMessage;
    std::optional<QUrl> m_directory;
    bool m_directoryRecoveryRequired = false;
    std::optional<QUrl> m_originalDirectory;
    std::optional<QUrl> m_taskDirectoryRecovery;
    bool m_hasExistingDirectorySetup = false;
    QString m_bridgeStatus = QStringLiteral("浏览器连接尚未启动");
    QString m_pairingToken;
    std::optional<MediaSelection> m_mediaSelection;
    std::optional<QUuid> m_browserDownloadID;
    QPointer<QObject> m_browserDownloadWindow;
    tolvern::DownloadPreferences m_preferences;
    bool m_queuePaused = false;
    QSet<QString> m_pausedQueues;
    QSet<QUuid> m_refreshingSources;
    std::shared_ptr<const DownloadCacheSnapshot> m_cacheSnapshot;
    bool m_cacheBusy = false;
    std::optional<QString> m_cacheError;
    std::optional<QString> m_cacheMessage;
    LocalBridge* m_bridge = nullptr;
    // Tells a replaced bridge's late status reports from the current one's.
    int m_bridgeGeneration = 0;
    QHash<QUuid, QPointer<TaskHandle>> m_workers;
    QHash<QUuid, QUuid> m_attempts;
    bool m_booted = false;
    QString m_support;
    QString m_records;
    QString m_bookmark;
    QString m_bookmarks;
    QString m_directoryAccessFile;
    QString m_settingsFile;
    bool m_browserEnabled = true;
    BrowserDownloadPresenter m_browserDownloadPresenter;
    MediaRefresher m_mediaRefresher;
    std::shared_ptr<tolvern::TransferLimiter> m_limiter;
    QTimer* m_scheduleTimer = nullptr;
    QMetaObject::Connection m_wakeObserver;
    QMetaObject::Connection m_sleepObserver;
    bool m_sleeping = false;
    QMetaObject::Connection m_pathMonitor;
    bool m_networkWasUnavailable = false;
    int m_networkGeneration = 0;
    QHash<QUuid, int> m_attemptNetworkGeneration;
    QMap<QString, QUuid> m_receipts;
    std::optional<QByteArray> m_pendingLegacyRecords;
    bool m_recordRecoveryBlocked = false;
    int m_recordSaves = 0;
    QMap<QString, QByteArray> m_directoryBookmarks;
    QList<MediaSelection> m_awaitingChoices;
    QSet<QUuid> m_inspectingMedia;
    QHash<QUuid, QPointer<TaskHandle>> m_inspectionWorkers;
    QPointer<TaskHandle> m_pairingTask;
    // A renewal failed and no code was stored since: the bridge holds its port and refuses
    // every request.
    bool m_pairingRenewalFailed = false;
    // Engine work of the link refreshes in progress, by job id.
    QHash<QUuid, QPointer<TaskHandle>> m_refreshWorkers;
    // Set when a link-refresh replay failed or the support folder was lost: the message that
    // later refused saves keep showing.
    std::optional<QString> m_refreshRecoveryMessage;
    // The folder picker is open (its dialog runs a nested event loop).
    bool m_choosingDirectory = false;

    JobArchiveEncoder m_archiveEncoder;

    // ---- injected services
    ControllerServices m_services;
    std::unique_ptr<SystemEvents> m_systemEvents;
    // The pools live on the heap: a task that does not stop within the wait at quitting
    // keeps its pool alive without keeping the process waiting.
    QThreadPool& m_pool = *new QThreadPool;
    // Cache scans and clean-ups: one at a time, at low priority.
    QThreadPool& m_cachePool = *new QThreadPool;
    QPointer<TaskHandle> m_cacheTask;
};
