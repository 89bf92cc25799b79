/*
 * Runs the media-variant step of a job. admitsInspection decides whether a job may be inspected
 * now, and inspectVariants asks the transfer engine on the worker pool. endInspection turns the
 * answer into a job state or a pending choice, and chooseVariant applies the user's answer. Only
 * one choice is shown at a time, in m_mediaSelection; later ones wait in m_awaitingChoices, and
 * showNextChoice brings them forward in order.
 */
#include "controller/app_controller.h"

#include "controller/transfer_engine.h"
#include "engine/values/errors.h"

using namespace tolvern;

bool AppController::admitsInspection(const DownloadRow& job, Date now) const
{
    // A job is admitted only when it still waits for a variant, is queued or paused but not by
    // hand, is neither being inspected nor offered, sits in an unpaused queue and, if scheduled,
    // is due: a scheduledAt one minute after now keeps it out.
    return !isTrue(job.awaitingSourceRefresh) && !m_pausedQueues.contains(job.effectiveQueueName())
        && isTrue(job.awaitingSelection) && !isTrue(job.manuallyPaused)
        && (job.state == JobState::queued || job.state == JobState::paused) && !m_inspectingMedia.contains(job.id)
        && !(m_mediaSelection && m_mediaSelection->id == job.id) && !hasWaitingChoice(job.id)
        && (!job.scheduledAt || *job.scheduledAt <= now);
}

void AppController::inspectVariants(const DownloadRow& job)
{
    const QUuid id = job.id;
    if (m_inspectingMedia.contains(id) || (m_mediaSelection && m_mediaSelection->id == id) || hasWaitingChoice(id))
        return;
    m_inspectingMedia.insert(id);

    auto* task = new TaskHandle(this);
    m_inspectionWorkers.insert(id, task);
    const DownloadSpec spec{job.url, job.title, job.kind, job.sourceURL, job.inlineManifest, job.headers, job.requestID};
    const QString title = job.title;
    const std::shared_ptr<TransferEngine> engine = m_services.engine;
    const std::shared_ptr<TransferLimiter> limiter = m_limiter;
    QPointer<AppController> self(this);
    QPointer<TaskHandle> handle(task);
    // The worker only captures the engine's result or exception; the returned closure does the
    // bookkeeping, does nothing once the controller is gone, and counts a vanished handle as a
    // cancellation.
    task->start(&m_pool, [=](std::stop_token stop) -> std::function<void()> {
        std::optional<QList<MediaVariant>> variants;
        std::exception_ptr error;
        try {
            variants = engine->variants(spec, *limiter, stop);
        } catch (...) {
            error = std::current_exception();
        }
        return [=] {
            if (self)
                self->endInspection(id, title, handle ? handle->isCancelled() : true, variants, error);
        };
    });
}

void AppController::endInspection(const QUuid& id, const QString& title, bool cancelled,
                                  const std::optional<QList<MediaVariant>>& variants, std::exception_ptr error)
{
    m_inspectingMedia.remove(id);
    m_inspectionWorkers.remove(id);
    DownloadRow* job = findJob(id);

    // A result that arrives after cancellation is treated like a cancelled run. A non-empty list
    // pauses the job and offers a choice; an empty one lets the job download without one.
    if (variants && !cancelled) {
        if (!job) {
            schedule();
            return;
        }
        job->error.reset();
        if (!variants->isEmpty()) {
            job->state = JobState::paused;
            MediaSelection choice{id, title, *variants};
            if (!m_mediaSelection)
                publish(m_mediaSelection, std::move(choice), &AppController::mediaSelectionChanged);
            else
                m_awaitingChoices.append(std::move(choice));
        } else {
            job->awaitingSelection = false;
            job->state = isTrue(job->manuallyPaused) ? JobState::paused : JobState::queued;
        }
    } else if (job) {
        if (cancelled) {
            // A cancelled inspection goes back to the queue only when nothing else holds it: no
            // sleep, no paused queue, autoResume set and no manual pause.
            const bool requeue = !m_sleeping && !m_queuePaused && isTrue(job->autoResume) && !isTrue(job->manuallyPaused)
                && !m_pausedQueues.contains(job->effectiveQueueName());
            job->state = requeue ? JobState::queued : JobState::paused;
        } else {
            job->state = JobState::failed;
            job->error = describe(error);
        }
    }
    Q_EMIT jobsChanged();
    saveReportingError();
    schedule();
}

void AppController::showNextChoice()
{
    if (m_mediaSelection || m_awaitingChoices.isEmpty())
        return;
    publish(m_mediaSelection, m_awaitingChoices.takeFirst(), &AppController::mediaSelectionChanged);
}

void AppController::chooseVariant(const QUuid& choiceID, const std::optional<MediaVariant>& variant)
{
    if (m_clearingDownloads || !m_mediaSelection)
        return;
    // A late answer to a sheet that is gone never lands on another job.
    if (m_mediaSelection->id != choiceID)
        return;
    const QUuid id = m_mediaSelection->id;
    if (!variant) {
        // No variant means the user declined, so the job is removed instead of queued.
        remove(id);
        return;
    }
    // The sheet is cleared before showNextChoice so the next waiting choice can take its place.
    publish(m_mediaSelection, std::nullopt, &AppController::mediaSelectionChanged);
    if (DownloadRow* job = findJob(id)) {
        job->variantURL = variant->url;
        job->awaitingSelection = false;
        job->state = JobState::queued;
        // Picking a variant is an explicit start.
        job->manuallyPaused = false;
        Q_EMIT jobsChanged();
    }
    showNextChoice();
    saveReportingError();
    schedule();
}
