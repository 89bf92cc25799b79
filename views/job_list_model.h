#pragma once

#include "controller/download_row.h"
#include "engine/values/date.h"
#include "views/logic/progress_info.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QTimer>
#include <functional>

class AppController;

// The controller's jobs as a five-column table (name, status, progress, speed, size). Follows
// the controller by id: a row that changed gets one dataChanged, and rows are inserted,
// removed or moved only when the ids or their order change. Bursts of changes (progress
// reports) are merged into one pass.
class JobListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NameColumn, StatusColumn, ProgressColumn, SpeedColumn, SizeColumn, ColumnCount };
    enum Role {
        IdRole = Qt::UserRole + 1, // QUuid
        StateRole,                 // int(JobState)
        TintRole,                  // int(StateTint)
        KindSymbolRole,            // int(Symbol)
        StateSymbolRole,           // int(Symbol)
        StatusTextRole,            // displayState
        ProgressRole,              // ProgressInfo
        SpeedTextRole,             // the speed text, or nothing
        SizeTextRole,              // the byte count of the total, or nothing
    };

    explicit JobListModel(AppController& controller, QObject* parent = nullptr);

    // The roles of a row's dataChanged when only its progress changed (bytes, speed, total,
    // segments): its name and state cells look as they did.
    static const QList<int>& progressRoles();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const DownloadRow& rowAt(int row) const { return m_entries[row].row; }
    // -1 when no row has the id.
    int rowOf(const QUuid& id) const;
    bool hasMergingRow() const { return m_mergingRows > 0; }

    // Time for the "等待计划" label; the real clock by default.
    void setClock(std::function<tolvern::Date()> clock) { m_clock = std::move(clock); }
    // Changes within this many milliseconds are merged; 0 applies each change at once.
    void setMergeInterval(int milliseconds);
    // Applies the controller's current jobs now.
    void sync();

Q_SIGNALS:
    // Around each pass that applies the controller's jobs.
    void aboutToSync();
    void synced();

private:
    struct Entry {
        DownloadRow row;
        QString name;
    };
    Entry makeEntry(const DownloadRow& row) const;
    void scheduleSync();
    void progressed(const QList<QUuid>& ids);
    // Takes the progress of the rows in m_progressed; false when the rows no longer match the
    // controller's jobs one to one.
    bool syncProgress();
    void finishSync(bool reordered);
    // Takes the controller's row when it differs: one dataChanged for the row.
    void updateRow(int row, const DownloadRow& job);
    QVariant displayText(const Entry& e, int column) const;

    AppController& m_controller;
    QList<Entry> m_entries;
    QHash<QUuid, int> m_index; // valid after each sync
    int m_mergingRows = 0;
    QTimer m_timer;
    // Jobs whose progress changed since the last pass; a full pass is due when anything else
    // changed.
    QSet<QUuid> m_progressed;
    bool m_fullSyncDue = false;
    std::function<tolvern::Date()> m_clock = [] { return tolvern::Date::now(); };
};
