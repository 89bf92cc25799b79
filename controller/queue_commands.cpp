/*
 * Handles the queue as a whole and its named sub-queues: starting and pausing everything, pausing
 * one named queue, moving a job to another queue, and applying new download preferences. start and
 * updatePreferences save settings before publishing the change. toggleQueue restores the paused
 * names when its save fails. pauseQueue publishes the pause even if its save fails. Job rows are
 * then changed, jobsChanged is emitted, the records are saved through saveReportingError and
 * schedule runs.
 */
#include "app_controller.h"

#include "engine/values/errors.h"

using namespace tolvern;

void AppController::cancelScheduleTimer()
{
    if (m_scheduleTimer) {
        m_scheduleTimer->stop();
        // deleteLater defers destruction to the event loop, so this may run from within the
        // timer's own signal.
        m_scheduleTimer->deleteLater();
        m_scheduleTimer = nullptr;
    }
}

void AppController::start()
{
    if (m_clearingDownloads)
        return;
    if (m_directoryRecoveryRequired) {
        setErrorMessage(directoryRecoveryMessage());
        return;
    }
    if (m_recordRecoveryBlocked)
        return;
    // launch runs the first time start is called, before any job is queued.
    if (!m_booted)
        launch();
    try {
        saveSettings(m_preferences, false);
    } catch (const std::exception& e) {
        setErrorMessage(QStringLiteral("队列设置保存失败：") + describe(e));
        return;
    }
    publish(m_queuePaused, false, &AppController::queuePausedChanged);
    // Two passes. First, every paused job not held by a source refresh loses its manual flag. Then
    // paused jobs not held by a refresh, inspection, media choice or selection are queued. Held
    // jobs stay paused.
    for (DownloadRow& job : m_jobs) {
        if (job.state == JobState::paused && !isTrue(job.awaitingSourceRefresh) && !m_refreshingSources.contains(job.id))
            job.manuallyPaused = false;
    }
    for (DownloadRow& job : m_jobs) {
        if (job.state != JobState::paused || m_refreshingSources.contains(job.id) || m_inspectingMedia.contains(job.id)
            || (m_mediaSelection && m_mediaSelection->id == job.id) || isTrue(job.awaitingSelection)
            || isTrue(job.awaitingSourceRefresh) || hasWaitingChoice(job.id))
            continue;
        job.state = JobState::queued;
    }
    Q_EMIT jobsChanged();
    saveReportingError();
    schedule();
}

void AppController::pauseQueue()
{
    publish(m_queuePaused, true, &AppController::queuePausedChanged);
    cancelScheduleTimer();
    try {
        saveSettings(m_preferences, true);
    } catch (const std::exception& e) {
        setErrorMessage(QStringLiteral("队列暂停设置保存失败：") + describe(e));
    }
    stopAllWork();
    saveReportingError();
}

void AppController::stopAllWork()
{
    for (DownloadRow& job : m_jobs) {
        // autoResume is cleared, except for jobs under a source refresh, so reopening a named
        // queue later does not requeue them.
        if (isTrue(job.autoResume) && !m_refreshingSources.contains(job.id))
            job.autoResume = false;
        // Only running jobs are paused; queued ones stay queued and manuallyPaused is not set.
        if (job.state == JobState::running) {
            job.state = JobState::paused;
            job.speed = 0;
            if (auto task = m_workers.value(job.id))
                task->cancel();
        }
    }
    // Any job with an inspection task is marked paused, whatever its state was.
    for (auto it = m_inspectionWorkers.begin(); it != m_inspectionWorkers.end(); ++it) {
        if (DownloadRow* job = findJob(it.key()))
            job->state = JobState::paused;
        if (it.value())
            it.value()->cancel();
    }
    Q_EMIT jobsChanged();
}

