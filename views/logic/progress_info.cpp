/*
 * Derives a job's progress cell: a content kind, a tint, the bar values and a label.
 * progressInfo() settles merging, failed and completed first and otherwise builds a bar. The bar
 * uses bytes when the total is known and segments when it is not. Its label comes from
 * progressLabel(), and fraction() and scaledValue() turn the values into a share for the widget.
 */
#include "views/logic/progress_info.h"

#include <algorithm>
#include <cmath>

double ProgressInfo::fraction() const
{
    // A zero, negative or NaN total, or a non-finite value, gives an empty bar instead of a
    // division by zero.
    if (!(total > 0) || !std::isfinite(value) || !std::isfinite(total))
        return 0;
    return std::clamp(value / total, 0.0, 1.0);
}

// Example: a fraction of 0.25 gives 2500.
int ProgressInfo::scaledValue() const { return int(std::lround(fraction() * kScale)); }

namespace {

bool segmentsKnown(const DownloadRow& job)
{
    return job.completedSegments && job.totalSegments && *job.totalSegments > 0;
}

} // namespace

QString progressLabel(const DownloadRow& job, tolvern::Date now)
{
    // The checks run in priority order: a future start on a queued job, then a pending quality
    // choice on a job not paused by hand, then segment counts while the byte total is unknown.
    if (job.scheduledAt && *job.scheduledAt > now && job.state == JobState::queued)
        return QStringLiteral("等待计划");
    if (isTrue(job.awaitingSelection) && !isTrue(job.manuallyPaused))
        return QStringLiteral("等待选择清晰度");
    if (segmentsKnown(job) && job.total < 1)
        return QStringLiteral("%1/%2 分段").arg(*job.completedSegments).arg(*job.totalSegments);
    if (job.total < 1)
        return QStringLiteral("准备中");
    const double p = double(job.received) / double(job.total) * 100.0;
    // Keeps p inside qint64's range, because casting a value outside it would be undefined.
    if (!std::isfinite(p) || p < -9223372036854775808.0 || p >= 9223372036854775808.0)
        return QStringLiteral("准备中");
    // More received than the total (or a negative count read from an old record) never reads
    // outside 0–100.
    const qint64 percent = std::clamp<qint64>(qint64(p), 0, 100);
    return QString::number(percent) + QLatin1Char('%');
}

ProgressInfo progressInfo(const DownloadRow& job, tolvern::Date now)
{
    ProgressInfo info;
    info.tint = stateTint(job.state);
    // Merging is tested first because it is a phase of a running job, not a state of its own.
    if (job.state == JobState::running && job.phase == tolvern::TransferPhase::merging) {
        info.content = ProgressInfo::Content::merging;
        info.label = QStringLiteral("正在合并…");
        return info;
    }
    if (job.state == JobState::failed) {
        info.content = ProgressInfo::Content::failed;
        info.label = QStringLiteral("等待重试");
        return info;
    }
    if (job.state == JobState::completed) {
        info.content = ProgressInfo::Content::completed;
        info.label = QStringLiteral("100%");
        info.value = 1;
        info.total = 1;
        return info;
    }
    info.content = ProgressInfo::Content::bar;
    if (job.total >= 1) {
        info.value = double(std::min(job.received, job.total));
        info.total = double(job.total);
    } else {
        info.value = segmentsKnown(job) ? double(*job.completedSegments) : 0.0;
        // With no segment count known, value 0 over total 1 draws an empty bar.
        info.total = job.totalSegments && *job.totalSegments > 0 ? double(*job.totalSegments) : 1.0;
    }
    info.label = progressLabel(job, now);
    return info;
}
