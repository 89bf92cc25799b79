/*
 * Builds the main window and keeps its view state: the JobFilter given to the proxy model, the
 * selected job id, and the inspector flag kept in QSettings beside the window geometry. The
 * sidebar, search field and queue view report user choices through signals to the setters. The
 * setters ignore unchanged values, pass the value on to the other widgets, and re-run the filter
 * or emit selectedIDChanged, which both inspector panes follow. Resize events on the splitter and
 * the detail widget drive updateLayout, which shows the column, the sheet or neither. The
 * controller is launched once, after the first paint or at the latest after a timeout.
 */
#include "views/main_window.h"

#include "controller/app_controller.h"
#include "views/app_signals.h"
#include "views/download_queue_view.h"
#include "views/empty_state_widget.h"
#include "views/job_filter_proxy.h"
#include "views/job_list_model.h"
#include "views/plain_label.h"
#include "views/recovery_banner.h"
#include "views/sheet_presenter.h"
#include "views/sheet_controls.h"
#include "views/task_inspector.h"
#include "views/window_toolbar.h"
#include "views/sidebar.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QShowEvent>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Read back only when kGeometryKey also exists (see the constructor); both are written together in
// setShowingInspector.
const QString kInspectorKey = QStringLiteral("Morvane.showInspector");
// The window's place and size, kept with the inspector flag: the flag alone would bring back
// an inspector sheet over a window opened at its default width.
const QString kGeometryKey = QStringLiteral("Morvane.windowGeometry");
// How long a shown window waits for its first paint before the controller starts anyway.
constexpr int kLaunchAtTheLatest = 1000;

} // namespace

InspectorSheet::InspectorSheet(AppController& controller, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("inspectorSheet"));
    setWindowTitle(QStringLiteral("任务详情"));
    // Window-modal: only the main window under the sheet is blocked, not the other windows of the
    // application.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    auto* title = TextUtil::plainLabel(QStringLiteral("任务详情"), this);
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    header->addWidget(title);
    header->addStretch(1);
    m_done = new QPushButton(QStringLiteral("完成"), this);
    m_done->setAccessibleName(QStringLiteral("完成"));
    // Keeps the button from becoming the dialog's default button, so Enter typed in the inspector
    // does not close the sheet.
    m_done->setAutoDefault(false);
    // The sheet ends rejected; the button is only a way to close it.
    connect(m_done, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(m_done);
    layout->addLayout(header);
    m_pane = new TaskInspector(controller, this);
    layout->addWidget(m_pane, 1);
}

