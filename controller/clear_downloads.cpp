#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "storage/directory_access.h"
#include "storage/file_items.h"

#include <QFileInfo>

using namespace tolvern;

void AppController::clearAllDownloads()
{
    if (m_clearingDownloads)
        return;
    if (m_recordRecoveryBlocked || !m_refreshingSources.isEmpty() || m_cacheBusy) {
        setErrorMessage(QStringLiteral("任务记录恢复或文件处理尚未完成，请稍后再清空。"));
        return;
    }
    if (m_jobs.isEmpty())
        return;
    publish(m_clearingDownloads, true, &AppController::clearingDownloadsChanged);
    setErrorMessage(std::nullopt);

    QList<QPointer<TaskHandle>> tasks;
    for (const QPointer<TaskHandle>& task : std::as_const(m_workers))
        tasks.append(task);
    for (const QPointer<TaskHandle>& task : std::as_const(m_inspectionWorkers))
        tasks.append(task);

    // With no current attempt left, a transfer that ends from now on changes nothing.
    m_attempts.clear();
    m_attemptNetworkGeneration.clear();
    cancelScheduleTimer();

    for (DownloadRow& job : m_jobs) {
        job.autoResume = false;
        job.manuallyPaused = true;
        job.speed = 0;
        if (job.state != JobState::completed)
            job.state = JobState::paused;
    }
    Q_EMIT jobsChanged();

    for (const QPointer<TaskHandle>& task : tasks)
        if (task)
            task->cancel();
    QPointer<AppController> self(this);
    awaitTasks(tasks, [self] {
        if (self)
            self->deleteJobFiles();
    });
}

void AppController::awaitTasks(QList<QPointer<TaskHandle>> tasks, std::function<void()> then)
{
    while (!tasks.isEmpty() && (!tasks.first() || tasks.first()->isFinished()))
        tasks.removeFirst();
    if (tasks.isEmpty()) {
        then();
        return;
    }
    TaskHandle* next = tasks.first();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(next, &TaskHandle::finished, this, [this, tasks, then, connection] {
        disconnect(*connection);
        awaitTasks(tasks, then);
    });
}

void AppController::deleteJobFiles()
{
    m_workers.clear();
    m_inspectionWorkers.clear();
    m_inspectingMedia.clear();
    m_awaitingChoices.clear();
    publish(m_mediaSelection, std::nullopt, &AppController::mediaSelectionChanged);
    closeBrowserDownloadWindow();

    try {
        persist();
    } catch (const std::exception& e) {
        setErrorMessage(QStringLiteral("任务状态保存失败，未删除文件：") + describe(e));
        publish(m_clearingDownloads, false, &AppController::clearingDownloadsChanged);
        return;
    }

    QStringList failures;
    const QList<DownloadRow> jobs = m_jobs;
    for (const DownloadRow& job : jobs) {
        try {
            clearJob(job);
        } catch (const std::exception& e) {
            const QString reason = describe(e);
            if (DownloadRow* row = findJob(job.id)) {
                row->state = JobState::failed;
                row->error = QStringLiteral("清空失败：") + reason;
            }
            failures.append(job.title + QStringLiteral("：") + reason);
        }
        Q_EMIT jobsChanged();
    }

    if (m_jobs.isEmpty())
        m_receipts.clear();
    publish(m_cacheSnapshot, nullptr, &AppController::cacheSnapshotChanged);
    try {
        persist();
    } catch (const std::exception& e) {
        failures.append(QStringLiteral("任务记录保存失败：") + describe(e));
    }
    if (!failures.isEmpty())
        setErrorMessage(QStringLiteral("部分任务未清空，已保留供重试。\n") + failures.join(QLatin1Char('\n')));
    publish(m_clearingDownloads, false, &AppController::clearingDownloadsChanged);
}

void AppController::clearJob(const DownloadRow& job)
{
    // Only a completed job's file is its download: an unfinished job keeps its data in its
    // work folder, and whatever sits at its destination meanwhile is the user's.
    if (job.fileURL && job.state == JobState::completed) {
        if (!job.fileURL->isLocalFile())
            throw DownloadError::message(QStringLiteral("下载文件路径无效。"));
        const QString file = job.fileURL->toLocalFile();
        const AuthorizedFolder folder = authorizedDirectory(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
        deleteDownloadItem(file, false);
    }

    if (itemInfo(m_support).type != ItemType::directory)
        throw DownloadError::message(QStringLiteral("任务缓存目录无效，已保留。"));
    deleteDownloadItem(jobFolder(job.id), true);

    const QList<DownloadRow> jobsBefore = m_jobs;
    const QMap<QString, QUuid> receiptsBefore = m_receipts;
    m_jobs.removeIf([&](const DownloadRow& row) { return row.id == job.id; });
    m_receipts.removeIf([&](const QMap<QString, QUuid>::iterator it) { return it.value() == job.id; });
    try {
        persist();
    } catch (const std::exception& e) {
        m_jobs = jobsBefore;
        m_receipts = receiptsBefore;
        throw DownloadError::message(QStringLiteral("文件已删除，但任务记录保存失败：") + describe(e));
    }
}
