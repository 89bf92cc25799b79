/*
 * A separate top-level window that follows the single download the controller names as the browser
 * download. refresh is the only place that chooses what shows: a blank page when the controller no
 * longer names this window, otherwise the variant choice, then the source-refresh view, then the
 * job page. The controller's change signals all lead to refresh; progress signals lead there only
 * when they concern the followed job. The error strip sits below the stacked pages. Actions first
 * check isCurrent, so a window the controller has let go of does nothing.
 */
#include "views/browser_download_window.h"

#include "controller/app_controller.h"
#include "views/logic/progress_info.h"
#include "views/logic/row_pieces.h"
#include "views/logic/text_util.h"
#include "views/media_refresh_sheet.h"
#include "views/media_variant_sheet.h"
#include "views/plain_label.h"
#include "views/sheet_controls.h"
#include "views/task_inspector.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// A sunken horizontal rule used between the header, the inspector and the action bar.
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Finds the row by id in the controller's current job list. The pointer points into that list, so
// it should be used at once and not kept.
const DownloadRow* findJob(const AppController& controller, const std::optional<QUuid>& id)
{
    if (!id)
        return nullptr;
    for (const DownloadRow& job : controller.jobs())
        if (job.id == *id)
            return &job;
    return nullptr;
}

} // namespace

