/*
 * Decides which single sheet lies over the main window, and opens or closes it. Controller and
 * window signals, and each setter, funnel into update: it asks nextSheet for the kind to show,
 * given the open kind and the flags from wanted(), closes the open sheet if that is no longer the
 * one, and builds the next through makeSheet. A sheet's finished signal is the user's dismissal:
 * it clears that sheet's flag in sheetFinished and queues another update. m_closing marks closes
 * made by the presenter itself and m_updating blocks re-entry. It also shows the clear-all
 * confirmation and creates the error alert.
 */
#include "views/sheet_presenter.h"

#include "controller/app_controller.h"
#include "views/error_alert.h"
#include "views/first_run_sheet.h"
#include "views/logic/startup_check.h"
#include "views/logic/toolbar_rules.h"
#include "views/main_window.h"
#include "views/media_refresh_sheet.h"
#include "views/media_variant_sheet.h"
#include "views/new_download_sheet.h"
#include "views/settings_sheet.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

SheetPresenter::SheetPresenter(MainWindow& window, AppController& controller)
    : QObject(&window)
    , m_window(window)
    , m_controller(controller)
{
    // The alert is parented to the window, not to the presenter.
    m_alert = new ErrorAlert(controller, &window);
    // Each of these four controller changes can change which sheet is wanted, so each re-runs
    // update.
    for (auto signal : {&AppController::mediaSelectionChanged, &AppController::browserDownloadIDChanged,
                        &AppController::jobsChanged, &AppController::refreshingSourcesChanged})
        connect(&m_controller, signal, this, &SheetPresenter::update);
    connect(&m_window, &MainWindow::showingInspectorChanged, this, &SheetPresenter::update);
    connect(&m_window, &MainWindow::newDownloadRequested, this, [this] { setShowingNewDownload(true); });
}

SheetPresenter::~SheetPresenter()
{
    // Set first, so the sheet's finished handler ignores anything the deletion triggers; deleting
    // does nothing when no sheet is open.
    m_closing = true;
    delete m_open.data();
}

void SheetPresenter::setShowingNewDownload(bool showing)
{
    // Each setter re-runs update at once, so the sheet opens or closes within the call.
    m_showingNewDownload = showing;
    update();
}

void SheetPresenter::setShowingSettings(bool showing)
{
    m_showingSettings = showing;
    update();
}

void SheetPresenter::setShowingOnboarding(bool showing)
{
    m_showingOnboarding = showing;
    update();
}

// The leading :: calls the free function of that name, not this member; its callback sets the
// onboarding flag.
void SheetPresenter::scheduleStartupCheck()
{
    ::scheduleStartupCheck(this, m_controller, [this](bool showing) { setShowingOnboarding(showing); });
}

WantedSheets SheetPresenter::wanted() const
{
    WantedSheets w;
    // While a browser-download window is shown, the two media sheets are not wanted here.
    const bool browserWindow = m_controller.browserDownloadID().has_value();
    w[SheetKind::firstRun] = m_showingOnboarding;
    w[SheetKind::mediaVariant] = !browserWindow && m_controller.mediaSelection().has_value();
    w[SheetKind::linkRefresh] = !browserWindow && m_controller.pendingSourceRefresh().has_value();
    w[SheetKind::newDownload] = m_showingNewDownload;
    w[SheetKind::settings] = m_showingSettings;
    // The inspector is wanted as a sheet only when the window places it that way.
    w[SheetKind::inspector] = m_window.inspectorPlacement() == InspectorPlacement::sheet;
    return w;
}

void SheetPresenter::update()
{
    // Closing a sheet re-enters through its finished signal; one pass at a time.
    if (m_updating || !m_window.isVisible())
        return;
    // Set before any close, so an update re-entered through a sheet's signals returns at once.
    m_updating = true;
    // The open kind counts only while the QPointer still holds a live sheet.
    const std::optional<SheetKind> next = nextSheet(m_open ? m_openKind : std::nullopt, wanted());
    if (m_open && next != m_openKind) {
        m_closing = true;
        QDialog* closing = m_open;
        // Cleared before done(), so the finished handler sees m_closing and a different m_open and
        // does not treat this as the user's dismissal.
        m_open = nullptr;
        m_openKind.reset();
        // Gone at once, also a sheet that refuses the user's close.
        closing->done(QDialog::Rejected);
        // Deletion waits for the event loop, so the sheet is not destroyed while a call into it
        // may still be running.
        closing->deleteLater();
        m_closing = false;
    }
    // Resized on every pass, so the inspector follows the window's size while it is open.
    if (m_open && m_openKind == SheetKind::inspector)
        sizeInspectorSheet(m_open);
    if (next && !m_open) {
        m_openKind = next;
        m_open = makeSheet(*next);
        // open() shows it window-modal without blocking this call.
        m_open->open();
    }
    m_updating = false;
    // Emitted on every pass that runs, whether or not the sheet changed.
    Q_EMIT sheetChanged();
}

