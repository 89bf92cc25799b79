/*
 * Mirrors the controller's job list into a table model while keeping row identity stable for
 * views. Two controller signals feed a single-shot timer: jobsChanged marks a full pass as due,
 * jobsProgressed only records which ids reported. sync then either updates just those rows,
 * compares every row in place when ids and order are unchanged, or removes, inserts and moves rows
 * until the list matches the controller's order, finishing by rebuilding the id index and
 * recounting merging rows. Each entry caches its display name, recomputed only when a field that
 * feeds it changes, and data derives every role from the cached row on demand.
 */
#include "views/job_list_model.h"

#include "controller/app_controller.h"
#include "views/logic/row_pieces.h"
#include "views/logic/symbol.h"
#include "views/logic/text_util.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSet>
#include <cmath>

namespace {

// A row counts as merging only while running in the merging phase; m_mergingRows, read by
// hasMergingRow, is kept from this test.
bool isMerging(const DownloadRow& r) { return r.state == JobState::running && r.phase == tolvern::TransferPhase::merging; }

// Rows copied from the controller share the storage of their texts and links until one is
// changed, so comparing storage first settles most fields without reading them.
bool same(const QString& a, const QString& b) { return (a.constData() == b.constData() && a.size() == b.size()) || a == b; }
// QUrl offers no const access to its storage pointer, so const_cast is used only to read and
// compare it.
bool same(const QUrl& a, const QUrl& b) { return const_cast<QUrl&>(a).data_ptr() == const_cast<QUrl&>(b).data_ptr() || a == b; }
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b)
{
    // Two empty optionals are the same, an empty and a set one are not, and two set ones compare
    // their values through the matching same overload.
    if (a.has_value() != b.has_value())
        return false;
    return !a || same(*a, *b);
}
// Header maps are compared by value only.
bool same(const std::optional<QMap<QString, QString>>& a, const std::optional<QMap<QString, QString>>& b) { return a == b; }

// The fields a progress report changes.
bool sameProgress(const DownloadRow& a, const DownloadRow& b)
{
    // NaN never equals itself, so two unknown speeds are matched explicitly; without this every
    // report with an unknown speed would count as a change.
    const bool sameSpeed = a.speed == b.speed || (std::isnan(a.speed) && std::isnan(b.speed));
    return a.received == b.received && sameSpeed && a.total == b.total && a.completedSegments == b.completedSegments
        && a.totalSegments == b.totalSegments;
}

// Every other field, changing ones first.
bool sameBesidesProgress(const DownloadRow& a, const DownloadRow& b)
{
    return a.state == b.state && a.phase == b.phase
        && a.awaitingSelection == b.awaitingSelection && a.awaitingSourceRefresh == b.awaitingSourceRefresh
        && a.scheduledAt == b.scheduledAt && a.manuallyPaused == b.manuallyPaused && a.autoResume == b.autoResume
        && a.requestID == b.requestID && same(a.title, b.title) && same(a.url, b.url) && same(a.kind, b.kind)
        && same(a.error, b.error) && same(a.fileURL, b.fileURL) && same(a.sourceURL, b.sourceURL)
        && same(a.headers, b.headers) && same(a.inlineManifest, b.inlineManifest) && same(a.variantURL, b.variantURL)
        && same(a.queueName, b.queueName) && same(a.repeatRule, b.repeatRule) && same(a.repeatFilename, b.repeatFilename);
}

} // namespace

JobListModel::JobListModel(AppController& controller, QObject* parent) : QAbstractTableModel(parent), m_controller(controller)
{
    // Single shot and started only when idle, so the first change starts the wait and later ones
    // join the pending pass without pushing it back.
    m_timer.setSingleShot(true);
    // Transfers report about ten times a second: one pass per report round.
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &JobListModel::sync);
    // A structural change cannot be applied from reported ids alone, so it forces the full pass.
    connect(&m_controller, &AppController::jobsChanged, this, [this] {
        m_fullSyncDue = true;
        scheduleSync();
    });
    connect(&m_controller, &AppController::jobsProgressed, this, &JobListModel::progressed);
    // The initial rows are filled without begin/end notifications, as no view can be attached
    // while the constructor runs.
    const QList<DownloadRow>& jobs = m_controller.jobs();
    m_entries.reserve(jobs.size());
    m_index.reserve(jobs.size());
    for (const auto& row : jobs) {
        // The index is set before the append, so the current size is the new row's position.
        m_index.insert(row.id, int(m_entries.size()));
        m_entries.append(makeEntry(row));
        m_mergingRows += isMerging(row);
    }
}

void JobListModel::setMergeInterval(int milliseconds) { m_timer.setInterval(milliseconds); }

void JobListModel::scheduleSync()
{
    // An interval of 0 applies the change at once and synchronously, as setMergeInterval promises.
    if (m_timer.interval() == 0) {
        sync();
        return;
    }
    if (!m_timer.isActive())
        m_timer.start();
}