// Owns no parent and deletes itself on close, so present must make a new window after one has been
// closed.
BrowserDownloadWindow::BrowserDownloadWindow(AppController& controller)
    : QWidget(nullptr, Qt::Window)
    , m_controller(controller)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("下载进度 · Morvane"));
    setAccessibleName(windowTitle());
    setMinimumSize(550, 500);
    resize(550, 660);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The stack holds the variant view, the refresh view, the job page and the blank page; refresh
    // switches between them with setCurrentWidget.
    m_stack = new QStackedWidget(this);
    outer->addWidget(m_stack, 1);

    m_variant = new MediaVariantView(controller, m_stack);
    m_refreshView = new MediaRefreshView(controller, m_stack);
    m_stack->addWidget(m_variant);
    m_stack->addWidget(m_refreshView);

    m_jobPage = new QWidget(m_stack);
    auto* page = new QVBoxLayout(m_jobPage);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    m_header = new QWidget(m_jobPage);
    auto* header = new QVBoxLayout(m_header);
    header->setSpacing(8);
    // At most two lines, the second ending in "…" when the title is longer; the whole title is
    // its accessible name and tooltip.
    m_title = new ElidedLabel(2, Qt::ElideRight, m_header);
    QFont headline = m_title->font();
    headline.setBold(true);
    m_title->setFont(headline);
    m_bar = new QProgressBar(m_header);
    // The bar's range matches ProgressInfo's scale, so scaledValue can be passed to setValue
    // without conversion.
    m_bar->setRange(0, ProgressInfo::kScale);
    m_bar->setTextVisible(false);
    m_bar->setAccessibleName(QStringLiteral("下载进度"));
    m_progressText = TextUtil::plainLabel(QString(), m_header);
    m_progressText->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(m_title);
    header->addWidget(m_bar);
    header->addWidget(m_progressText);
    page->addWidget(m_header);
    page->addWidget(divider(m_jobPage));

    m_inspector = new TaskInspector(controller, m_jobPage);
    page->addWidget(m_inspector, 1);

    m_actionBar = new QWidget(m_jobPage);
    auto* barColumn = new QVBoxLayout(m_actionBar);
    barColumn->setContentsMargins(0, 0, 0, 0);
    barColumn->addWidget(divider(m_actionBar));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(11, 8, 11, 8);
    m_state = TextUtil::plainLabel(QString(), m_actionBar);
    m_state->setForegroundRole(QPalette::PlaceholderText);
    m_stateButton = new QPushButton(m_actionBar);
    // No auto-default on the action buttons, so Return does not pause, resume or reveal a download
    // by accident.
    m_stateButton->setAutoDefault(false);
    m_reveal = new QPushButton(QStringLiteral("在访达中显示"), m_actionBar);
    m_reveal->setAccessibleName(QStringLiteral("在访达中显示"));
    m_reveal->setAutoDefault(false);
    row->addWidget(m_state);
    row->addStretch(1);
    row->addWidget(m_stateButton);
    row->addWidget(m_reveal);
    barColumn->addLayout(row);
    page->addWidget(m_actionBar);
    m_stack->addWidget(m_jobPage);

    m_blank = new QWidget(m_stack);
    m_stack->addWidget(m_blank);

    // Placed outside the stack, so an error shows under whichever page is current.
    m_error = new QWidget(this);
    auto* error = new QHBoxLayout(m_error);
    m_errorIcon = new QLabel(m_error);
    m_errorText = TextUtil::plainLabel(QString(), m_error);
    m_errorText->setWordWrap(true);
    const QColor orange = tintColor(StateTint::orange, palette());
    // The icon is rendered once at the window's pixel ratio and drawn in the same orange as the
    // error text.
    m_errorIcon->setPixmap(IconProvider::pixmap(Symbol::exclamationmarkTriangleFill, orange, 16, devicePixelRatioF()));
    QPalette p = m_errorText->palette();
    p.setColor(QPalette::WindowText, orange);
    m_errorText->setPalette(p);
    error->addWidget(m_errorIcon, 0, Qt::AlignTop);
    error->addWidget(m_errorText, 1);
    outer->addWidget(m_error);

    connect(m_stateButton, &QPushButton::clicked, this, &BrowserDownloadWindow::runStateButton);
    // Reveal looks the job up again at click time and only acts on a job that has a finished file.
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (!isCurrent())
            return;
        if (const DownloadRow* job = findJob(m_controller, m_controller.browserDownloadID()))
            if (hasFinishedFile(*job))
                m_controller.reveal(*job);
    });
    // Any of these changes can alter which page should show, so each one triggers a full refresh.
    for (auto signal : {&AppController::jobsChanged, &AppController::mediaSelectionChanged,
                        &AppController::browserDownloadIDChanged, &AppController::errorMessageChanged,
                        &AppController::refreshingSourcesChanged})
        connect(&m_controller, signal, this, &BrowserDownloadWindow::refresh);
    // Progress is reported for many jobs at once; the window redraws only when the followed job is
    // among them.
    connect(&m_controller, &AppController::jobsProgressed, this, [this](const QList<QUuid>& ids) {
        const std::optional<QUuid> shown = m_controller.browserDownloadID();
        if (shown && ids.contains(*shown))
            refresh();
    });
    refresh();
}