MainWindow::MainWindow(AppController& controller, QSettings* settings, QWidget* parent)
    : QMainWindow(parent), m_controller(controller), m_settings(settings)
{
    // With no settings given, the window owns a default QSettings in m_ownSettings, which lives as
    // long as the window.
    if (!m_settings) {
        m_ownSettings = std::make_unique<QSettings>();
        m_settings = m_ownSettings.get();
    }
    m_showingInspector = m_settings->contains(kGeometryKey) && m_settings->value(kInspectorKey, false).toBool();

    m_model = new JobListModel(m_controller, this);
    m_proxy = new JobFilterProxy(m_model, this);

    m_toolBar = new QToolBar(QStringLiteral("工具栏"), this);
    m_toolBar->setObjectName(QStringLiteral("mainToolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    // Hides the toolbar's entry in the main window's context menu, so the user cannot hide the
    // toolbar and lose the search field.
    m_toolBar->toggleViewAction()->setVisible(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The expanding spacer pushes the search field to the right end of the toolbar.
    auto* spacer = new QWidget(m_toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolBar->addWidget(spacer);
    m_search = new QLineEdit(m_toolBar);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(QStringLiteral("搜索任务"));
    m_search->setAccessibleName(QStringLiteral("搜索任务"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedWidth(220);
    QAction* searchIcon = m_search->addAction(
        IconProvider::icon(Symbol::magnifyingglass, palette().color(QPalette::PlaceholderText)), QLineEdit::LeadingPosition);
    // Named before the loop below, which gives "清除搜索" to every action still without text; unnamed,
    // the icon would take that name too.
    searchIcon->setText(QStringLiteral("搜索任务"));
    // Qt's clear button carries no text of its own.
    for (QAction* action : m_search->findChildren<QAction*>())
        if (action->text().isEmpty())
            action->setText(QStringLiteral("清除搜索"));
    m_toolBar->addWidget(m_search);
    addToolBar(Qt::TopToolBarArea, m_toolBar);

    auto* central = new QWidget(this);
    // The minimum sits on the central widget, so the toolbar and frame add to it and the window
    // cannot shrink below 760×520 of content.
    central->setMinimumSize(WindowMetrics::kMinimumWidth, WindowMetrics::kMinimumHeight);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    m_banner = new RecoveryBanner(m_controller, central);
    centralLayout->addWidget(m_banner);
    m_splitter = new QSplitter(Qt::Horizontal, central);
    // With the sidebar and detail minimum widths, neither side of the splitter can be dragged to
    // nothing.
    m_splitter->setChildrenCollapsible(false);
    centralLayout->addWidget(m_splitter);

    m_sidebar = new Sidebar(m_controller, m_splitter);
    m_sidebar->setMinimumWidth(WindowMetrics::kSidebarMinimum);
    m_sidebar->setMaximumWidth(WindowMetrics::kSidebarMaximum);

    m_detail = new QWidget(m_splitter);
    m_detail->setMinimumWidth(WindowMetrics::kDetailMinimum);
    auto* detailLayout = new QHBoxLayout(m_detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    auto* listColumn = new QWidget(m_detail);
    auto* listLayout = new QVBoxLayout(listColumn);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    // A long queue name is cut with "…", never through a glyph.
    m_title = new ElidedLabel(1, Qt::ElideRight, listColumn);
    m_title->setObjectName(QStringLiteral("navigationTitle"));
    QFont titleFont = font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 4);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(16, 10, 16, 10);
    titleRow->addWidget(m_title);
    listLayout->addLayout(titleRow);
    m_queue = new DownloadQueueView(m_controller, m_model, m_proxy, listColumn);
    listLayout->addWidget(m_queue, 1);
    detailLayout->addWidget(listColumn, 1);

    m_inspectorColumn = new QWidget(m_detail);
    m_inspectorColumn->setObjectName(QStringLiteral("inspectorColumn"));
    auto* columnLayout = new QHBoxLayout(m_inspectorColumn);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    auto* divider = new QFrame(m_inspectorColumn);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Sunken);
    columnLayout->addWidget(divider);
    m_columnPane = new TaskInspector(m_controller, m_inspectorColumn);
    // The same 300 that inspectorWidth reports, so isCompact subtracts exactly what the column
    // takes.
    m_columnPane->setFixedWidth(WindowMetrics::kInspectorWidth);
    columnLayout->addWidget(m_columnPane);
    // Hidden until updateLayout finds the placement is a column.
    m_inspectorColumn->hide();
    detailLayout->addWidget(m_inspectorColumn);

    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detail);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    // Starting sizes only; the stretch factors above give any later width change to the detail
    // side, not the sidebar.
    m_splitter->setSizes({WindowMetrics::kSidebarIdeal, 820});
    setCentralWidget(central);

    // eventFilter uses these: a splitter resize updates m_windowSize and the layout, and a detail
    // resize (for example a dragged divider) updates compactness.
    m_splitter->installEventFilter(this);
    m_detail->installEventFilter(this);

    connect(m_sidebar, &Sidebar::sectionChosen, this, &MainWindow::setSection);
    connect(m_sidebar, &Sidebar::queueFilterChosen, this, &MainWindow::setQueueFilter);
    connect(m_search, &QLineEdit::textChanged, this, &MainWindow::setSearchText);
    connect(m_queue, &DownloadQueueView::selectionChangedByUser, this, &MainWindow::setSelectedID);
    connect(m_queue, &DownloadQueueView::showDetailsRequested, this, &MainWindow::showDetails);
    connect(m_queue, &DownloadQueueView::addDownloadRequested, this, &MainWindow::requestNewDownload);
    connect(&AppSignals::instance(), &AppSignals::addDownloadRequested, this, &MainWindow::requestNewDownload);

    // Created after every widget because both take the finished window; until here both pointers
    // are null, which updateLayout, inspectorSheet and makeInspectorSheet check for.
    m_presenter = new SheetPresenter(*this, m_controller);
    m_toolbarItems = new WindowToolbar(*this, m_controller, *m_presenter);
    // The column pane follows the selection from here on; a sheet's pane is connected in
    // makeInspectorSheet.
    connect(this, &MainWindow::selectedIDChanged, m_columnPane, &TaskInspector::setJobID);

    // Runs once so the title, proxy and column state are correct before the window is first shown.
    applyFilter();
    updateLayout();
}

MainWindow::~MainWindow()
{
    // The sheets go first: they still read the window while closing.
    delete m_presenter;
}

// Null when no sheet is open, when the open sheet is of another kind, or when the cast fails.
InspectorSheet* MainWindow::inspectorSheet() const
{
    if (!m_presenter || m_presenter->openKind() != SheetKind::inspector)
        return nullptr;
    return qobject_cast<InspectorSheet*>(m_presenter->openSheet());
}

InspectorSheet* MainWindow::makeInspectorSheet()
{
    auto* sheet = new InspectorSheet(m_controller, this);
    // The toolbar's toggle (Ctrl+Alt+I) closes the sheet as it closes the column: the window
    // under a sheet takes no keys.
    if (m_toolbarItems)
        sheet->addAction(m_toolbarItems->inspector());
    // The pane first shows the current selection and then follows later changes; Qt drops the
    // connection when the pane is destroyed with its sheet.
    sheet->pane()->setJobID(m_selectedID);
    connect(this, &MainWindow::selectedIDChanged, sheet->pane(), &TaskInspector::setJobID);
    return sheet;
}

// Looked up in the controller's list on each call, so a job removed since it was selected gives
// nothing.
std::optional<DownloadRow> MainWindow::selectedJob() const { return ::selectedJob(m_controller.jobs(), m_selectedID); }

InspectorPlacement MainWindow::inspectorPlacement() const
{
    return ::inspectorPlacement(m_showingInspector, m_windowSize.width());
}

bool MainWindow::isCompact() const
{
    // The detail's real width is used, but the column width comes from m_windowSize (the
    // splitter's size), the same value that decides the placement.
    return ::isCompact(m_detail->width(), inspectorWidth(m_showingInspector, m_windowSize.width()));
}

QString MainWindow::navigationTitle() const { return ::navigationTitle(m_filter.section, m_filter.queueFilter); }

// The early return keeps a repeated choice from re-running the filter and emitting filterChanged
// again.
void MainWindow::setSection(const std::optional<DownloadSection>& section)
{
    if (m_filter.section == section)
        return;
    m_filter.section = section;
    m_sidebar->setSection(section);
    applyFilter();
}

void MainWindow::setQueueFilter(const std::optional<QString>& queue)
{
    if (m_filter.queueFilter == queue)
        return;
    m_filter.queueFilter = queue;
    m_sidebar->setQueueFilter(queue);
    applyFilter();
}

void MainWindow::setSearchText(const QString& text)
{
    if (m_filter.searchText == text)
        return;
    m_filter.searchText = text;
    // Only when the text came from elsewhere: QLineEdit::setText clears the field's undo history
    // and moves its cursor, which would disturb typing.
    if (m_search->text() != text)
        m_search->setText(text);
    m_queue->setSearchText(text);
    applyFilter();
}

void MainWindow::applyFilter()
{
    // The proxy gets the whole filter each time, then the title and filterChanged follow, so
    // listeners see the new title.
    m_proxy->setFilter(m_filter);
    updateTitle();
    Q_EMIT filterChanged();
}

void MainWindow::updateTitle()
{
    const QString title = navigationTitle();
    m_title->setText(title);
    // "[*]" in a queue name would otherwise be taken for the unsaved-changes mark.
    setWindowTitle(QString(title).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

// The queue view's own selection is updated here too, so a change from the inspector or a sheet is
// shown in the list.
void MainWindow::setSelectedID(const std::optional<QUuid>& id)
{
    if (m_selectedID == id)
        return;
    m_selectedID = id;
    m_queue->setSelectedID(id);
    Q_EMIT selectedIDChanged(id);
}

void MainWindow::showDetails(const QUuid& id)
{
    // Selecting first means the inspector already shows the job when updateLayout brings it up.
    setSelectedID(id);
    setShowingInspector(true);
}

void MainWindow::setShowingInspector(bool showing)
{
    if (m_showingInspector == showing)
        return;
    m_showingInspector = showing;
    // Flag and geometry are stored together because the constructor honours the flag only when a
    // geometry is kept.
    m_settings->setValue(kInspectorKey, showing);
    m_settings->setValue(kGeometryKey, saveGeometry());
    // The layout is updated before the signal, so listeners see the new placement.
    updateLayout();
    Q_EMIT showingInspectorChanged(showing);
}

void MainWindow::requestNewDownload() { Q_EMIT newDownloadRequested(); }

void MainWindow::updateLayout()
{
    const InspectorPlacement placement = inspectorPlacement();
    // Only the column is handled here; the sheet placement is left to the presenter.
    m_inspectorColumn->setVisible(placement == InspectorPlacement::column);
    if (m_presenter)
        m_presenter->update();
    m_queue->setCompact(isCompact());
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Shows that come from the window system, such as restoring a minimized window, neither
    // relayout nor launch.
    if (event->spontaneous())
        return;
    // m_launched keeps the launch set-up to the first non-spontaneous show.
    if (!m_launched) {
        m_launched = true;
        m_launchPending = true;
        // The controller starts once the window has painted its jobs (see event()); a window
        // that is not painted soon (hidden on another desktop) does not hold the downloads back.
        QTimer::singleShot(kLaunchAtTheLatest, this, &MainWindow::launchController);
        m_presenter->scheduleStartupCheck();
    }
    updateLayout();
}

bool MainWindow::event(QEvent* event)
{
    // The base class handles the event first, so the paint has happened before a launch is queued.
    const bool handled = QMainWindow::event(event);
    // Started after the first paint, not before it: starting saves every job's record, which
    // with a long list would hold the first look at the window back.
    if (event->type() == QEvent::Paint && m_launchPending)
        QTimer::singleShot(0, this, &MainWindow::launchController);
    return handled;
}

void MainWindow::launchController()
{
    // Both the paint path and the timeout call here; the flag lets only the first one launch the
    // controller.
    if (!m_launchPending)
        return;
    m_launchPending = false;
    m_controller.launch();
    Q_EMIT firstShown();
}

bool MainWindow::restoreKeptGeometry()
{
    const QByteArray kept = m_settings->value(kGeometryKey).toByteArray();
    // An empty value means nothing was kept; restoreGeometry can also return false for data it
    // cannot use.
    return !kept.isEmpty() && restoreGeometry(kept);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    // A close that the base class or another handler refused saves nothing and emits nothing.
    if (!event->isAccepted())
        return;
    // Only the geometry is saved here; the inspector flag is saved whenever it changes.
    m_settings->setValue(kGeometryKey, saveGeometry());
    Q_EMIT closed();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == m_splitter) {
            // The splitter's size leaves out the toolbar and the recovery banner, so the 1200
            // column threshold is compared with the content width, not the whole window.
            m_windowSize = m_splitter->size();
            updateLayout();
        } else if (watched == m_detail) {
            // A divider drag changes the detail width without a window resize, so only compactness
            // needs checking.
            m_queue->setCompact(isCompact());
        }
    }
    // Always passes the event on, so the splitter and detail widget still get their own resizes.
    return QMainWindow::eventFilter(watched, event);
}
