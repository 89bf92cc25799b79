/*
 * Holds the main window's rules with no widgets: which download rows pass the list filter, which
 * row is selected, the navigation title, where the task inspector goes for a width, and how a
 * frame is fitted into a screen's free area. MainWindow calls these with its own state, so the
 * rules can be checked on their own.
 */
#include "views/logic/window_rules.h"

#include "views/logic/text_util.h"

#include <algorithm>
#include <cmath>

bool JobFilter::accepts(const DownloadRow& job) const
{
    // A job is rejected as soon as one test fails: first the section, then the search text against
    // the title and then the link, then the queue name.
    if (section && !section->includes(job))
        return false;
    if (!searchText.isEmpty() && !TextUtil::containsText(job.title, searchText)
        && !TextUtil::containsText(job.url, searchText))
        return false;
    if (queueFilter && !TextUtil::sameText(job.effectiveQueueName(), *queueFilter))
        return false;
    return true;
}

QList<DownloadRow> filteredJobs(const QList<DownloadRow>& jobs, const JobFilter& filter)
{
    QList<DownloadRow> out;
    for (const auto& job : jobs)
        if (filter.accepts(job))
            out.append(job);
    return out;
}

// A linear scan of the current list, so an id whose job has been removed yields nothing rather
// than a stale row.
std::optional<DownloadRow> selectedJob(const QList<DownloadRow>& jobs, const std::optional<QUuid>& selectedID)
{
    if (!selectedID)
        return std::nullopt;
    for (const auto& job : jobs)
        if (job.id == *selectedID)
            return job;
    return std::nullopt;
}

QString navigationTitle(const std::optional<DownloadSection>& section, const std::optional<QString>& queueFilter)
{
    // No section counts as the "all" section, so its title is used.
    const QString title = section.value_or(DownloadSection::all).title();
    if (queueFilter)
        return title + QStringLiteral(" · ") + *queueFilter;
    return title;
}

InspectorPlacement inspectorPlacement(bool showingInspector, double windowWidth)
{
    if (!showingInspector)
        return InspectorPlacement::hidden;
    return windowWidth >= WindowMetrics::kInspectorColumnFrom ? InspectorPlacement::column : InspectorPlacement::sheet;
}

int inspectorWidth(bool showingInspector, double windowWidth)
{
    return inspectorPlacement(showingInspector, windowWidth) == InspectorPlacement::column
        ? WindowMetrics::kInspectorWidth
        : 0;
}

// Example: a detail width of 1000 with the 300-wide column leaves 700, which is compact; the same
// width with no column (0) is not.
bool isCompact(double detailWidth, int inspectorWidth) { return detailWidth - inspectorWidth < WindowMetrics::kCompactBelow; }

namespace {

// A measurement that is not a number takes the lower bound.
double clampSide(double v, double lo, double hi) { return v >= lo ? std::min(v, hi) : lo; }

} // namespace

QSizeF inspectorSheetSize(const QSizeF& windowSize)
{
    // Example: a 1000×600 window gives 920 clamped to 420 by 520, which is within 360–560, so the
    // sheet is 420×520.
    return {clampSide(windowSize.width() - 80, 300, 420), clampSide(windowSize.height() - 80, 360, 560)};
}

QRect fitWindowToScreen(const QRect& available, const std::optional<QRect>& kept, const QSize& defaultSize,
                        const QSize& minimum)
{
    const QSize wanted = kept ? kept->size() : defaultSize;
    // With no free area the kept rectangle comes back unchanged, or the default size grown to the
    // minimum at the origin.
    if (available.isEmpty())
        return kept ? *kept : QRect(QPoint(), defaultSize.expandedTo(minimum));
    // expandedTo runs after boundedTo, so the minimum wins over the area and the frame can be
    // larger than the area.
    QRect frame(QPoint(), wanted.boundedTo(available.size()).expandedTo(minimum));
    if (kept)
        frame.moveTopLeft(kept->topLeft());
    else
        frame.moveCenter(available.center());
    // Example: an area from 0 of length 1000 and a frame 1200 wide at x 50 gives min(50, -200) =
    // -200, then max(0, -200) = 0, so the frame starts at the area's left edge.
    const auto into = [](int start, int length, int areaStart, int areaLength) {
        return std::max(areaStart, std::min(start, areaStart + areaLength - length));
    };
    frame.moveTopLeft({into(frame.x(), frame.width(), available.x(), available.width()),
                       into(frame.y(), frame.height(), available.y(), available.height())});
    return frame;
}