void JobListModel::progressed(const QList<QUuid>& ids)
{
    // Ids go into a set, so several reports from one job before the pass cost one update.
    for (const QUuid& id : ids)
        m_progressed.insert(id);
    scheduleSync();
}

bool JobListModel::syncProgress()
{
    const QList<DownloadRow>& jobs = m_controller.jobs();
    // A different count means jobs were added or removed, so the shortcut gives up and sync runs
    // the full pass.
    if (jobs.size() != m_entries.size())
        return false;
    for (const QUuid& id : std::as_const(m_progressed)) {
        // Ids missing from the index are skipped; a known id found at another position means the
        // order changed, which abandons the shortcut.
        const int row = m_index.value(id, -1);
        if (row < 0)
            continue;
        if (jobs[row].id != id)
            return false;
        updateRow(row, jobs[row]);
    }
    return true;
}

JobListModel::Entry JobListModel::makeEntry(const DownloadRow& row) const { return {row, displayName(row)}; }

void JobListModel::sync()
{
    // Stopping the timer lets a direct call absorb a pending merged pass instead of running it
    // again later.
    m_timer.stop();
    Q_EMIT aboutToSync();
    // Progress alone: only the rows that reported.
    if (!m_fullSyncDue && syncProgress()) {
        m_progressed.clear();
        Q_EMIT synced();
        return;
    }
    m_fullSyncDue = false;
    m_progressed.clear();
    const QList<DownloadRow>& jobs = m_controller.jobs();

    // The common case, progress: the same ids in the same order.
    bool sameOrder = jobs.size() == m_entries.size();
    for (int i = 0; sameOrder && i < jobs.size(); ++i) {
        if (m_entries[i].row.id != jobs[i].id) {
            sameOrder = false;
            break;
        }
        updateRow(i, jobs[i]);
    }
    if (sameOrder) {
        finishSync(false);
        return;
    }

    QSet<QUuid> wanted;
    wanted.reserve(jobs.size());
    for (const auto& j : jobs)
        wanted.insert(j.id);
    // Duplicate ids collapse in the set, so a smaller set means some id appears twice; e.g. jobs
    // A, B, A give a set of 2 against 3 rows, and the model is reset to the list as given.
    if (wanted.size() != jobs.size()) {
        // Two rows with one id cannot be followed by id; show the list as it is.
        beginResetModel();
        m_entries.clear();
        m_entries.reserve(jobs.size());
        for (const auto& j : jobs)
            m_entries.append(makeEntry(j));
        endResetModel();
        finishSync(true);
        return;
    }

    bool reordered = false;
    // Rows whose job is gone, from the bottom up in contiguous runs.
    for (int r = int(m_entries.size()) - 1; r >= 0;) {
        if (wanted.contains(m_entries[r].row.id)) {
            --r;
            continue;
        }
        int first = r;
        while (first > 0 && !wanted.contains(m_entries[first - 1].row.id))
            --first;
        reordered = true;
        beginRemoveRows({}, first, r);
        m_entries.remove(first, r - first + 1);
        endRemoveRows();
        r = first - 1;
    }

    // After the removals every remaining entry is a wanted job; present tells which wanted jobs
    // still have to be inserted.
    QSet<QUuid> present;
    present.reserve(m_entries.size());
    for (const auto& e : m_entries)
        present.insert(e.row.id);

    // Walk the wanted order: keep, insert or move each row into place, then compare fields.
    for (int i = 0; i < jobs.size(); ++i) {
        const DownloadRow& job = jobs[i];
        if (i < m_entries.size() && m_entries[i].row.id == job.id) {
            updateRow(i, job);
            continue;
        }
        // A run of consecutive new jobs is inserted at its target position with one
        // beginInsertRows, and the loop resumes after the run.
        if (!present.contains(job.id)) {
            int last = i;
            while (last + 1 < jobs.size() && !present.contains(jobs[last + 1].id))
                ++last;
            reordered = true;
            beginInsertRows({}, i, last);
            for (int k = i; k <= last; ++k) {
                m_entries.insert(k, makeEntry(jobs[k]));
                present.insert(jobs[k].id);
            }
            endInsertRows();
            i = last;
            continue;
        }
        // Rows above i already match the controller's order and row i is not this job, so its
        // entry can only be further down; the search starts at i + 1.
        int from = i + 1;
        while (m_entries[from].row.id != job.id)
            ++from;
        reordered = true;
        // beginMoveRows takes the row before which the moved row lands, so moving upward to i
        // passes i directly.
        beginMoveRows({}, from, from, {}, i);
        m_entries.move(from, i);
        endMoveRows();
        updateRow(i, job);
    }

    finishSync(reordered);
}

const QList<int>& JobListModel::progressRoles()
{
    // Progress can change the display and accessible text, the placeholder foreground of speed and
    // size, and the progress, speed and size roles.
    static const QList<int> roles{Qt::DisplayRole, Qt::AccessibleTextRole, Qt::ForegroundRole,
                                  ProgressRole,    SpeedTextRole,          SizeTextRole};
    return roles;
}

