/*
 * Builds the main window's toolbar items and the "更多" menu, puts them ahead of whatever the
 * toolbar already holds, and keeps their titles, icons, enabled states and accessible names in
 * step with the controller and the selected job. The constructor makes the actions and wires each
 * trigger to the controller, the sheet presenter or the window. It then connects the controller's
 * and window's change signals to update() and calls it once. update() and runState() both ask
 * ToolbarRules about the same selected job, so the state button's title and the command it runs
 * come from one decision.
 */
#include "views/window_toolbar.h"

#include "controller/app_controller.h"
#include "views/logic/symbol.h"
#include "views/logic/text_util.h"
#include "views/logic/toolbar_rules.h"
#include "views/main_window.h"
#include "views/plain_label.h"
#include "views/sheet_presenter.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>

namespace {

// The title goes through escapeMnemonic for both the text and the icon text, since the buttons
// show text beside the icon; every icon gets the same gray tint.
QAction* makeAction(const QString& title, Symbol symbol, QObject* parent)
{
    auto* action = new QAction(parent);
    action->setText(TextUtil::escapeMnemonic(title));
    action->setIconText(TextUtil::escapeMnemonic(title));
    action->setIcon(IconProvider::icon(symbol, QColor(60, 60, 67)));
    return action;
}

// Used by update() to retitle an action in place, keeping text and icon text equal.
void setTitle(QAction* action, const QString& title)
{
    action->setText(TextUtil::escapeMnemonic(title));
    action->setIconText(TextUtil::escapeMnemonic(title));
}

} // namespace

