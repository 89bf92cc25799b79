/*
 * Fills the inspector's content from one job row: it formats the sizes, speed and source link and
 * decides which editors and actions are offered.
 */
#include "views/logic/inspector_rules.h"

#include "controller/byte_format.h"
#include "views/logic/text_util.h"

QString inspectorName(const DownloadRow& job)
{
    if (job.title.isEmpty())
        return QStringLiteral("未命名下载");
    return displayName(job);
}

InspectorContent inspectorContent(const DownloadRow& job)
{
    InspectorContent c;
    c.name = inspectorName(job);
    c.kindTitle = localizedTitle(job.kind);
    c.status = statusLabel(job);
    c.received = formatByteCount(job.received);
    // A total below 1 byte reads as unknown.
    c.total = job.total >= 1 ? formatByteCount(job.total) : QStringLiteral("未知");
    // Example: 3 of 12 segments reads "3 / 12"; a total of 0 segments shows no segment line.
    if (job.completedSegments && job.totalSegments && *job.totalSegments >= 1)
        c.segments = QString::number(*job.completedSegments) + QStringLiteral(" / ") + QString::number(*job.totalSegments);
    c.speed = speedText(job).value_or(kNoSpeed);
    c.source = safeDisplayURL(job.url);
    c.scheduleEditable = job.state == JobState::queued || job.state == JobState::paused;
    c.showsSourceEditor =
        (job.state == JobState::paused || job.state == JobState::failed) && !isTrue(job.awaitingSourceRefresh);
    // An empty error gives no problem line; any other error is sanitised before it is shown.
    if (job.error && !job.error->isEmpty())
        c.problem = TextUtil::sanitizeForDisplay(*job.error);
    c.pauseResume = pauseResumeAction(job);
    // Reveal and open share one test: the job has a finished file.
    c.revealEnabled = hasFinishedFile(job);
    c.openEnabled = hasFinishedFile(job);
    return c;
}