void JobListModel::updateRow(int i, const DownloadRow& job)
{
    Entry& e = m_entries[i];
    // Checking the other fields first picks one of three outcomes: nothing changed, only progress
    // changed (dataChanged limited to progressRoles), or anything else (dataChanged for all
    // roles).
    const bool sameRest = sameBesidesProgress(e.row, job);
    if (sameRest && sameProgress(e.row, job))
        return;
    if (sameRest) {
        e.row = job;
        Q_EMIT dataChanged(index(i, 0), index(i, ColumnCount - 1), progressRoles());
        return;
    }
    // The cached name is recomputed only when title, url, kind, sourceURL or inlineManifest
    // differ; any other change keeps it.
    const bool renamed = !same(job.title, e.row.title) || !same(job.url, e.row.url) || !same(job.kind, e.row.kind)
        || job.sourceURL != e.row.sourceURL || job.inlineManifest != e.row.inlineManifest;
    // Adjusted by the difference: a row entering the merging phase adds 1 and one leaving it
    // subtracts 1.
    m_mergingRows += int(isMerging(job)) - int(isMerging(e.row));
    e.row = job;
    if (renamed)
        e.name = displayName(job);
    Q_EMIT dataChanged(index(i, 0), index(i, ColumnCount - 1));
}

void JobListModel::finishSync(bool reordered)
{
    // Positions shift only through insert, remove, move or reset, so the id index is rebuilt only
    // after those.
    if (reordered) {
        m_index.clear();
        m_index.reserve(m_entries.size());
        for (int i = 0; i < m_entries.size(); ++i)
            m_index.insert(m_entries[i].row.id, i);
    }
    // Recounted from scratch on each full pass, so the count is exact even after a reset.
    m_mergingRows = 0;
    for (const auto& e : m_entries)
        m_mergingRows += isMerging(e.row);
    Q_EMIT synced();
}

int JobListModel::rowOf(const QUuid& id) const { return m_index.value(id, -1); }

int JobListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_entries.size()); }

int JobListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // One title per Column value, in enum order; sections outside 0 to ColumnCount - 1 get no
    // header.
    static const char* const titles[] = {"名称", "状态", "进度", "速度", "大小"};
    if (section < 0 || section >= ColumnCount)
        return {};
    return QString::fromUtf8(titles[section]);
}

QVariant JobListModel::displayText(const Entry& e, int column) const
{
    switch (column) {
    case NameColumn:
        return e.name;
    case StatusColumn:
        return displayState(e.row);
    case ProgressColumn:
        // The progress label depends on the time from m_clock, so it can change without new data
        // from the controller.
        return progressInfo(e.row, m_clock()).label;
    case SpeedColumn:
        return speedText(e.row).value_or(kNoSpeed);
    case SizeColumn:
        return sizeText(e.row).value_or(kUnknownSizeTable);
    }
    return {};
}

QVariant JobListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const Entry& e = m_entries[index.row()];
    const DownloadRow& row = e.row;
    const int column = index.column();
    // Icons and text colours returned here come from the application palette, not the view's.
    const QPalette palette = QGuiApplication::palette();
    switch (role) {
    case Qt::DisplayRole:
        return displayText(e, column);
    case Qt::AccessibleTextRole:
        if (column == NameColumn)
            return e.name + QStringLiteral("，") + displayState(row) + QStringLiteral("，") + progressInfo(row, m_clock()).label;
        return displayText(e, column);
    // The name's tooltip shows the whole name; a screen reader reads that same text as the
    // cell's description, never the tooltip's markup.
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        if (column != NameColumn)
            return {};
        return role == Qt::ToolTipRole ? TextUtil::plainToolTip(e.name) : e.name;
    case Qt::DecorationRole:
        if (column == NameColumn)
            return IconProvider::icon(kindSymbol(row.kind), tintColor(stateTint(row.state), palette));
        if (column == StatusColumn)
            return IconProvider::icon(stateSymbol(row.state), tintColor(stateTint(row.state), palette));
        return {};
    case Qt::ForegroundRole:
        if (column == StatusColumn)
            return tintColor(stateTint(row.state), palette);
        // Speed and size cells with no value show their fallback text in the placeholder colour.
        if ((column == SpeedColumn && !speedText(row)) || (column == SizeColumn && !sizeText(row)))
            return palette.color(QPalette::PlaceholderText);
        return {};
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeading | Qt::AlignVCenter));
    case IdRole:
        return row.id;
    case StateRole:
        return int(row.state);
    case TintRole:
        return int(stateTint(row.state));
    case KindSymbolRole:
        return int(kindSymbol(row.kind));
    case StateSymbolRole:
        return int(stateSymbol(row.state));
    case StatusTextRole:
        return displayState(row);
    case ProgressRole:
        return QVariant::fromValue(progressInfo(row, m_clock()));
    case SpeedTextRole:
        if (auto s = speedText(row))
            return *s;
        return {};
    case SizeTextRole:
        if (auto s = sizeText(row))
            return *s;
        return {};
    }
    return {};
}
