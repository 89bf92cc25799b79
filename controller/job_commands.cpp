/*
 * Carries out the user's commands on single jobs: pause, resume, remove, moving a job in the
 * queue, and opening or revealing its finished file. Each command changes the row in m_jobs,
 * cancels the job's transfer or inspection task where needed, emits jobsChanged and saves. resume,
 * remove and move also run schedule. remove and move put the list back when the save fails. pause
 * and resume keep the change in memory and only report the error.
 */
#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "platform/desktop_shell.h"
#include "storage/directory_access.h"

#include <QFileInfo>

using namespace tolvern;

void AppController::pause(const QUuid& id)
{
    // A job under source refresh cannot be paused, and pausable also turns away completed and
    // failed jobs.
    if (m_refreshingSources.contains(id))
        return;
    DownloadRow* job = findJob(id);
    if (!job || !JobStates::pausable(job->state))
        return;
    job->state = JobState::paused;
    job->speed = 0;
    // The manual flag and cleared autoResume keep toggleQueue from requeueing this job when its
    // queue is reopened.
    job->manuallyPaused = true;
    job->autoResume = false;
    // The row already shows paused when its transfer and inspection tasks are asked to cancel.
    if (auto task = m_workers.value(id))
        task->cancel();
    if (auto task = m_inspectionWorkers.value(id))
        task->cancel();
    Q_EMIT jobsChanged();
    saveReportingError();
}

void AppController::resume(const QUuid& id)
{
    if (m_clearingDownloads)
        return;
    if (m_directoryRecoveryRequired) {
        setErrorMessage(directoryRecoveryMessage());
        return;
    }
    DownloadRow* job = findJob(id);
    if (job && isTrue(job->awaitingSourceRefresh)) {
        setErrorMessage(QStringLiteral("请先选择恢复旧任务或新建下载。"));
        return;
    }
    // Jobs busy with a source refresh, a media inspection, the displayed media choice or a queued
    // choice are left alone, as is an unknown id.
    if (m_refreshingSources.contains(id) || m_inspectingMedia.contains(id) || (m_mediaSelection && m_mediaSelection->id == id))
        return;
    if (hasWaitingChoice(id) || !job)
        return;
    // A job still awaiting its variant selection stays paused; only its manual flag and error are
    // cleared before schedule runs.
    if (isTrue(job->awaitingSelection)) {
        job->manuallyPaused = false;
        job->state = JobState::paused;
        job->error.reset();
        Q_EMIT jobsChanged();
        saveReportingError();
        schedule();
        return;
    }
    // While a transfer task is still registered, no new one is started. A paused row only returns
    // to queued with autoResume set, and schedule is not called.
    if (m_workers.contains(id)) {
        if (job->state == JobState::paused) {
            job->state = JobState::queued;
            job->manuallyPaused = false;
            job->autoResume = true;
            Q_EMIT jobsChanged();
        }
        saveReportingError();
        return;
    }
    // Only paused or failed jobs are requeued; resuming a queued, running or completed job just
    // saves.
    if (JobStates::resumable(job->state)) {
        job->state = JobState::queued;
        job->error.reset();
        job->manuallyPaused = false;
        Q_EMIT jobsChanged();
    }
    saveReportingError();
    schedule();
}

