#pragma once

#include "controller/download_row.h"
#include "views/logic/download_section.h"

#include <QList>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <QUuid>
#include <optional>

// The main window's layout numbers, in logical pixels.
namespace WindowMetrics {
inline constexpr int kMinimumWidth = 760;
inline constexpr int kMinimumHeight = 520;
inline constexpr int kDefaultWidth = 1120;
inline constexpr int kDefaultHeight = 700;
inline constexpr int kSidebarMinimum = 170;
inline constexpr int kSidebarIdeal = 190;
inline constexpr int kSidebarMaximum = 240;
inline constexpr int kDetailMinimum = 360;
inline constexpr int kInspectorWidth = 300;
inline constexpr int kInspectorColumnFrom = 1200; // window width
inline constexpr int kCompactBelow = 760;         // detail width less the inspector column
} // namespace WindowMetrics

// Which jobs the list shows: a section (none = all), a queue (none = every queue; a job
// without a queue is in "默认"; equal when canonically equivalent, case-sensitive) and a search
// text (empty = all; else a case-insensitive substring of the title or the link, as typed).
struct JobFilter {
    std::optional<DownloadSection> section;
    std::optional<QString> queueFilter;
    QString searchText;

    bool accepts(const DownloadRow& job) const;
};

// The jobs the filter keeps, in their order.
QList<DownloadRow> filteredJobs(const QList<DownloadRow>& jobs, const JobFilter& filter);
// The first job with the id, or nothing (none selected, or the job is gone).
std::optional<DownloadRow> selectedJob(const QList<DownloadRow>& jobs, const std::optional<QUuid>& selectedID);

// The section's title, then " · " and the queue name when a queue is chosen.
QString navigationTitle(const std::optional<DownloadSection>& section, const std::optional<QString>& queueFilter);

enum class InspectorPlacement { hidden, column, sheet };
// A column from 1200 wide on; a sheet below (also for a width that is not a number).
InspectorPlacement inspectorPlacement(bool showingInspector, double windowWidth);
// 300 while the column is shown, else 0.
int inspectorWidth(bool showingInspector, double windowWidth);
// The list is compact when the detail width less the inspector column is below 760.
bool isCompact(double detailWidth, int inspectorWidth);
// clamp(w − 80, 300, 420) × clamp(h − 80, 360, 560).
QSizeF inspectorSheetSize(const QSizeF& windowSize);

// Where the window opens on a screen whose free area (the screen less its panels) is
// `available`, as frame rectangles: the kept rectangle, or one of `defaultSize` centred in the
// area when none was kept, shrunk to the area but never below `minimum`, then moved into the
// area. A window larger than the area even at its minimum starts at the area's top-left corner,
// where its title bar and first controls stay reachable. Nothing changes without an area.
QRect fitWindowToScreen(const QRect& available, const std::optional<QRect>& kept, const QSize& defaultSize,
                        const QSize& minimum);
