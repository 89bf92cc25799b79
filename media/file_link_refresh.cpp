/*
 * Replaces the link of a paused or failed plain-file download, sending media jobs to the media
 * refresh instead. A recovery journal holding the row as it was and the checkpoint bytes is
 * written to the job folder before the row changes. Without a checkpoint, only a link with the
 * same origin and decoded path is accepted, and it is committed at once; with one, the transfer
 * engine checks the new source on a pool task, and endFileRefresh commits or fails afterwards. A
 * commit updates the row, persists, then removes the journal; a failure replays the journal and
 * restores the row, or blocks further recovery when the replay itself fails.
 */
#include "controller/app_controller.h"

#include "controller/transfer_engine.h"
#include "engine/values/errors.h"
#include "engine/records/job_folder.h"
#include "engine/records/record_writer.h"
#include "engine/records/test_hooks.h"
#include "media/source_refresh_recovery.h"

using namespace tolvern;

namespace {

const QString kStage = QStringLiteral("file refresh");

// Builds a crash-point label such as "file refresh: committed" from the stage name.
[[maybe_unused]] QString point(const char* what)
{
    return kStage + QStringLiteral(": ") + QLatin1String(what);
}

} // namespace

void AppController::replaceSource(const QUuid& id, const QString& url)
{
    if (m_clearingDownloads)
        return;
    const DownloadRow* job = findJob(id);
    if (!job)
        return;
    // Media jobs take the media path; a job with an inline manifest cannot be rebuilt from a bare
    // link, so the user is asked to send the page again from the browser.
    if (job->isMedia()) {
        if (job->inlineManifest) {
            setErrorMessage(QStringLiteral("此视频需要完整音视频信息。请刷新原网页后从浏览器扩展重新发送，再选择恢复旧任务。"));
            return;
        }
        // The request keeps the job's title, kind, page URL and headers and swaps in only the new
        // link.
        const DownloadSpec request{url, job->title, job->kind, job->sourceURL, std::nullopt, job->headers, std::nullopt};
        replaceMediaSource(id, request, std::nullopt);
        return;
    }
    // Set by a failed replay; once set, no file refresh is started.
    if (m_recordRecoveryBlocked)
        return;
    if (job->state != JobState::paused && job->state != JobState::failed)
        return;
    if (m_workers.contains(id) || m_inspectingMedia.contains(id) || m_refreshingSources.contains(id))
        return;
    try {
        // A failure here returns before the job is marked as refreshing or anything is written.
        dropLinkedJobFolder(id);
    } catch (const std::exception& e) {
        setErrorMessage(describe(e));
        return;
    }

    // A copy taken before any change: it goes into the journal, and on failure it puts the row in
    // memory back.
    const DownloadRow before = *job;
    const QString folder = jobFolder(id);
    const QString checkpoint = folder + QLatin1Char('/') + kFileCheckpointFile;
    // Whether there is a checkpoint is decided here once: the journal holds exactly these bytes.
    std::optional<QByteArray> checkpointBytes;
    // A checkpoint that exists but cannot be read stops the refresh before anything is marked, so
    // the journal never records a checkpoint it could not hold.
    if (entryExists(checkpoint)) {
        try {
            checkpointBytes = JobFolder::open(folder, false).read(kFileCheckpointFile);
        } catch (const std::exception&) {
            setErrorMessage(QStringLiteral("无法读取原断点，链接未更新。"));
            return;
        }
    }

    // From here every path ends in endRefresh, directly or through failFileRefresh or
    // endFileRefresh.
    m_refreshingSources.insert(id);
    Q_EMIT refreshingSourcesChanged();

    QUrl newURL;
    try {
        DownloadSpec link;
        link.url = url;
        link.kind = QStringLiteral("file");
        // An invalid link throws before the journal is written, so failFileRefresh finds no
        // journal and leaves the row as it is.
        newURL = link.validatedURL();
        makeDirectories(folder);
        MORVANE_CRASH_POINT(point("folder ready"));
        const SourceRefreshRecovery journal{before, checkpointBytes, std::nullopt, std::nullopt};
        // The journal reaches disk before the row changes, so a crash at any later point can be
        // replayed back to the old link and checkpoint.
        writeJobRecords(journal.encode(), folder + QLatin1Char('/') + kSourceRefreshFile);

        if (!checkpointBytes) {
            // Without progress to verify, only the same file on the same server is accepted.
            const QUrl oldURL = requestOf(before).validatedURL();
            if (!DownloadSpec::sameOrigin(oldURL, newURL)
                || oldURL.path(QUrl::FullyDecoded) != newURL.path(QUrl::FullyDecoded))
                throw DownloadError::sourceMismatch();
            MORVANE_CRASH_POINT(point("source replaced"));
            // With nothing to verify, the commit happens here without a worker.
            commitFileRefresh(id, newURL);
            endRefresh({id});
            return;
        }
    } catch (const std::exception& e) {
        failFileRefresh(id, before, describe(e));
        return;
    }

    // The handle stays in m_refreshWorkers under the job's id until endFileRefresh removes it.
    auto* task = new TaskHandle(this);
    m_refreshWorkers.insert(id, task);
    const DownloadSpec old = requestOf(before);
    // Engine and limiter are copied as shared pointers so the worker reads no controller members;
    // the QPointer drops the result if the controller no longer exists.
    const std::shared_ptr<TransferEngine> engine = m_services.engine;
    const std::shared_ptr<TransferLimiter> limiter = m_limiter;
    QPointer<AppController> self(this);
    task->start(&m_pool, [=](std::stop_token stop) -> std::function<void()> {
        std::exception_ptr error;
        try {
            // The engine gets the old request, the checkpoint path and the stop token, and any
            // throw is caught so that it reaches endFileRefresh as an exception_ptr.
            engine->replaceSource(old, checkpoint, newURL, *limiter, stop);
        } catch (...) {
            error = std::current_exception();
        }
        return [=] {
            if (self)
                self->endFileRefresh(id, before, newURL, error);
        };
    });
}

