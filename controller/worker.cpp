/*
 * AppController runs each download on a pool thread and applies its outcome on the controller's
 * own thread. startWorker records a TaskHandle in m_workers and queues runWorker for a later
 * event-loop turn. runWorker opens access to the destination folder and a handle on it, then runs
 * the engine call on m_pool. Progress updates and the final result are posted back, and
 * applyProgress and finish act on them only while m_attempts still maps the job id to that
 * attempt. finish turns the result into job state, saves, and calls schedule() so the next job can
 * start.
 */
#include "app_controller.h"

#include "controller/transfer_engine.h"
#include "engine/http/file_placement.h"
#include "engine/values/errors.h"
#include "engine/values/rules.h"
#include "storage/directory_access.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <sys/stat.h>

using namespace tolvern;

namespace {

// Stored as the job error when a failure counts as a connectivity loss and the job is set to
// resume on its own.
const QString kConnectivityText = QStringLiteral("网络暂时不可用；连接恢复或电脑唤醒后继续，也可手动重试。");

DownloadSpec specOf(const DownloadRow& job)
{
    // Copies only the request fields of the row, so the pool task captures a self-contained spec
    // rather than the row.
    return DownloadSpec{job.url, job.title, job.kind, job.sourceURL, job.inlineManifest, job.headers, job.requestID};
}

} // namespace

void AppController::startWorker(const QUuid& id, const QUuid& attempt, const DownloadRow& job,
                                const QString& destinationFolder, const QString& workFolder)
{
    auto* task = new TaskHandle(this);
    // A later attempt for the same id overwrites this entry; the finished handler compares
    // handles, so an older task ending never removes a newer task's entry.
    m_workers.insert(id, task);
    QPointer<AppController> self(this);
    QPointer<TaskHandle> handle(task);
    // A task that ends without reaching finish (stale attempt) still leaves the table.
    connect(task, &TaskHandle::finished, this, [self, id, handle] {
        if (self && self->m_workers.value(id) == handle)
            self->m_workers.remove(id);
    });
    // The worker begins on a later turn of the event loop, never inside schedule().
    QMetaObject::invokeMethod(
        this,
        [self, handle, id, attempt, job, destinationFolder, workFolder] {
            // If the controller is gone, the handle is ended directly so the task does not stay
            // open.
            if (self)
                self->runWorker(handle, id, attempt, job, destinationFolder, workFolder);
            else if (handle)
                handle->finishNow();
        },
        Qt::QueuedConnection);
}

void AppController::runWorker(QPointer<TaskHandle> task, const QUuid& id, const QUuid& attempt, const DownloadRow& job,
                              const QString& destinationFolder, const QString& workFolder)
{
    // The handle may have been destroyed between queuing and this call.
    if (!task)
        return;
    // The folder's scoped access is held for the whole transfer. The folder is also opened now,
    // as access begins, and the finished file (or media result) is placed through that handle:
    // a folder moved away or replaced by a link meanwhile never redirects it.
    std::shared_ptr<ScopedFolderAccess> access;
    std::shared_ptr<FolderHandle> folderHandle;
    try {
        AuthorizedFolder authorized = authorizedDirectory(QUrl::fromLocalFile(destinationFolder));
        access = std::make_shared<ScopedFolderAccess>(std::move(authorized.access));
        folderHandle = std::make_shared<FolderHandle>(FolderHandle::open(authorized.folder.toLocalFile()));
    } catch (...) {
        // access is set only when the failure came after access began (opening the folder), so
        // only then is there something to release.
        if (access)
            access->release();
        // A result with no file and the caught exception goes through the normal failure path in
        // finish.
        finish(id, attempt, TransferResult{std::nullopt, std::current_exception(), std::nullopt});
        task->finishNow();
        return;
    }

    QPointer<AppController> self(this);
    // Runs on the pool thread; each update is posted to the application object's thread, where the
    // controller pointer is checked before use.
    ProgressHandler onProgress = [self, id, attempt](const TransferProgress& p) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, attempt, p] {
                if (self)
                    self->applyProgress(id, attempt, p);
            },
            Qt::QueuedConnection);
    };

    // Preferences, limiter, engine and job fields are copied into locals so the pool task captures
    // copies and reads no controller members from its thread.
    const int connections = m_preferences.connectionsPerTask;
    const DownloadSpec spec = specOf(job);
    const std::shared_ptr<TransferLimiter> limiter = m_limiter;
    const std::shared_ptr<TransferEngine> engine = m_services.engine;
    const QString to = job.fileURL ? job.fileURL->toLocalFile() : QString();
    const bool media = job.isMedia();
    const std::optional<QUrl> variant = job.variantURL;

    // The body returns a function instead of touching the controller; that function holds the
    // result, the folder access and the folder handle by copy, so both stay alive until it runs.
    task->start(&m_pool, [=](std::stop_token stop) -> std::function<void()> {
        TransferResult result;
        try {
            if (media) {
                result.file = engine->downloadMedia(spec, to, workFolder, variant, connections, *limiter, onProgress,
                                                    folderHandle->fd(), &result.placed, stop);
            } else {
                engine->download(spec, to, workFolder + QStringLiteral("/checkpoint.json"), connections, *limiter,
                                 onProgress, folderHandle->fd(), &result.placed, stop);
                // For a plain download the finished file is the requested path itself.
                result.file = to;
            }
        } catch (...) {
            // Any exception clears file and placed, so finish sees a failure even if the engine
            // had filled them in.
            result.file.reset();
            result.placed.reset();
            result.error = std::current_exception();
        }
        return [self, id, attempt, result, access, folderHandle] {
            // A finished file is looked at while the access is still held; a failed one is not.
            if (!result.file)
                access->release();
            if (self)
                self->finish(id, attempt, result);
            access->release();
        };
    });
}

