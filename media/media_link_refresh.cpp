/*
 * Refreshes the link of a paused or failed media download, either from a bare link or by folding a
 * newly sent candidate job into an old one. sourceRefreshTargets finds old jobs that play the same
 * stream, and the user either restores one of them through restoreMediaDownload or keeps the
 * candidate through startAsNewMediaDownload. replaceMediaSource marks both jobs as refreshing,
 * writes a journal with both rows, the checkpoint and the candidate's receipts, then runs the
 * media refresher on the pool. endMediaRefresh moves the new link and the candidate's receipts
 * onto the old job, drops the candidate, persists and removes the journal; failMediaRefresh
 * replays the journal or, if that fails, restores memory and halts. A shared MediaRefresh carries
 * the state from start to end.
 */
#include "controller/app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/job_folder.h"
#include "engine/records/record_writer.h"
#include "engine/records/test_hooks.h"
#include "media/source_refresh_recovery.h"

#include <QFileInfo>

using namespace tolvern;

namespace {

const QString kStage = QStringLiteral("media refresh");

[[maybe_unused]] QString point(const char* what)
{
    // Builds a crash-point label such as "media refresh: committed" from the stage name.
    return kStage + QStringLiteral(": ") + QLatin1String(what);
}

// The same stream: the same page (fragments aside), else the same origin and encoded path.
bool sameMediaSource(const DownloadRow& job, const DownloadSpec& request)
{
    if (job.sourceURL && request.sourceURL) {
        const QUrl a(*job.sourceURL, QUrl::StrictMode);
        const QUrl b(*request.sourceURL, QUrl::StrictMode);
        if (a.isValid() && b.isValid() && a.adjusted(QUrl::RemoveFragment) == b.adjusted(QUrl::RemoveFragment))
            return true;
    }
    const QUrl a(job.url, QUrl::StrictMode);
    const QUrl b(request.url, QUrl::StrictMode);
    if (!a.isValid() || !b.isValid())
        return false;
    // Unlike the file refresh, paths are compared in encoded form, so "%20" and a space count as
    // different.
    return DownloadSpec::sameOrigin(a, b) && a.path(QUrl::FullyEncoded) == b.path(QUrl::FullyEncoded);
}

} // namespace

// What one media refresh carries from its start to its end.
struct AppController::MediaRefresh {
    QUuid id;
    // Absent when the refresh comes from a bare link rather than from a candidate job.
    std::optional<QUuid> candidateID;
    DownloadRow before;
    std::optional<DownloadRow> candidateBefore;
    DownloadSpec request;
    QByteArray checkpoint;
    // The candidate receipts the journal on disk holds.
    QMap<QString, QUuid> journaledReceipts;

    QString folder;
    QString journalPath() const { return folder + QLatin1Char('/') + kSourceRefreshFile; }
    QString checkpointPath() const { return folder + QLatin1Char('/') + kMediaCheckpointFile; }
    // Both jobs are marked as refreshing and both are released together at the end.
    QList<QUuid> ids() const { return candidateID ? QList<QUuid>{id, *candidateID} : QList<QUuid>{id}; }
    // Encodes the current fields, so writing it again after journaledReceipts changes keeps the
    // disk journal in step with memory.
    QByteArray journal() const
    {
        return SourceRefreshRecovery{before, checkpoint, candidateBefore, journaledReceipts}.encode();
    }
};

std::optional<DownloadRow> AppController::pendingSourceRefresh() const
{
    // Nothing is offered while no directory is open, while the directory needs recovery or while a
    // media selection is showing.
    if (!m_directory || m_directoryRecoveryRequired || m_mediaSelection)
        return std::nullopt;
    for (const DownloadRow& job : m_jobs) {
        // The first waiting job in list order is returned.
        if (isTrue(job.awaitingSourceRefresh))
            return job;
    }
    return std::nullopt;
}

QList<DownloadRow> AppController::sourceRefreshTargets(const DownloadSpec& spec, std::optional<QUuid> excluding) const
{
    QList<DownloadRow> targets;
    if (!isMediaKind(spec.kind))
        return targets;
    for (const DownloadRow& job : m_jobs) {
        if ((excluding && job.id == *excluding) || job.kind != spec.kind)
            continue;
        if (job.state != JobState::paused && job.state != JobState::failed)
            continue;
        if (isTrue(job.awaitingSourceRefresh) || isTrue(job.awaitingSelection))
            continue;
        if (m_refreshingSources.contains(job.id) || m_workers.contains(job.id) || m_inspectionWorkers.contains(job.id))
            continue;
        // Only a job with a media checkpoint on disk can be checked against a new source.
        if (!QFileInfo::exists(jobFolder(job.id) + QLatin1Char('/') + kMediaCheckpointFile))
            continue;
        if (sameMediaSource(job, spec))
            targets.append(job);
    }
    return targets;
}

