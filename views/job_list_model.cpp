#include "views/job_list_model.h"

#include "controller/app_controller.h"
#include "views/logic/row_pieces.h"
#include "views/logic/symbol.h"
#include "views/logic/text_util.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSet>

namespace {

bool isMerging(const DownloadRow& r) { return r.state == JobState::running && r.phase == tolvern::TransferPhase::merging; }

} // namespace

JobListModel::JobListModel(AppController& controller, QObject* parent) : QAbstractTableModel(parent), m_controller(controller)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(33);
    connect(&m_timer, &QTimer::timeout, this, &JobListModel::sync);
    connect(&m_controller, &AppController::jobsChanged, this, &JobListModel::scheduleSync);
    for (const auto& row : m_controller.jobs()) {
        m_index.insert(row.id, int(m_entries.size()));
        m_entries.append(makeEntry(row));
        m_mergingRows += isMerging(row);
    }
}

void JobListModel::setMergeInterval(int milliseconds) { m_timer.setInterval(milliseconds); }

void JobListModel::scheduleSync()
{
    if (m_timer.interval() == 0) {
        sync();
        return;
    }
    if (!m_timer.isActive())
        m_timer.start();
}

JobListModel::Entry JobListModel::makeEntry(const DownloadRow& row) const { return {row, displayName(row)}; }

void JobListModel::sync()
{
    m_timer.stop();
    Q_EMIT aboutToSync();
    const QList<DownloadRow>& jobs = m_controller.jobs();

    QSet<QUuid> wanted;
    wanted.reserve(jobs.size());
    for (const auto& j : jobs)
        wanted.insert(j.id);
    if (wanted.size() != jobs.size()) {
        // Two rows with one id cannot be followed by id; show the list as it is.
        beginResetModel();
        m_entries.clear();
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

    QSet<QUuid> present;
    present.reserve(m_entries.size());
    for (const auto& e : m_entries)
        present.insert(e.row.id);

    // Walk the wanted order: keep, insert or move each row into place, then compare fields.
    for (int i = 0; i < jobs.size(); ++i) {
        const DownloadRow& job = jobs[i];
        if (i < m_entries.size() && m_entries[i].row.id == job.id) {
            if (!m_entries[i].row.sameFields(job)) {
                const bool nameChanged = job.title != m_entries[i].row.title || job.url != m_entries[i].row.url
                    || job.kind != m_entries[i].row.kind;
                m_entries[i].row = job;
                if (nameChanged)
                    m_entries[i].name = displayName(job);
                Q_EMIT dataChanged(index(i, 0), index(i, ColumnCount - 1));
            }
            continue;
        }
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
        int from = i + 1;
        while (m_entries[from].row.id != job.id)
            ++from;
        reordered = true;
        beginMoveRows({}, from, from, {}, i);
        m_entries.move(from, i);
        endMoveRows();
        if (!m_entries[i].row.sameFields(job)) {
            m_entries[i] = makeEntry(job);
            Q_EMIT dataChanged(index(i, 0), index(i, ColumnCount - 1));
        }
    }

    finishSync(reordered);
}

void JobListModel::finishSync(bool reordered)
{
    if (reordered) {
        m_index.clear();
        m_index.reserve(m_entries.size());
        for (int i = 0; i < m_entries.size(); ++i)
            m_index.insert(m_entries[i].row.id, i);
    }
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
    const QPalette palette = QGuiApplication::palette();
    switch (role) {
    case Qt::DisplayRole:
        return displayText(e, column);
    case Qt::AccessibleTextRole:
        if (column == NameColumn)
            return e.name + QStringLiteral("，") + displayState(row) + QStringLiteral("，") + progressInfo(row, m_clock()).label;
        return displayText(e, column);
    case Qt::ToolTipRole:
        if (column == NameColumn)
            return TextUtil::plainToolTip(e.name);
        return {};
    case Qt::DecorationRole:
        if (column == NameColumn)
            return IconProvider::icon(kindSymbol(row.kind), tintColor(stateTint(row.state), palette));
        if (column == StatusColumn)
            return IconProvider::icon(stateSymbol(row.state), tintColor(stateTint(row.state), palette));
        return {};
    case Qt::ForegroundRole:
        if (column == StatusColumn)
            return tintColor(stateTint(row.state), palette);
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
