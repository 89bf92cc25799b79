#include "record_repair.h"

#include "engine/values/json_codec.h"

#include <QHash>

using namespace tolvern;

// Repairs job rows read from records by clamping progress counts, dropping partial progress, and
// giving duplicate ids fresh ones. renumberDuplicateJobs keeps the first row of each id and
// applies forgetPartialData to the rest.
void soundProgressCounts(DownloadRow& job)
{
    job.received = std::max<qint64>(job.received, 0);
    job.total = std::max<qint64>(job.total, 0);
    // A total below what was received becomes 0, meaning unknown: received 500 and total 300 give
    // total 0. A segment total below the completed count is cleared the same way.
    if (job.total > 0 && job.total < job.received)
        job.total = 0;
    if (job.completedSegments)
        job.completedSegments = std::max(*job.completedSegments, 0);
    if (job.totalSegments)
        job.totalSegments = std::max(*job.totalSegments, 0);
    if (job.totalSegments && *job.totalSegments < job.completedSegments.value_or(0))
        job.totalSegments.reset();
}

void forgetPartialData(DownloadRow& job)
{
    // Completed rows keep their counts; any other row restarts from zero progress with no phase.
    if (job.state == JobState::completed)
        return;
    job.received = 0;
    job.total = 0;
    job.completedSegments.reset();
    job.totalSegments.reset();
    job.phase.reset();
}

int renumberDuplicateJobs(QList<DownloadRow>& jobs, QMap<QString, QUuid>& receipts)
{
    QHash<QUuid, qsizetype> owners; // id -> the row that keeps it
    int renumbered = 0;
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        DownloadRow& row = jobs[i];
        if (!owners.contains(row.id)) {
            owners.insert(row.id, i);
            continue;
        }
        const DownloadRow& first = jobs[owners.value(row.id)];
        const QUuid old = row.id;
        row.id = json::newUuid();
        owners.insert(row.id, i);
        if (row.requestID) {
            const QString key = json::uuidText(*row.requestID);
            // A request both rows claim stays with the first, as its receipt does.
            if (first.requestID == row.requestID)
                row.requestID.reset();
            else if (receipts.value(key) == old)
                receipts.insert(key, row.id);
        }
        forgetPartialData(row);
        ++renumbered;
    }
    return renumbered;
}
