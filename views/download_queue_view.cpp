/*
 * Shows the filtered jobs as an empty-state page, a compact list or a table, switching between
 * them as rows appear, disappear or compact mode changes. The list and the table share one
 * selection model, so one selection serves both pages. m_selectedID is the selection the window
 * asked for, and applySelection copies it into that model. Qt-driven selection changes during
 * model syncs or refilters are ignored, and only user clicks come back out through
 * selectionChangedByUser. A ticker repaints merging rows while any exist and the view is visible.
 */
#include "views/download_queue_view.h"

#include "controller/app_controller.h"
#include "views/empty_state_widget.h"
#include "views/job_delegates.h"
#include "views/job_filter_proxy.h"
#include "views/job_list_model.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// The job table. A row whose progress alone changed repaints its progress, speed and size
// cells only: its name and state cells, the costliest to draw, look as they did.
class JobTableView : public QTableView {
public:
    using QTableView::QTableView;

protected:
    // The partial repaint applies only when the roles match progressRoles exactly; any other role
    // list takes the full base path.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        if (roles != JobListModel::progressRoles()) {
            QTableView::dataChanged(topLeft, bottomRight, roles);
            return;
        }
        // Repaints only the three progress-driven cells of each changed row.
        for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
            for (int column : {JobListModel::ProgressColumn, JobListModel::SpeedColumn, JobListModel::SizeColumn})
                update(model()->index(row, column, topLeft.parent()));
        // Because the base handler is skipped, assistive tools are told of the change here, over
        // the whole reported range.
        if (QAccessible::isActive()) {
            QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::DataChanged);
            event.setFirstRow(topLeft.row());
            event.setFirstColumn(topLeft.column());
            event.setLastRow(bottomRight.row());
            event.setLastColumn(bottomRight.column());
            QAccessible::updateAccessibility(&event);
        }
    }
};

} // namespace

// The ticker is created first because both delegates below take it.
DownloadQueueView::DownloadQueueView(AppController& controller, JobListModel* model, JobFilterProxy* proxy, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_model(model), m_proxy(proxy)
{
    m_ticker = new MergingTicker(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);

    m_empty = new EmptyStateWidget(m_stack);
    m_empty->setButtonText(QStringLiteral("新建下载"));
    TextUtil::setPlainToolTip(m_empty->button(), QStringLiteral("新建下载 (Ctrl+N)"));
    connect(m_empty, &EmptyStateWidget::buttonClicked, this, &DownloadQueueView::addDownloadRequested);
    // Sets the empty page's texts for the case of no search.
    setSearchText(QString());

    m_list = new QListView(m_stack);
    m_list->setObjectName(QStringLiteral("jobList"));
    m_list->setAccessibleName(QStringLiteral("下载任务列表"));
    m_list->setModel(m_proxy);
    m_list->setItemDelegate(new CompactRowDelegate(m_ticker, m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setTextElideMode(Qt::ElideMiddle);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setSpacing(0);

    m_table = new JobTableView(m_stack);
    m_table->setObjectName(QStringLiteral("jobTable"));
    m_table->setAccessibleName(QStringLiteral("下载任务表格"));
    m_table->setModel(m_proxy);
    // The list takes the table's selection model, so selecting in either view selects in both.
    // onSelectionChanged is connected to that one model.
    m_list->setSelectionModel(m_table->selectionModel());
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the table for the next control (rows are chosen with the arrows); Qt would
    // otherwise walk its cells with Tab and never let go.
    m_table->setTabKeyNavigation(false);
    m_table->setSortingEnabled(false);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setAlternatingRowColors(true);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    // Only the progress column gets its own delegate; the other columns use the table's default
    // drawing.
    m_table->setItemDelegateForColumn(JobListModel::ProgressColumn, new ProgressDelegate(m_ticker, m_table));
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setAccessibleName(QStringLiteral("行号"));
    m_table->setCornerButtonEnabled(false);
    // Names whatever buttons the table holds, the corner button among them, for assistive tools.
    for (QAbstractButton* corner : m_table->findChildren<QAbstractButton*>())
        corner->setAccessibleName(QStringLiteral("全选"));
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows have a fixed height of the progress drawing plus 14 pixels, so they do not change size
    // as their content changes.
    m_table->verticalHeader()->setDefaultSectionSize(ProgressPainter::height(font()) + 14);
    QHeaderView* header = m_table->horizontalHeader();
    header->setAccessibleName(QStringLiteral("列标题"));
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setMinimumSectionSize(40);
    header->setSectionResizeMode(JobListModel::NameColumn, QHeaderView::Stretch);
    // Widths are looked up by column number, starting at StatusColumn. The minimum width below
    // adds the same four widths to 200 for the stretched name column: 200 + 88 + 150 + 95 + 82 =
    // 615, plus the frame on both sides.
    const int fixed[] = {0, 88, 150, 95, 82};
    for (int c = JobListModel::StatusColumn; c < JobListModel::ColumnCount; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Fixed);
        header->resizeSection(c, fixed[c]);
    }
    m_table->setMinimumWidth(200 + 88 + 150 + 95 + 82 + 2 * m_table->frameWidth());
    m_table->setIconSize(QSize(16, 16));

    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_list);
    m_stack->addWidget(m_table);

    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &DownloadQueueView::onSelectionChanged);
    // Activating a row in either view asks for that job's details by its id.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_list), static_cast<QAbstractItemView*>(m_table)}) {
        connect(view, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
            if (index.isValid())
                Q_EMIT showDetailsRequested(index.data(JobListModel::IdRole).toUuid());
        });
    }
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { showContextMenu(p, true); });
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { showContextMenu(p, false); });

    // Rows that the model or the filter move, hide or remove change Qt's selection; the window's
    // selection changes only by the user's hand.
    auto begin = [this] { ++m_changingRows; };
    // m_changingRows counts nested begin and end pairs and never falls below zero, even on an
    // unmatched end. Only the outermost end reapplies the wanted selection, picks the page and
    // updates the ticker.
    auto end = [this] {
        m_changingRows = std::max(0, m_changingRows - 1);
        if (m_changingRows == 0) {
            applySelection();
            updatePage();
            updateTicker();
        }
    };
    // Both the model's sync and the proxy's refilter are wrapped, because either can move or drop
    // selected rows.
    connect(m_model, &JobListModel::aboutToSync, this, begin);
    connect(m_model, &JobListModel::synced, this, end);
    connect(m_proxy, &JobFilterProxy::aboutToRefilter, this, begin);
    connect(m_proxy, &JobFilterProxy::refiltered, this, end);
    connect(m_ticker, &MergingTicker::tick, this, &DownloadQueueView::repaintMerging);

    // Starts in table mode, which also picks the page that first shows.
    setCompact(false);
    updatePage();
    updateTicker();
}

