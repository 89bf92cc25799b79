#pragma once

#include "views/logic/row_pieces.h"

#include <QUuid>
#include <QWidget>
#include <optional>

class AppController;
class EmptyStateWidget;
class JobFilterProxy;
class JobListModel;
class MergingTicker;
class QListView;
class QMenu;
class QStackedWidget;
class QTableView;

// The centre of the window: the empty state, the compact list or the five-column table over
// the filtered jobs. The window owns the selection; this view shows it and reports the
// user's choices.
class DownloadQueueView : public QWidget {
    Q_OBJECT
public:
    enum class Page { empty, list, table };

    DownloadQueueView(AppController& controller, JobListModel* model, JobFilterProxy* proxy, QWidget* parent = nullptr);

    void setCompact(bool compact);
    bool isCompact() const { return m_compact; }
    // Only whether it is empty matters (the empty state's texts).
    void setSearchText(const QString& text);
    // Selects the job's row when the filter shows it; a hidden job stays selected in the
    // window and is selected again when it comes back.
    void setSelectedID(const std::optional<QUuid>& id);
    std::optional<QUuid> selectedID() const { return m_selectedID; }

    Page page() const;
    QListView* listView() const { return m_list; }
    QTableView* tableView() const { return m_table; }
    EmptyStateWidget* emptyState() const { return m_empty; }
    MergingTicker* ticker() const { return m_ticker; }

    // Fills `menu` with the job's context menu (compact or table form); leaves it empty when
    // no job has the id.
    void populateContextMenu(QMenu* menu, const QUuid& id, bool compact);

Q_SIGNALS:
    void selectionChangedByUser(const std::optional<QUuid>& id);
    void showDetailsRequested(const QUuid& id);
    void addDownloadRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updatePage();
    void applySelection();
    void onSelectionChanged();
    void showContextMenu(const QPoint& pos, bool compact);
    void runCommand(JobCommand command, const DownloadRow& job);
    void updateTicker();
    void repaintMerging();

    AppController& m_controller;
    JobListModel* m_model;
    JobFilterProxy* m_proxy;
    QStackedWidget* m_stack;
    EmptyStateWidget* m_empty;
    QListView* m_list;
    QTableView* m_table;
    MergingTicker* m_ticker;
    bool m_compact = false;
    std::optional<QUuid> m_selectedID;
    // Set while the model or the filter change rows: selection changes then are not the user's.
    int m_changingRows = 0;
    bool m_applyingSelection = false;
};