void AppController::restoreMediaDownload(const QUuid& oldID, const QUuid& candidateID)
{
    const DownloadRow* candidate = findJob(candidateID);
    if (!candidate || !isTrue(candidate->awaitingSourceRefresh))
        return;
    const DownloadSpec request = requestOf(*candidate);
    // The old job must still be a target at the time of the call, since its state may have changed
    // after targets were offered; otherwise nothing happens.
    for (const DownloadRow& target : sourceRefreshTargets(request, candidateID)) {
        if (target.id == oldID) {
            replaceMediaSource(oldID, request, candidateID);
            return;
        }
    }
}

void AppController::startAsNewMediaDownload(const QUuid& id)
{
    if (m_clearingDownloads || m_refreshingSources.contains(id))
        return;
    DownloadRow* job = findJob(id);
    if (!job || !isTrue(job->awaitingSourceRefresh))
        return;
    const std::optional<QString> failure = changeJobAndSave(id, [](DownloadRow& row) {
        row.awaitingSourceRefresh = false;
        row.manuallyPaused = false;
        // A candidate still awaiting its variant choice stays paused; any other candidate is
        // queued.
        row.state = isTrue(row.awaitingSelection) ? JobState::paused : JobState::queued;
    });
    // On a failed save the user is told that the original job is unchanged, and the list is
    // refreshed either way.
    if (failure) {
        setErrorMessage(QStringLiteral("新建下载未保存，原任务未改变。"));
        Q_EMIT jobsChanged();
        return;
    }
    Q_EMIT jobsChanged();
    schedule();
}

QMap<QString, QUuid> AppController::receiptsOf(const std::optional<QUuid>& id) const
{
    QMap<QString, QUuid> found;
    if (!id)
        return found;
    // A linear scan: every receipt key pointing at the given job is collected, and no id gives an
    // empty map.
    for (auto it = m_receipts.begin(); it != m_receipts.end(); ++it) {
        if (it.value() == *id)
            found.insert(it.key(), it.value());
    }
    return found;
}

void AppController::replaceMediaSource(const QUuid& id, const DownloadSpec& request, std::optional<QUuid> candidateID)
{
    if (m_clearingDownloads || m_recordRecoveryBlocked)
        return;
    const DownloadRow* job = findJob(id);
    // The candidate must not be in another refresh either, since both ids get marked below.
    if (!job || (job->state != JobState::paused && job->state != JobState::failed) || isTrue(job->awaitingSourceRefresh)
        || m_workers.contains(id) || m_inspectionWorkers.contains(id) || m_refreshingSources.contains(id)
        || (candidateID && m_refreshingSources.contains(*candidateID)))
        return;
    try {
        dropLinkedJobFolder(id);
    } catch (const std::exception& e) {
        setErrorMessage(describe(e));
        return;
    }

    auto refresh = std::make_shared<MediaRefresh>();
    refresh->id = id;
    refresh->candidateID = candidateID;
    refresh->before = *job;
    if (candidateID) {
        // The candidate may already be gone, in which case no candidate row is journaled.
        if (const DownloadRow* candidate = findJob(*candidateID))
            refresh->candidateBefore = *candidate;
    }
    refresh->request = request;
    refresh->folder = jobFolder(id);
    // This check runs before anything is marked as refreshing, so returning here needs no
    // endRefresh.
    if (!QFileInfo::exists(refresh->checkpointPath())) {
        setErrorMessage(QStringLiteral("此任务还没有可验证的媒体断点。原任务已保留，可选择新建下载。"));
        return;
    }

    // Once both ids are marked, every later path, failure included, ends in endRefresh for both of
    // them.
    for (const QUuid& each : refresh->ids())
        m_refreshingSources.insert(each);
    Q_EMIT refreshingSourcesChanged();

    try {
        request.validatedURL();
        // The checkpoint bytes go into the journal so that a replay can put them back.
        refresh->checkpoint = JobFolder::open(refresh->folder, false).read(kMediaCheckpointFile);
        refresh->journaledReceipts = receiptsOf(candidateID);
        // The journal is on disk before any row changes, so a crash from here on can be replayed.
        writeJobRecords(refresh->journal(), refresh->journalPath());
    } catch (const std::exception& e) {
        failMediaRefresh(*refresh, describe(e));
        return;
    }

    auto* task = new TaskHandle(this);
    m_refreshWorkers.insert(id, task);
    // The refresher is copied so the worker reads no controller members.
    const MediaRefresher refresher = m_mediaRefresher;
    const DownloadSpec old = requestOf(refresh->before);
    const QString checkpoint = refresh->checkpointPath();
    const std::optional<QUrl> variant = refresh->before.variantURL;
    QPointer<AppController> self(this);
    // A handle that is destroyed or cancelled makes the outcome count as cancelled even if the
    // refresher finished.
    QPointer<TaskHandle> handle(task);
    task->start(&m_pool, [=](std::stop_token stop) -> std::function<void()> {
        std::optional<QUrl> result;
        std::exception_ptr error;
        try {
            // The refresher returns the variant URL that the job keeps after the refresh.
            result = refresher(old, request, checkpoint, variant, stop);
        } catch (...) {
            error = std::current_exception();
        }
        return [=] {
            if (self)
                self->endMediaRefresh(refresh, result, error, !handle || handle->isCancelled());
        };
    });
}