WindowToolbar::WindowToolbar(MainWindow& window, AppController& controller, SheetPresenter& presenter)
    : QObject(&window)
    , m_window(window)
    , m_controller(controller)
    , m_presenter(presenter)
{
    // This object is parented to the window, so it lives as long as the toolbar it fills.
    QToolBar* bar = window.toolBar();
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    m_newDownload = makeAction(QStringLiteral("新建下载"), Symbol::plus, this);
    m_state = makeAction(QStringLiteral("暂停"), Symbol::pauseFill, this);
    m_delete = makeAction(QStringLiteral("删除"), Symbol::trash, this);
    m_clearAll = makeAction(QStringLiteral("一键清空"), Symbol::trashSlash, this);
    m_clearAll->setObjectName(QStringLiteral("clearAllDownloads"));
    m_inspector = makeAction(QStringLiteral("显示详情"), Symbol::sidebarRight, this);
    m_inspector->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    m_inspector->setShortcutContext(Qt::WindowShortcut);

    m_moreMenu = new QMenu(&window);
    m_moreMenu->setAccessibleName(QStringLiteral("更多"));
    // Left blank here; update() gives it its title from the queue's paused state.
    m_queueToggle = m_moreMenu->addAction(QString());
    m_moreMenu->addSeparator();
    m_settings = m_moreMenu->addAction(QStringLiteral("设置…"));
    m_more = new QToolButton(bar);
    m_more->setText(QStringLiteral("更多"));
    m_more->setAccessibleName(QStringLiteral("更多"));
    TextUtil::setPlainToolTip(m_more, QStringLiteral("队列控制与设置"));
    m_more->setIcon(IconProvider::icon(Symbol::ellipsisCircle, QColor(60, 60, 67)));
    m_more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Assistive technology can open only a split button's menu and finds its items only there.
    // A click on the button's own part opens the menu as well.
    m_more->setPopupMode(QToolButton::MenuButtonPopup);
    m_more->setMenu(m_moreMenu);
    connect(m_more, &QToolButton::clicked, this, [this] {
        // (0, height) mapped to global is the button's bottom-left corner, so the menu drops just
        // below it.
        m_moreMenu->popup(m_more->mapToGlobal(QPoint(0, m_more->height())));
    });

    // The items go before whatever the window already holds there (the search field).
    QAction* before = bar->actions().isEmpty() ? nullptr : bar->actions().first();
    // A null `before` (empty toolbar) makes insertAction append, so the order still holds: five
    // actions, the "更多" button, then a separator.
    for (QAction* a : {m_newDownload, m_state, m_delete, m_clearAll, m_inspector})
        bar->insertAction(before, a);
    // insertWidget returns the action that wraps the button, and that action is untitled unless
    // given one here.
    QAction* moreAction = bar->insertWidget(before, m_more);
    moreAction->setText(QStringLiteral("更多"));
    bar->insertSeparator(before);

    // Screen readers name toolbar buttons from their actions; give each its plain title.
    for (QAction* a : {m_newDownload, m_state, m_delete, m_clearAll, m_inspector})
        if (QWidget* button = bar->widgetForAction(a))
            button->setAccessibleName(QString(a->text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
    // The help texts, now that the buttons are made (the inspector's follows its state).
    TextUtil::setPlainToolTip(m_newDownload, QStringLiteral("新建下载 (Ctrl+N)"));
    TextUtil::setPlainToolTip(m_state, QStringLiteral("暂停、继续或重试选中的任务"));
    TextUtil::setPlainToolTip(m_delete, QStringLiteral("删除选中的下载"));
    TextUtil::setPlainToolTip(m_clearAll, QStringLiteral("清空全部任务并永久删除下载文件及断点缓存"));

    connect(m_newDownload, &QAction::triggered, this, [this] { m_presenter.setShowingNewDownload(true); });
    connect(m_state, &QAction::triggered, this, &WindowToolbar::runState);
    connect(m_delete, &QAction::triggered, this, [this] {
        // The selection is read when the action fires; with nothing selected nothing is removed.
        if (const std::optional<DownloadRow> job = m_window.selectedJob())
            m_controller.remove(job->id);
    });
    connect(m_clearAll, &QAction::triggered, this, [this] { m_presenter.confirmClearAll(); });
    connect(m_inspector, &QAction::triggered, this, [this] {
        if (m_inspector->isEnabled())
            m_window.setShowingInspector(!m_window.showingInspector());
    });
    connect(m_queueToggle, &QAction::triggered, this, &WindowToolbar::toggleQueue);
    connect(m_settings, &QAction::triggered, this, [this] { m_presenter.setShowingSettings(true); });

    // Each of these controller signals can change a title or an enabled state, so all three lead
    // to the same full update().
    for (auto signal : {&AppController::jobsChanged, &AppController::clearingDownloadsChanged,
                        &AppController::queuePausedChanged})
        connect(&m_controller, signal, this, &WindowToolbar::update);
    connect(&m_window, &MainWindow::selectedIDChanged, this, &WindowToolbar::update);
    connect(&m_window, &MainWindow::showingInspectorChanged, this, &WindowToolbar::update);
    // The signals fire only on change, so the first state is set by hand.
    update();
}

void WindowToolbar::update()
{
    const std::optional<DownloadRow> job = m_window.selectedJob();
    // A null job means no selection, and the rules choose the title, symbol and enabled state for
    // that case.
    const ToolbarRules::StateItem state = ToolbarRules::stateItem(job ? &*job : nullptr);
    setTitle(m_state, state.title);
    m_state->setIcon(IconProvider::icon(state.symbol, QColor(60, 60, 67)));
    m_state->setEnabled(state.enabled);

    m_delete->setEnabled(ToolbarRules::deleteEnabled(job.has_value()));

    const bool clearing = m_controller.clearingDownloads();
    setTitle(m_clearAll, ToolbarRules::clearAllTitle(clearing));
    m_clearAll->setEnabled(ToolbarRules::clearAllEnabled(int(m_controller.jobs().size()), clearing));

    const ToolbarRules::InspectorItem inspector =
        ToolbarRules::inspectorItem(m_window.showingInspector(), job.has_value());
    setTitle(m_inspector, inspector.title);
    TextUtil::setPlainToolTip(m_inspector, inspector.help);
    m_inspector->setEnabled(inspector.enabled);

    m_queueToggle->setText(ToolbarRules::queueToggleTitle(m_controller.queuePaused()));

    QToolBar* bar = m_window.toolBar();
    // Only these three actions change their titles after construction, so only their buttons need
    // new accessible names. Replacing "&&" with "&" makes a reader say "&" where the shown text
    // doubles it.
    for (QAction* a : {m_state, m_clearAll, m_inspector})
        if (QWidget* button = bar->widgetForAction(a))
            button->setAccessibleName(QString(a->text()).replace(QStringLiteral("&&"), QStringLiteral("&")));
}

void WindowToolbar::runState()
{
    const std::optional<DownloadRow> job = m_window.selectedJob();
    if (!job)
        return;
    // The rules are asked again at trigger time, so the command matches what update() last showed
    // for the same job; JobAction::none does nothing.
    switch (ToolbarRules::stateItem(&*job).action) {
    case ToolbarRules::JobAction::pause:
        m_controller.pause(job->id);
        break;
    case ToolbarRules::JobAction::resume:
        m_controller.resume(job->id);
        break;
    case ToolbarRules::JobAction::none:
        break;
    }
}

void WindowToolbar::toggleQueue()
{
    // Read again when chosen: the menu may have been open while the state changed.
    if (m_controller.queuePaused())
        m_controller.start();
    else
        m_controller.pauseQueue();
}
