#include "controller/app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/job_folder.h"
#include "engine/records/record_writer.h"
#include "engine/records/test_hooks.h"
#include "media/source_refresh_recovery.h"

using namespace tolvern;

void AppController::recoverSourceRefresh(const QUuid& id)
{
    // A job folder swapped for a link while the refresh ran holds nothing of this job's: the
    // link goes and nothing behind it is read or written.
    dropLinkedJobFolder(id);
    const QString folder = jobFolder(id);
    const QString path = folder + QLatin1Char('/') + kSourceRefreshFile;
    if (!entryExists(path))
        return;
    const SourceRefreshRecovery journal
        = SourceRefreshRecovery::decode(JobFolder::open(folder, false).read(kSourceRefreshFile, kJobRecordsBound));
    // A journal of another job, or one whose candidate claims the job's own id, is not ours.
    if (journal.row.id != id || (journal.candidate && journal.candidate->id == id))
        throw DownloadError::sourceMismatch();
    MORVANE_CRASH_POINT(QStringLiteral("replay: journal read"));

    if (journal.checkpoint) {
        const QString name = journal.row.isMedia() ? kMediaCheckpointFile : kFileCheckpointFile;
        writeJobRecords(*journal.checkpoint, folder + QLatin1Char('/') + name);
    }

    if (DownloadRow* job = findJob(id)) {
        *job = journal.row;
        job->state = JobState::paused;
        job->autoResume = false;
        job->speed = 0;
    }
    if (journal.candidate) {
        if (DownloadRow* candidate = findJob(journal.candidate->id))
            *candidate = *journal.candidate;
        else
            m_jobs.append(*journal.candidate);
    }
    if (journal.candidateReceipts) {
        for (auto it = journal.candidateReceipts->begin(); it != journal.candidateReceipts->end(); ++it)
            m_receipts.insert(it.key(), it.value());
    }
    Q_EMIT jobsChanged();
    MORVANE_CRASH_POINT(QStringLiteral("replay: rows restored"));

    persist();
    removeSourceRefreshJournal(path, QStringLiteral("replay"));
}

void AppController::endRefresh(const QList<QUuid>& ids)
{
    for (const QUuid& id : ids)
        m_refreshingSources.remove(id);
    Q_EMIT refreshingSourcesChanged();
}

void AppController::haltAfterFailedRecovery(const QString& message)
{
    // Nothing can be saved until the next start: stop every transfer and inspection in memory
    // only, so no finished work goes unrecorded, and keep saying why.
    m_recordRecoveryBlocked = true;
    m_refreshRecoveryMessage = message;
    publish(m_queuePaused, true, &AppController::queuePausedChanged);
    cancelScheduleTimer();
    stopAllWork();
}