void AppController::remove(const QUuid& id)
{
    if (m_clearingDownloads || m_refreshingSources.contains(id))
        return;
    // Removed rows are kept aside with their places for a failed save (no copy of the whole list).
    QList<std::pair<qsizetype, DownloadRow>> removed;
    const QMap<QString, QUuid> receiptsBefore = m_receipts;
    // Every row with this id is collected, not just the first. Each one from a browser request
    // leaves a receipt, so a resent request maps back to this id.
    for (qsizetype i = 0; i < m_jobs.size(); ++i) {
        if (m_jobs[i].id != id)
            continue;
        if (m_jobs[i].requestID)
            m_receipts.insert(json::uuidText(*m_jobs[i].requestID), id);
        removed.append({i, m_jobs[i]});
    }
    // Rows are removed from the highest index down so the stored indexes stay valid. On failure
    // they are reinserted lowest first, so each lands at its old place.
    for (auto it = removed.crbegin(); it != removed.crend(); ++it)
        m_jobs.removeAt(it->first);
    try {
        persist();
    } catch (const std::exception& e) {
        for (const auto& [index, row] : removed)
            m_jobs.insert(index, row);
        m_receipts = receiptsBefore;
        setErrorMessage(QStringLiteral("删除任务保存失败，任务已保留：") + describe(e));
        return;
    }
    Q_EMIT jobsChanged();
    // Tasks are cancelled and pending choices dropped only after a successful save, so a failed
    // removal leaves the job fully working.
    if (auto task = m_workers.value(id))
        task->cancel();
    if (auto task = m_inspectionWorkers.value(id))
        task->cancel();
    m_awaitingChoices.removeIf([&](const MediaSelection& choice) { return choice.id == id; });
    // If the removed job's choice is on screen, it is withdrawn and the next waiting choice is
    // shown.
    if (m_mediaSelection && m_mediaSelection->id == id) {
        publish(m_mediaSelection, std::nullopt, &AppController::mediaSelectionChanged);
        showNextChoice();
    }
    schedule();
}

namespace {

// List positions of the jobs that may change places: queued or paused without a transfer task.
QList<int> movablePositions(const QList<DownloadRow>& jobs, const std::function<bool(const QUuid&)>& hasWorker)
{
    QList<int> positions;
    for (int i = 0; i < jobs.size(); ++i) {
        if (JobStates::rearrangeable(jobs[i].state) && !hasWorker(jobs[i].id))
            positions.append(i);
    }
    return positions;
}

} // namespace

bool AppController::canMove(const QUuid& id, int offset) const
{
    if (offset != -1 && offset != 1)
        return false;
    // The offset counts movable jobs only. With A queued, B running and C queued, moving C by -1
    // swaps it with A, stepping over B.
    const QList<int> positions = movablePositions(m_jobs, [this](const QUuid& j) { return m_workers.contains(j); });
    for (int p = 0; p < positions.size(); ++p) {
        if (m_jobs[positions[p]].id == id)
            return p + offset >= 0 && p + offset < positions.size();
    }
    return false;
}

void AppController::move(const QUuid& id, int offset)
{
    if (!canMove(id, offset))
        return;
    const QList<int> positions = movablePositions(m_jobs, [this](const QUuid& j) { return m_workers.contains(j); });
    int p = 0;
    while (m_jobs[positions[p]].id != id)
        ++p;
    const int t = p + offset;
    // The two list positions are swapped directly, so non-movable jobs between them keep their
    // places; a failed save swaps them back.
    m_jobs.swapItemsAt(positions[p], positions[t]);
    try {
        persist();
    } catch (const std::exception& e) {
        m_jobs.swapItemsAt(positions[p], positions[t]);
        setErrorMessage(QStringLiteral("队列顺序保存失败：") + describe(e));
    }
    Q_EMIT jobsChanged();
    schedule();
}

bool AppController::withFileFolderAccess(const DownloadRow& row, const std::function<void()>& action)
{
    // Only completed jobs with a file location are acted on; false means nothing was tried.
    if (row.state != JobState::completed || !row.fileURL)
        return false;
    AuthorizedFolder folder;
    try {
        // Read access is requested for the folder holding the file, and that folder value stays in
        // scope until action has run.
        folder = authorizedDirectory(QUrl::fromLocalFile(QFileInfo(row.fileURL->toLocalFile()).absolutePath()),
                                     FolderUse::read);
    } catch (const std::exception& e) {
        setErrorMessage(describe(e));
        return false;
    }
    action();
    return true;
}

void AppController::open(const DownloadRow& row)
{
    withFileFolderAccess(row, [&] {
        if (!m_services.desktop->open(*row.fileURL))
            setErrorMessage(QStringLiteral("无法打开文件，请在访达中检查。"));
    });
}

void AppController::reveal(const DownloadRow& row)
{
    withFileFolderAccess(row, [&] { m_services.desktop->reveal(*row.fileURL); });
}
