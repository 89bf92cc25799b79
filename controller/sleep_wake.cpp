/*
 * Reacts to system sleep, wake and network changes. Before sleep, running jobs and inspections are
 * marked for resume, paused, cancelled and saved, and only then is the system told it may sleep.
 * On wake or when the network returns, resumeAutomaticJobs queues those jobs again and schedule
 * starts them.
 */
#include "app_controller.h"

#include "platform/system_events.h"

void AppController::prepareForSleep()
{
    // m_sleeping blocks both schedule and the timer until wake.
    m_sleeping = true;
    cancelScheduleTimer();
    for (DownloadRow& job : m_jobs) {
        if (job.state == JobState::running) {
            // autoResume separates these pauses from manual ones, which resumeAutomaticJobs leaves
            // alone.
            job.autoResume = true;
            job.state = JobState::paused;
            job.speed = 0;
            if (auto task = m_workers.value(job.id))
                task->cancel();
        }
    }
    for (auto it = m_inspectionWorkers.begin(); it != m_inspectionWorkers.end(); ++it) {
        if (DownloadRow* job = findJob(it.key())) {
            job->autoResume = true;
            job->state = JobState::paused;
        }
        if (it.value())
            it.value()->cancel();
    }
    Q_EMIT jobsChanged();
    saveReportingError();
    // The records are on disk: the system may sleep now.
    if (m_systemEvents)
        m_systemEvents->sleepPrepared();
}

void AppController::handleWake()
{
    m_sleeping = false;
    resumeAutomaticJobs();
    schedule();
}

void AppController::handlePathUpdate(bool usable)
{
    if (!usable) {
        m_networkWasUnavailable = true;
        return;
    }
    // Only a change from unusable to usable resumes jobs; repeated reports that the network is
    // usable do nothing. The generation count separates attempts started before the outage from
    // those started after it.
    if (!m_networkWasUnavailable)
        return;
    m_networkWasUnavailable = false;
    ++m_networkGeneration;
    resumeAutomaticJobs();
}

void AppController::resumeAutomaticJobs()
{
    // While directory recovery is needed, nothing is queued or saved.
    if (m_directoryRecoveryRequired)
        return;
    bool changed = false;
    for (DownloadRow& job : m_jobs) {
        if (isTrue(job.autoResume) && !isTrue(job.manuallyPaused) && !isTrue(job.awaitingSourceRefresh)
            && job.state == JobState::paused && !m_refreshingSources.contains(job.id)
            && !m_pausedQueues.contains(job.effectiveQueueName())) {
            job.state = JobState::queued;
            job.error.reset();
            changed = true;
        }
    }
    if (changed)
        Q_EMIT jobsChanged();
    // The records are saved and scheduling runs even when no job changed.
    saveReportingError();
    schedule();
}