void DownloadQueueView::setCompact(bool compact)
{
    m_compact = compact;
    updatePage();
}

void DownloadQueueView::setSearchText(const QString& text)
{
    const EmptyStateTexts texts = emptyStateTexts(text);
    m_empty->setContent(texts.symbol, texts.title, texts.description);
}

DownloadQueueView::Page DownloadQueueView::page() const
{
    if (m_stack->currentWidget() == m_empty)
        return Page::empty;
    return m_stack->currentWidget() == m_list ? Page::list : Page::table;
}

void DownloadQueueView::updatePage()
{
    // The empty page wins whenever the filter leaves no rows; otherwise compact mode chooses
    // between the list and the table.
    QWidget* target = m_proxy->rowCount() == 0 ? static_cast<QWidget*>(m_empty)
        : m_compact                              ? static_cast<QWidget*>(m_list)
                                                 : static_cast<QWidget*>(m_table);
    // Selection is reapplied only when the page actually changes.
    if (m_stack->currentWidget() != target) {
        m_stack->setCurrentWidget(target);
        applySelection();
    }
}

void DownloadQueueView::setSelectedID(const std::optional<QUuid>& id)
{
    m_selectedID = id;
    applySelection();
}

void DownloadQueueView::applySelection()
{
    QItemSelectionModel* selection = m_table->selectionModel();
    // A negative row means the wanted job is not in the model; it is then treated like no
    // selection.
    const int sourceRow = m_selectedID ? m_model->rowOf(*m_selectedID) : -1;
    // A row hidden by the filter maps to an invalid index, so the selection is cleared while
    // m_selectedID is kept. The row is selected again once it passes the filter.
    const QModelIndex proxyIndex = sourceRow >= 0 ? m_proxy->mapFromSource(m_model->index(sourceRow, 0)) : QModelIndex();
    // Set for the whole update, so the selectionChanged signals it causes are not taken for user
    // clicks.
    m_applyingSelection = true;
    if (proxyIndex.isValid()) {
        // Selects only when the row is not already the single selected row, which avoids signals
        // that would change nothing.
        if (!selection->isRowSelected(proxyIndex.row(), {}) || selection->selectedRows().size() != 1)
            selection->select(proxyIndex, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // NoUpdate moves the current index without touching the selection that was just set.
        if (selection->currentIndex().row() != proxyIndex.row())
            selection->setCurrentIndex(proxyIndex, QItemSelectionModel::NoUpdate);
    } else if (selection->hasSelection()) {
        selection->clearSelection();
    }
    m_applyingSelection = false;
}

void DownloadQueueView::onSelectionChanged()
{
    // Ignores changes made by applySelection and those caused by row changes still in progress.
    if (m_applyingSelection || m_changingRows > 0)
        return;
    const QModelIndexList rows = m_table->selectionModel()->selectedRows();
    std::optional<QUuid> id;
    if (!rows.isEmpty())
        id = rows.first().data(JobListModel::IdRole).toUuid();
    // Emits only when the id actually differs from the one already held.
    if (id == m_selectedID)
        return;
    m_selectedID = id;
    Q_EMIT selectionChangedByUser(id);
}

void DownloadQueueView::populateContextMenu(QMenu* menu, const QUuid& id, bool compact)
{
    const auto& jobs = m_controller.jobs();
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const DownloadRow& r) { return r.id == id; });
    if (it == jobs.end())
        return;
    // The job is copied because each action's lambda keeps it for as long as the menu lives, after
    // the controller's list may have changed.
    const DownloadRow job = *it;
    // Moving is offered only in the table; the compact list always passes false for both
    // directions.
    const bool up = !compact && m_controller.canMove(id, -1);
    const bool down = !compact && m_controller.canMove(id, 1);
    for (const JobMenuItem& item : jobMenuItems(job, compact, up, down)) {
        // An item without a command stands for a separator.
        if (!item.command) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(TextUtil::escapeMnemonic(item.title));
        action->setEnabled(item.enabled);
        if (item.destructive)
            action->setObjectName(QStringLiteral("destructive"));
        const JobCommand command = *item.command;
        // Each action runs its command against the job as it was when the menu was built.
        connect(action, &QAction::triggered, this, [this, command, job] { runCommand(command, job); });
    }
}