void AppController::endMediaRefresh(std::shared_ptr<MediaRefresh> refresh, const std::optional<QUrl>& variantURL,
                                    std::exception_ptr error, bool cancelled)
{
    m_refreshWorkers.remove(refresh->id);
    const QUuid id = refresh->id;
    try {
        if (error)
            std::rethrow_exception(error);
        // A cancellation is turned into an exception so that it takes the same failure path as an
        // error.
        if (cancelled)
            throw CancelledError();
        MORVANE_CRASH_POINT(point("source replaced"));

        // Receipts that reached the candidate meanwhile must come back with it after a replay.
        const QMap<QString, QUuid> receipts = receiptsOf(refresh->candidateID);
        // Receipts that reached the candidate after the journal was written are added to it before
        // any commit; if that write fails, the old set is put back so memory matches what the disk
        // journal holds.
        if (receipts != refresh->journaledReceipts) {
            const QMap<QString, QUuid> journaled = std::exchange(refresh->journaledReceipts, receipts);
            try {
                writeJobRecords(refresh->journal(), refresh->journalPath());
            } catch (...) {
                refresh->journaledReceipts = journaled;
                throw;
            }
        }

        // The old job takes every source field from the request and stays paused with manual pause
        // on, so it does not start by itself.
        if (DownloadRow* job = findJob(id)) {
            job->url = refresh->request.url;
            job->sourceURL = refresh->request.sourceURL;
            job->headers = refresh->request.headers;
            job->inlineManifest = refresh->request.inlineManifest;
            job->variantURL = variantURL;
            job->error.reset();
            job->state = JobState::paused;
            job->manuallyPaused = true;
            job->autoResume = false;
            job->awaitingSelection = false;
        }
        if (const auto candidateID = refresh->candidateID) {
            // The candidate's receipts, and its own request ID, now point at the old job, so later
            // messages about the candidate reach the job that replaced it.
            for (auto it = receipts.begin(); it != receipts.end(); ++it)
                m_receipts.insert(it.key(), id);
            if (refresh->candidateBefore && refresh->candidateBefore->requestID)
                m_receipts.insert(json::uuidText(*refresh->candidateBefore->requestID), id);
            // The candidate is dropped from the list only after its receipts are moved.
            m_jobs.removeIf([&](const DownloadRow& row) { return row.id == *candidateID; });
        }
        Q_EMIT jobsChanged();
        MORVANE_CRASH_POINT(point("committed"));

        // The journal is removed only after persist, so a crash between the two leaves it for
        // replay.
        persist();
        removeSourceRefreshJournal(refresh->journalPath(), kStage);
    } catch (const std::exception& e) {
        failMediaRefresh(*refresh, describe(e));
        return;
    }
    // When the browser's current download was the candidate, the old job's id is published in its
    // place.
    if (refresh->candidateID && m_browserDownloadID == refresh->candidateID)
        publish(m_browserDownloadID, std::optional<QUuid>(id), &AppController::browserDownloadIDChanged);
    setErrorMessage(std::nullopt);
    endRefresh(refresh->ids());
}

void AppController::failMediaRefresh(const MediaRefresh& refresh, const QString& description)
{
    // The replay is tried first; its result decides below between a plain error message and a
    // halt.
    bool replayed = true;
    try {
        recoverSourceRefresh(refresh.id);
    } catch (const std::exception&) {
        replayed = false;
    }

    // The rows in memory are put back from the snapshots whether or not the replay worked.
    if (DownloadRow* job = findJob(refresh.id)) {
        *job = refresh.before;
        job->state = JobState::paused;
        job->autoResume = false;
        job->speed = 0;
    }
    if (refresh.candidateBefore) {
        // A candidate still in the list gets its old row back; one that is gone is added again
        // only when the replay failed, so memory shows it as it was.
        if (DownloadRow* candidate = findJob(refresh.candidateBefore->id))
            *candidate = *refresh.candidateBefore;
        else if (!replayed)
            m_jobs.append(*refresh.candidateBefore);
    }

    if (replayed) {
        Q_EMIT jobsChanged();
        setErrorMessage(QStringLiteral("未更新媒体链接，原任务和断点已保留：") + description);
    } else {
        // The journal stays for the next start. Memory goes back to the state before the
        // refresh, the receipts of the candidate included, so nothing half-committed is shown.
        if (refresh.candidateID) {
            // The receipt map in memory is pointed back at the candidate using the receipts the
            // journal holds, together with the candidate's own request ID.
            for (auto it = refresh.journaledReceipts.begin(); it != refresh.journaledReceipts.end(); ++it)
                m_receipts.insert(it.key(), *refresh.candidateID);
            if (refresh.candidateBefore && refresh.candidateBefore->requestID)
                m_receipts.insert(json::uuidText(*refresh.candidateBefore->requestID), *refresh.candidateID);
        }
        const QString message =
            QStringLiteral("媒体换源恢复未完成，已停止自动下载并保留恢复文件。请检查磁盘空间与权限后重开应用。");
        // Further automatic downloading is halted while the journal is kept for the next start.
        haltAfterFailedRecovery(message);
        setErrorMessage(message);
    }
    endRefresh(refresh.ids());
}
