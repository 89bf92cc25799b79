/*
 * Handles job dates and repeats. repeatPeriod turns a rule name into seconds, and nextRepeat picks
 * the next occurrence. setSchedule and setRepeat change one job, save it, then refresh the views
 * and reschedule. appendRepeat adds a fresh queued copy of a repeating job, dated at its next
 * occurrence and saved in the same folder under a unique name.
 */
#include "app_controller.h"

#include "engine/values/errors.h"

#include <QFileInfo>
#include <cmath>

using namespace tolvern;

std::optional<double> repeatPeriod(const QString& rule)
{
    if (rule == QLatin1String("daily"))
        return 86400.0;
    if (rule == QLatin1String("weekly"))
        return 604800.0;
    // Any other name, including an empty one, has no period, and setRepeat ignores it.
    return std::nullopt;
}

Date nextRepeat(Date base, double period, Date now)
{
    const double elapsed = now.since(base);
    // Example: elapsed 200000 s with a daily period gives floor(2.31)+1 = 3, so the result is
    // base+259200, the first multiple after now. If now is before base, max forces k to 1.
    const double k = std::max(1.0, std::floor(elapsed / period) + 1.0);
    return base.adding(k * period);
}

void AppController::setSchedule(const QUuid& id, std::optional<Date> date)
{
    DownloadRow* job = findJob(id);
    // Jobs that are refreshing, missing, not rearrangeable or held by a worker are left unchanged
    // without any message.
    if (m_refreshingSources.contains(id) || !job || !JobStates::rearrangeable(job->state) || m_workers.contains(id))
        return;
    if (date && !date->isFinite()) {
        setErrorMessage(QStringLiteral("计划时间无效。"));
        return;
    }
    const std::optional<QString> failure = changeJobAndSave(id, [&](DownloadRow& row) {
        row.scheduledAt = date;
        if (!date)
            row.repeatRule.reset();
    });
    if (failure)
        setErrorMessage(QStringLiteral("计划保存失败：") + *failure);
    // The views refresh and scheduling reruns whether or not the save failed.
    Q_EMIT jobsChanged();
    schedule();
}

void AppController::setRepeat(const QUuid& id, std::optional<QString> rule)
{
    if (m_refreshingSources.contains(id) || (rule && !repeatPeriod(*rule)))
        return;
    DownloadRow* job = findJob(id);
    if (!job || !JobStates::rearrangeable(job->state) || m_workers.contains(id))
        return;
    const std::optional<QString> failure = changeJobAndSave(id, [&](DownloadRow& row) {
        row.repeatRule = rule;
        if (rule && !row.scheduledAt)
            row.scheduledAt = now().adding(3600);
    });
    if (failure)
        setErrorMessage(QStringLiteral("重复计划保存失败。"));
    Q_EMIT jobsChanged();
    schedule();
}

void AppController::appendRepeat(const DownloadRow& after)
{
    if (!after.repeatRule || !after.fileURL)
        return;
    const std::optional<double> period = repeatPeriod(*after.repeatRule);
    if (!period)
        return;
    const Date current = now();
    const Date next = nextRepeat(after.scheduledAt.value_or(current), *period, current);

    DownloadRow copy = after.stored();
    copy.id = QUuid::createUuid();
    copy.requestID.reset();
    copy.state = JobState::queued;
    copy.received = 0;
    copy.total = 0;
    copy.speed = 0;
    copy.error.reset();
    copy.completedSegments.reset();
    copy.totalSegments.reset();
    copy.phase.reset();
    copy.fileIdentity.reset();
    copy.manuallyPaused = false;
    copy.autoResume = false;
    copy.scheduledAt = next;
    // The copy is named from repeatFilename, not from the suffixed title, so suffixes do not pile
    // up across repeats.
    copy.repeatFilename = after.repeatFilename.value_or(after.title);
    copy.title = suffixedFileName(*copy.repeatFilename, copy.id);
    // The copy goes into the same folder as the earlier run's file.
    copy.fileURL = QUrl::fromLocalFile(QFileInfo(after.fileURL->toLocalFile()).absolutePath() + QLatin1Char('/') + copy.title);
    m_jobs.append(copy);
    Q_EMIT jobsChanged();
}