void DownloadQueueView::showContextMenu(const QPoint& pos, bool compact)
{
    QAbstractItemView* view = compact ? static_cast<QAbstractItemView*>(m_list) : static_cast<QAbstractItemView*>(m_table);
    const QModelIndex index = view->indexAt(pos);
    if (!index.isValid())
        return;
    // WA_DeleteOnClose frees the menu once it closes after popping up.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    populateContextMenu(menu, index.data(JobListModel::IdRole).toUuid(), compact);
    // The menu stays empty when the job is no longer in the controller's list, and is deleted at
    // once instead of being shown.
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(view->viewport()->mapToGlobal(pos));
}

void DownloadQueueView::runCommand(JobCommand command, const DownloadRow& job)
{
    switch (command) {
    case JobCommand::showDetails:
        Q_EMIT showDetailsRequested(job.id);
        break;
    case JobCommand::pauseResume:
        // Whether to pause or resume is decided from the copied job, that is, from its state when
        // the menu was built.
        if (pauseResumeAction(job).resumes)
            m_controller.resume(job.id);
        else
            m_controller.pause(job.id);
        break;
    case JobCommand::reveal:
        m_controller.reveal(job);
        break;
    case JobCommand::open:
        m_controller.open(job);
        break;
    case JobCommand::moveUp:
        m_controller.move(job.id, -1);
        break;
    case JobCommand::moveDown:
        m_controller.move(job.id, 1);
        break;
    case JobCommand::remove:
        m_controller.remove(job.id);
        break;
    }
}

void DownloadQueueView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateTicker();
}

void DownloadQueueView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateTicker();
}

// The ticker runs only while some row is merging and the view is on screen.
void DownloadQueueView::updateTicker() { m_ticker->setRunning(m_model->hasMergingRow() && isVisible()); }

void DownloadQueueView::repaintMerging()
{
    // The ticker is stopped here when a tick arrives after the merging rows are gone or the view
    // is hidden.
    if (!isVisible() || !m_model->hasMergingRow()) {
        updateTicker();
        return;
    }
    QAbstractItemView* view = page() == Page::list ? static_cast<QAbstractItemView*>(m_list)
        : page() == Page::table                    ? static_cast<QAbstractItemView*>(m_table)
                                                   : nullptr;
    if (!view)
        return;
    // Walks down from the topmost visible row and stops at the first row below the viewport,
    // repainting only merging cells: the progress column in the table and column 0 in the list.
    const QRect visible = view->viewport()->rect();
    const QModelIndex top = view->indexAt(visible.topLeft());
    if (!top.isValid())
        return;
    const int column = view == m_table ? int(JobListModel::ProgressColumn) : 0;
    for (int row = top.row(); row < m_proxy->rowCount(); ++row) {
        const QModelIndex index = m_proxy->index(row, column);
        const QRect rect = view->visualRect(index);
        if (rect.top() > visible.bottom())
            break;
        const auto info = index.data(JobListModel::ProgressRole).value<ProgressInfo>();
        if (info.content == ProgressInfo::Content::merging)
            view->viewport()->update(rect);
    }
}