void AppController::toggleQueue(const QString& name)
{
    const QSet<QString> before = m_pausedQueues;
    if (m_pausedQueues.contains(name))
        m_pausedQueues.remove(name);
    else
        m_pausedQueues.insert(name);
    try {
        saveSettings(m_preferences, m_queuePaused);
    } catch (const std::exception&) {
        m_pausedQueues = before;
        setErrorMessage(QStringLiteral("队列设置保存失败。"));
        return;
    }
    Q_EMIT pausedQueuesChanged();
    const bool nowPaused = m_pausedQueues.contains(name);
    for (DownloadRow& job : m_jobs) {
        if (job.effectiveQueueName() != name)
            continue;
        // Pausing a queue puts its running jobs back to queued, not paused. Reopening requeues
        // paused jobs only when autoResume is set, the job was not paused by hand, and no source
        // refresh holds it.
        if (nowPaused && job.state == JobState::running) {
            job.state = JobState::queued;
            job.speed = 0;
            if (auto task = m_workers.value(job.id))
                task->cancel();
        } else if (!nowPaused && job.state == JobState::paused && isTrue(job.autoResume) && !isTrue(job.manuallyPaused)
                   && !isTrue(job.awaitingSourceRefresh) && !m_refreshingSources.contains(job.id)) {
            job.state = JobState::queued;
            job.error.reset();
        }
    }
    if (nowPaused) {
        // Inspections in the paused queue are cancelled, but those jobs' states are left as they
        // are.
        for (auto it = m_inspectionWorkers.begin(); it != m_inspectionWorkers.end(); ++it) {
            const DownloadRow* job = findJob(it.key());
            if (job && job->effectiveQueueName() == name && it.value())
                it.value()->cancel();
        }
    }
    Q_EMIT jobsChanged();
    saveReportingError();
    schedule();
}

void AppController::setQueue(const QUuid& id, const QString& name)
{
    const std::optional<QString> queue = normalizedQueueName(name);
    if (!queue) {
        setErrorMessage(QStringLiteral("队列名称请输入 1 到 40 个普通字符。"));
        return;
    }
    DownloadRow* job = findJob(id);
    // A running job, or one with a transfer task, an inspection or a refresh, keeps its queue;
    // such calls do nothing and show no message.
    if (!job || job->state == JobState::running || m_workers.contains(id) || m_inspectingMedia.contains(id)
        || m_refreshingSources.contains(id))
        return;
    // changeJobAndSave returns a message only on failure, after putting the row back.
    if (changeJobAndSave(id, [&](DownloadRow& row) { row.queueName = *queue; }))
        setErrorMessage(QStringLiteral("队列保存失败。"));
    Q_EMIT jobsChanged();
    schedule();
}

std::optional<QString> AppController::updatePreferences(const DownloadPreferences& preferences)
{
    try {
        // Unacceptable preferences are reported like a failed save, with the same prefix, and that
        // message is returned.
        if (!ControlSettings::acceptable(preferences))
            throw DownloadManagementError::invalidPreferences();
        saveSettings(preferences, m_queuePaused);
    } catch (const std::exception& e) {
        const QString refusal = QStringLiteral("下载设置保存失败：") + describe(e);
        setErrorMessage(refusal);
        return refusal;
    }
    publish(m_preferences, preferences, &AppController::preferencesChanged);
    setErrorMessage(std::nullopt);
    // The new rate reaches running transfers at once; the scheduler follows on the next turn.
    m_limiter->update(preferences.bytesPerSecondLimit);
    // The QPointer turns the queued call into a no-op if the controller is gone before the event
    // loop reaches it.
    QPointer<AppController> self(this);
    QMetaObject::invokeMethod(
        this, [self] { if (self) self->schedule(); }, Qt::QueuedConnection);
    return std::nullopt;
}

bool AppController::hasWaitingChoice(const QUuid& id) const
{
    for (const MediaSelection& choice : m_awaitingChoices)
        if (choice.id == id)
            return true;
    return false;
}