// Reuses the window the controller already holds and registers a new one only when there is none.
// Every call refreshes the window, restores it from minimised and brings it to the front.
BrowserDownloadWindow* BrowserDownloadWindow::present(AppController& controller)
{
    // Yields null when the controller has no window or holds a widget of another type; a new
    // window is made in both cases.
    auto* window = qobject_cast<BrowserDownloadWindow*>(controller.browserDownloadWindow());
    if (!window) {
        window = new BrowserDownloadWindow(controller);
        controller.setBrowserDownloadWindow(window);
        // The new window is centred on the primary screen only when the screen is known; otherwise
        // it keeps its default position.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    window->refresh();
    // Clears only the minimised flag, so a maximised or full-screen state is kept.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    // Focus stealing is often refused; at least ask for attention.
    QApplication::alert(window);
    return window;
}

// True only while the controller still names this object as its browser-download window.
bool BrowserDownloadWindow::isCurrent() const
{
    return m_controller.browserDownloadWindow() == this;
}

// Maps the current stack page to the enum; the blank page and any other widget count as empty.
BrowserDownloadWindow::Content BrowserDownloadWindow::content() const
{
    QWidget* page = m_stack->currentWidget();
    if (page == m_variant)
        return Content::variantChoice;
    if (page == m_refreshView)
        return Content::linkRefresh;
    if (page == m_jobPage)
        return Content::job;
    return Content::empty;
}

// The pages are checked in order: a media selection wins over a pending source refresh, which wins
// over the job page.
void BrowserDownloadWindow::refresh()
{
    if (!isCurrent()) {
        // Forgotten by the controller: nothing is followed any more.
        m_stack->setCurrentWidget(m_blank);
        m_inspector->setJobID(std::nullopt);
        m_error->hide();
        return;
    }
    // The error strip follows the controller's message, and an empty text is set when there is no
    // message.
    const std::optional<QString>& message = m_controller.errorMessage();
    m_error->setVisible(message.has_value());
    m_errorText->setText(message.value_or(QString()));

    if (m_controller.mediaSelection()) {
        m_stack->setCurrentWidget(m_variant);
        return;
    }
    if (m_controller.pendingSourceRefresh()) {
        m_stack->setCurrentWidget(m_refreshView);
        return;
    }
    m_stack->setCurrentWidget(m_jobPage);
    // When no job is found, the job page still shows, but without its header and action bar.
    const DownloadRow* job = findJob(m_controller, m_controller.browserDownloadID());
    m_inspector->setJobID(job ? std::optional(job->id) : std::nullopt);
    m_header->setVisible(job != nullptr);
    m_actionBar->setVisible(job != nullptr);
    if (!job)
        return;

    m_title->setText(job->title);
    ProgressInfo progress;
    bool bar = true;
    // Byte counts win when a total is known. Otherwise segments are used; for example, a job with
    // total 0, totalSegments 40 and completedSegments 10 gives 10 of 40. A missing
    // completedSegments counts as 0.
    if (job->total >= 1) {
        progress.value = double(job->received);
        progress.total = double(job->total);
    } else if (job->totalSegments && *job->totalSegments >= 1) {
        progress.value = job->completedSegments.value_or(0);
        progress.total = *job->totalSegments;
    } else {
        // Neither a byte total nor a segment total is known, so the bar is replaced by the state
        // text.
        bar = false;
    }
    m_bar->setVisible(bar);
    // The bar is reset to 0 when hidden, so a stale value does not show if it reappears.
    m_bar->setValue(bar ? progress.scaledValue() : 0);
    m_progressText->setVisible(!bar);
    m_progressText->setText(displayState(*job));

    m_state->setText(displayState(*job));
    const PauseResumeAction action = pauseResumeAction(*job);
    // The title is escaped for the button, where an ampersand would mark a shortcut; the
    // accessible name keeps it as written.
    m_stateButton->setText(TextUtil::escapeMnemonic(action.title));
    m_stateButton->setAccessibleName(action.title);
    m_stateButton->setEnabled(action.enabled);
    m_reveal->setEnabled(hasFinishedFile(*job));
}

// Looks the job up again and recomputes the action at click time, so a click on a stale button
// state does nothing.
void BrowserDownloadWindow::runStateButton()
{
    if (!isCurrent())
        return;
    const DownloadRow* job = findJob(m_controller, m_controller.browserDownloadID());
    if (!job)
        return;
    const PauseResumeAction action = pauseResumeAction(*job);
    if (!action.enabled)
        return;
    // The id is copied so that the pause or resume call does not depend on job, a pointer into the
    // controller's list.
    const QUuid id = job->id;
    if (action.resumes)
        m_controller.resume(id);
    else
        m_controller.pause(id);
}

// Only the window the controller still holds clears the controller's reference. The close is
// always accepted, and WA_DeleteOnClose then deletes the window.
void BrowserDownloadWindow::closeEvent(QCloseEvent* event)
{
    if (isCurrent())
        m_controller.closeBrowserDownloadWindow();
    event->accept();
}
