#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "storage/directory_access.h"
#include "storage/file_items.h"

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
    int keptFiles = 0;
    const QList<DownloadRow> jobs = m_jobs;
    for (const DownloadRow& job : jobs) {
        try {
            clearJob(job);
        } catch (const std::exception& e) {
            if (dynamic_cast<const KeptFileError*>(&e))
                ++keptFiles;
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
    if (keptFiles > 0)
        failures.append(QStringLiteral("共 %1 个文件无法确认是下载所得，已原样保留。").arg(keptFiles));
    if (!failures.isEmpty())
        setErrorMessage(QStringLiteral("部分任务未清空，已保留供重试。\n") + failures.join(QLatin1Char('\n')));
    publish(m_clearingDownloads, false, &AppController::clearingDownloadsChanged);
}

namespace {

// The granted folder that holds `file` (the innermost, when grants nest) and the names that
// lead from it to the file; none when no granted folder does. Both are read as written: a
// path that reaches a granted folder only by way of ".." is not inside it.
std::optional<std::pair<QString, QStringList>> grantedPlace(const QString& file, const QList<QString>& grants)
{
    if (!file.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList names = file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    std::optional<std::pair<QString, QStringList>> best;
    qsizetype depth = -1;
    for (const QString& grant : grants) {
        const QStringList prefix = grant.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const bool plain = grant.startsWith(QLatin1Char('/')) && !prefix.contains(QStringLiteral("."))
            && !prefix.contains(QStringLiteral(".."));
        if (plain && prefix.size() > depth && prefix.size() < names.size() && names.mid(0, prefix.size()) == prefix) {
            best.emplace(grant, names.mid(prefix.size()));
            depth = prefix.size();
        }
    }
    return best;
}

} // namespace

void AppController::clearJob(const DownloadRow& job)
{
    // Only a completed job's file is its download: an unfinished job keeps its data in its
    // work folder, and whatever sits at its destination meanwhile is the user's. Even that
    // file goes only from inside a granted folder and only while it is the file the engine
    // placed (records of older versions know no more than its type).
    if (job.fileURL && job.state == JobState::completed) {
        if (!job.fileURL->isLocalFile())
            throw DownloadError::message(QStringLiteral("下载文件路径无效。"));
        const auto place = grantedPlace(job.fileURL->toLocalFile(), m_directoryBookmarks.keys());
        if (!place)
            throw KeptFileError::outsideGrantedFolder();
        const AuthorizedFolder folder = authorizedDirectory(folderUrl(place->first));
        deletePlacedFile(folder.folder.toLocalFile(), place->second, job.fileIdentity);
    }

    if (itemInfo(m_support).type != ItemType::directory)
        throw DownloadError::message(QStringLiteral("任务缓存目录无效，已保留。"));
    deleteDownloadItem(jobFolder(job.id));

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
