/*
 * Starts jobs. When nothing blocks it, schedule first spends free slots on variant inspections. It
 * then asks DownloadQueuePolicy which queued jobs may start, marks each one running, saves, and
 * starts its worker. armScheduleTimer then sets a single-shot timer for the earliest job dated in
 * the future, which calls schedule again. findJob searches linearly and returns a pointer into
 * m_jobs.
 */
#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/records/record_writer.h"
#include "engine/values/rules.h"
#include "controller/record_repair.h"
#include "storage/file_items.h"

#include <QFileInfo>
#include <cmath>

using namespace tolvern;

DownloadRow* AppController::findJob(const QUuid& id)
{
    // The pointer aims into m_jobs, so adding or removing a job can invalidate it.
    for (DownloadRow& job : m_jobs)
        if (job.id == id)
            return &job;
    return nullptr;
}

const DownloadRow* AppController::findJob(const QUuid& id) const
{
    for (const DownloadRow& job : m_jobs)
        if (job.id == id)
            return &job;
    return nullptr;
}

void AppController::dropLinkedJobFolder(const QUuid& id)
{
    // Partial data is forgotten only when a linked folder was actually removed.
    if (!removeFolderLink(jobFolder(id)))
        return;
    if (DownloadRow* job = findJob(id)) {
        forgetPartialData(*job);
        Q_EMIT jobsChanged();
    }
}

void AppController::schedule()
{
    const bool gated = m_clearingDownloads || !m_directory || m_queuePaused || m_sleeping
        || m_directoryRecoveryRequired || m_recordRecoveryBlocked;
    if (!gated) {
        const Date current = now();
        // Example: a maximum of 3 with one worker and one inspection leaves 1 slot; the count
        // never drops below 0.
        int freeSlots = std::max(0, m_preferences.maxConcurrentTasks - int(m_workers.size()) - int(m_inspectingMedia.size()));

        // Variant inspections first, in list order, as far as the free slots go.
        QList<DownloadRow> toInspect;
        for (const DownloadRow& job : m_jobs) {
            if (int(toInspect.size()) >= freeSlots)
                break;
            if (admitsInspection(job, current))
                toInspect.append(job);
        }
        for (const DownloadRow& job : toInspect)
            inspectVariants(job);

        QList<QueueCandidate> candidates;
        for (const DownloadRow& job : m_jobs) {
            // A job is skipped if it awaits a source refresh or a selection, sits in a paused
            // queue, is being refreshed, is not queued, or already has a worker.
            if (isTrue(job.awaitingSourceRefresh) || m_pausedQueues.contains(job.effectiveQueueName())
                || m_refreshingSources.contains(job.id) || job.state != JobState::queued
                || isTrue(job.awaitingSelection) || m_workers.contains(job.id))
                continue;
            candidates.append(QueueCandidate{job.id, job.scheduledAt});
        }
        const int active = int(m_workers.size()) + int(m_inspectingMedia.size());
        const QList<QUuid> ready = DownloadQueuePolicy::readyIDs(candidates, active, m_preferences, current);

        bool changed = false;
        for (const QUuid& id : ready) {
            DownloadRow* job = findJob(id);
            // A ready job without a file URL stays queued.
            if (!job || !job->fileURL)
                continue;
            const QUuid attempt = QUuid::createUuid();
            const QString destination = QFileInfo(job->fileURL->toLocalFile()).absolutePath();
            const QString work = jobFolder(id);
            try {
                // If the work folder cannot be prepared, only this job fails; the loop goes on
                // with the next ready one.
                dropLinkedJobFolder(id);
                makeDirectories(work);
            } catch (const std::exception& e) {
                job->state = JobState::failed;
                job->error = describe(e);
                changed = true;
                continue;
            }
            // The attempt id and network generation are recorded before the save, and both are
            // removed again if the save fails.
            m_attempts.insert(id, attempt);
            m_attemptNetworkGeneration.insert(id, m_networkGeneration);
            job->state = JobState::running;
            job->error.reset();
            job->autoResume = true;
            job->phase = TransferPhase::downloading;
            changed = true;
            try {
                // The running state must be on disk before the worker starts. If it cannot be
                // saved, this job fails and the loop stops, so the remaining ready jobs stay
                // queued.
                persist();
            } catch (const std::exception& e) {
                m_attempts.remove(id);
                m_attemptNetworkGeneration.remove(id);
                DownloadRow* again = findJob(id);
                again->state = JobState::failed;
                again->error = QStringLiteral("无法保存任务状态，下载尚未启动。");
                setErrorMessage(describe(e));
                break;
            }
            startWorker(id, attempt, *findJob(id), destination, work);
        }
        if (changed)
            Q_EMIT jobsChanged();
    }
    // The timer is rearmed even when scheduling is blocked; armScheduleTimer applies its own
    // conditions.
    armScheduleTimer();
}

void AppController::armScheduleTimer()
{
    cancelScheduleTimer();
    if (!m_booted || m_queuePaused || m_sleeping || m_directoryRecoveryRequired || !m_directory)
        return;
    const Date current = now();
    std::optional<Date> earliest;
    for (const DownloadRow& job : m_jobs) {
        if (m_pausedQueues.contains(job.effectiveQueueName()))
            continue;
        // A paused job counts as waiting only if it waits for a selection and was not paused by
        // hand.
        const bool waiting = job.state == JobState::queued
            || (job.state == JobState::paused && isTrue(job.awaitingSelection) && !isTrue(job.manuallyPaused));
        if (!waiting || !job.scheduledAt || !(*job.scheduledAt > current))
            continue;
        if (!earliest || *job.scheduledAt < *earliest)
            earliest = job.scheduledAt;
    }
    if (!earliest)
        return;
    double interval = earliest->since(current);
    if (std::isnan(interval))
        interval = 0.05;
    // Example: a date 120 s away gives 30 s, so schedule runs at least every 30 s and rearms; 0.01
    // s becomes 0.05 s.
    interval = std::min(30.0, std::max(0.05, interval));

    m_scheduleTimer = new QTimer(this);
    m_scheduleTimer->setSingleShot(true);
    m_scheduleTimer->setTimerType(Qt::PreciseTimer);
    QPointer<AppController> self(this);
    // schedule runs from a queued call, after the timeout signal returns, and only if the
    // controller still exists.
    connect(m_scheduleTimer, &QTimer::timeout, this, [self] {
        if (self)
            QMetaObject::invokeMethod(self.data(), [self] { if (self) self->schedule(); }, Qt::QueuedConnection);
    });
    m_scheduleTimer->start(int(std::llround(interval * 1000.0)));
}

int AppController::scheduleTimerInterval() const
{
    // The result is -1 when no timer is armed.
    return m_scheduleTimer ? m_scheduleTimer->interval() : -1;
}