void AppController::endFileRefresh(const QUuid& id, const DownloadRow& before, const QUrl& newURL,
                                   std::exception_ptr error)
{
    // The worker entry is dropped first, on success and on failure alike.
    m_refreshWorkers.remove(id);
    try {
        // Rethrowing sends a worker error through the same catch as a failed commit.
        if (error)
            std::rethrow_exception(error);
        MORVANE_CRASH_POINT(point("source replaced"));
        commitFileRefresh(id, newURL);
    } catch (const std::exception& e) {
        failFileRefresh(id, before, describe(e));
        return;
    }
    endRefresh({id});
}

void AppController::commitFileRefresh(const QUuid& id, const QUrl& newURL)
{
    // The job may have been removed meanwhile; persisting and removing the journal still happen.
    if (DownloadRow* job = findJob(id)) {
        // Credential headers belong to the host they came with: a link on another host
        // goes on without them.
        if (!DownloadSpec::sameOrigin(QUrl(job->url), newURL))
            job->headers = job->stored().headers;
        job->url = newURL.toString(QUrl::FullyEncoded);
        job->error.reset();
        // The job stays paused with auto-resume off, so it resumes on the new link only when the
        // user asks.
        job->state = JobState::paused;
        job->autoResume = false;
        Q_EMIT jobsChanged();
    }
    MORVANE_CRASH_POINT(point("committed"));
    persist();
    // The journal is removed only after persist, so a crash between the two leaves it on disk to
    // be replayed.
    removeSourceRefreshJournal(jobFolder(id) + QLatin1Char('/') + kSourceRefreshFile, kStage);
}

void AppController::failFileRefresh(const QUuid& id, const DownloadRow& before, const QString& description)
{
    // Checked before the replay: a failure that came before the journal was written left the row
    // untouched, so the row is not reset below.
    const bool journaled = entryExists(jobFolder(id) + QLatin1Char('/') + kSourceRefreshFile);
    try {
        recoverSourceRefresh(id);
    } catch (const std::exception&) {
        const QString message =
            QStringLiteral("换源恢复未完成，已停止自动下载并保留恢复文件。请修复磁盘空间或权限后重开 App。");
        // When the replay throws, recovery is blocked, the queue is paused and the job is stopped,
        // so no download runs on a half-restored state while the recovery file is kept.
        m_recordRecoveryBlocked = true;
        m_refreshRecoveryMessage = message;
        pauseQueue();
        if (DownloadRow* job = findJob(id)) {
            job->state = JobState::paused;
            job->autoResume = false;
            job->speed = 0;
            Q_EMIT jobsChanged();
        }
        setErrorMessage(message);
        endRefresh({id});
        return;
    }
    // The replay restored the stored form; the job in memory gets back what only memory held
    // (credential headers), as it was before the refresh.
    if (journaled) {
        if (DownloadRow* job = findJob(id)) {
            *job = before;
            job->state = JobState::paused;
            job->autoResume = false;
            job->speed = 0;
            Q_EMIT jobsChanged();
        }
    }
    setErrorMessage(QStringLiteral("链接未更新，已保留原链接与断点：") + description);
    endRefresh({id});
}