void AppController::applyProgress(const QUuid& id, const QUuid& attempt, const TransferProgress& p)
{
    // An update from an attempt that a retry has since replaced is dropped.
    if (m_attempts.value(id) != attempt || !m_attempts.contains(id))
        return;
    DownloadRow* job = findJob(id);
    if (!job || job->state != JobState::running)
        return;
    // Once merging has begun, a downloading update that was queued earlier cannot move the phase
    // back.
    if (job->phase == TransferPhase::merging && p.phase == TransferPhase::downloading)
        return;
    job->received = p.received;
    job->total = p.total;
    job->speed = p.speed;
    job->completedSegments = p.completedSegments;
    job->totalSegments = p.totalSegments;
    job->phase = p.phase;
    Q_EMIT jobsProgressed({id});
}

void AppController::finish(const QUuid& id, const QUuid& attempt, const TransferResult& result)
{
    // The same stale-attempt guard; because the attempt is removed below, a second finish for the
    // same attempt also returns here.
    if (!m_attempts.contains(id) || m_attempts.value(id) != attempt)
        return;
    // take() drops the recorded generation. Without one, the current generation is used, which
    // makes the queued branch below impossible.
    const int startedGeneration = m_attemptNetworkGeneration.contains(id) ? m_attemptNetworkGeneration.take(id)
                                                                          : m_networkGeneration;
    m_workers.remove(id);
    m_attempts.remove(id);

    if (DownloadRow* job = findJob(id)) {
        if (!result.file) {
            if (job->state == JobState::running) {
                if (TransferRetryPolicy::isConnectivityFailure(result.error)) {
                    // Example: an attempt started in network generation 3 fails while the
                    // generation is now 4 and the network is available, so it is queued again at
                    // once; otherwise it is paused and waits for auto-resume.
                    job->state = startedGeneration < m_networkGeneration && !m_networkWasUnavailable ? JobState::queued
                                                                                                     : JobState::paused;
                    job->autoResume = true;
                    job->error = kConnectivityText;
                } else {
                    job->autoResume = false;
                }
            }
            // Any state left other than queued or paused, including a running job with a
            // non-connectivity error, becomes failed with the described error.
            if (job->state != JobState::queued && job->state != JobState::paused) {
                job->state = JobState::failed;
                job->error = describe(result.error);
            }
            job->speed = 0;
        } else {
            const QString path = *result.file;
            struct stat st;
            // If stat fails, the recorded size is 0 rather than an error.
            const qint64 size = ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : 0;
            // A copy of the row before completion is handed to appendRepeat.
            const DownloadRow before = *job;
            job->phase.reset();
            job->autoResume = false;
            job->state = JobState::completed;
            job->fileURL = QUrl::fromLocalFile(path);
            job->title = QFileInfo(path).fileName();
            job->received = size;
            job->total = size;
            job->speed = 0;
            job->headers = job->stored().headers;
            job->fileIdentity = result.placed;
            appendRepeat(before);
        }
        Q_EMIT jobsChanged();
    }
    // Saving and scheduling happen even when the job row is gone, so a freed slot can start the
    // next job.
    saveReportingError();
    schedule();
}