QDialog* SheetPresenter::makeSheet(SheetKind kind)
{
    QDialog* sheet = nullptr;
    switch (kind) {
    case SheetKind::firstRun:
        sheet = new FirstRunSheet(m_controller, m_controller.hasExistingDirectorySetup(), &m_window);
        break;
    case SheetKind::mediaVariant:
        sheet = new MediaVariantSheet(m_controller, &m_window);
        break;
    case SheetKind::linkRefresh:
        sheet = new MediaRefreshSheet(m_controller, &m_window);
        break;
    case SheetKind::newDownload:
        sheet = new NewDownloadSheet(m_controller, &m_window);
        break;
    case SheetKind::settings:
        sheet = new SettingsSheet(m_controller, &m_window);
        break;
    case SheetKind::inspector:
        sheet = m_window.makeInspectorSheet();
        break;
    }
    // Every kind is window-modal, including the inspector the window builds.
    sheet->setWindowModality(Qt::WindowModal);
    // Sized before it opens, which centres it over the window: inside it, as it is never larger.
    // A sheet taller than a low screen's window (the settings) is as tall as the window, its
    // content scrolling.
    if (kind == SheetKind::inspector)
        sizeInspectorSheet(sheet);
    sheet->setMaximumSize(sheet->maximumSize().boundedTo(m_window.size()));
    connect(sheet, &QDialog::finished, this, [this, kind, sheet] {
        if (m_closing || m_open != sheet)
            return;
        m_open = nullptr;
        m_openKind.reset();
        sheet->deleteLater();
        // m_open is already cleared, so the queued update finds no open sheet and can open the
        // next one.
        sheetFinished(kind);
    });
    return sheet;
}

void SheetPresenter::sizeInspectorSheet(QDialog* sheet) const
{
    // The size comes from the window's size, rounded to whole pixels.
    const QSizeF size = inspectorSheetSize(m_window.windowSize());
    sheet->resize(qRound(size.width()), qRound(size.height()));
}

void SheetPresenter::sheetFinished(SheetKind kind)
{
    // A sheet the user closed clears its own flag; the media sheets follow the controller only.
    switch (kind) {
    case SheetKind::firstRun:
        m_showingOnboarding = false;
        break;
    case SheetKind::newDownload:
        m_showingNewDownload = false;
        break;
    case SheetKind::settings:
        m_showingSettings = false;
        break;
    case SheetKind::inspector:
        // The inspector's flag lives in the window, not here.
        m_window.setShowingInspector(false);
        break;
    case SheetKind::mediaVariant:
    case SheetKind::linkRefresh:
        break;
    }
    // The next waiting sheet opens after this one has gone.
    QPointer<SheetPresenter> self(this);
    // Queued for one event-loop turn and guarded by the QPointer, so update runs only while the
    // presenter still exists.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->update();
    });
}

void SheetPresenter::confirmClearAll()
{
    // One confirmation at a time; the QPointer empties when the box deletes itself on close.
    if (m_confirmation)
        return;
    // Parented to the open sheet, if there is one, so the box is modal over that sheet rather than
    // hidden behind it.
    QWidget* parent = m_open ? static_cast<QWidget*>(m_open.data()) : &m_window;
    const QString title = ToolbarRules::clearAllConfirmationTitle();
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    // No window manager draws titles everywhere: the title is part of the text as well.
    box->setText(title);
    box->setInformativeText(ToolbarRules::clearAllConfirmationMessage(int(m_controller.jobs().size())));
    QPushButton* destroy = box->addButton(QStringLiteral("永久删除全部任务及文件"), QMessageBox::DestructiveRole);
    destroy->setAccessibleName(destroy->text());
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setAccessibleName(cancel->text());
    // Cancel is both the default and the escape button, so Return and Escape both cancel.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAccessibleName(title);
    connect(destroy, &QPushButton::clicked, this, [this] {
        // The selection is cleared before the jobs go, so no removed job stays selected.
        m_window.setSelectedID(std::nullopt);
        m_controller.clearAllDownloads();
    });
    m_confirmation = box;
    box->open();
}
