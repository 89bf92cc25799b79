#pragma once

#include "views/logic/sheet_order.h"

#include <QObject>
#include <QPointer>
#include <optional>

class AppController;
class ErrorAlert;
class MainWindow;
#include <QDialog>
#include <QMessageBox>

// Everything the main window lays over its content, from one place: the sheets (first run,
// media variant, link refresh, new download, settings, inspector), the clear-all confirmation
// and the error alert. One sheet is shown at a time; an open sheet is never replaced, and when
// it closes the most important waiting one opens. The two media sheets follow the controller
// (held back while a browser-download window shows them instead) and only it closes them.
class SheetPresenter : public QObject {
    Q_OBJECT
public:
    SheetPresenter(MainWindow& window, AppController& controller);
    ~SheetPresenter() override;

    // Window state the sheets follow.
    bool showingNewDownload() const { return m_showingNewDownload; }
    bool showingSettings() const { return m_showingSettings; }
    bool showingOnboarding() const { return m_showingOnboarding; }
    void setShowingNewDownload(bool showing);
    void setShowingSettings(bool showing);
    void setShowingOnboarding(bool showing);

    // The start-up check: one event-loop turn later, first run opens when no folder is set.
    void scheduleStartupCheck();

    // Asks before clearing every job; "取消" is the default, so Return never deletes.
    void confirmClearAll();

    // Re-reads every condition and opens or closes sheets accordingly.
    void update();

    std::optional<SheetKind> openKind() const { return m_openKind; }
    QDialog* openSheet() const { return m_open; }
    QMessageBox* clearAllConfirmation() const { return m_confirmation; }
    ErrorAlert* alert() const { return m_alert; }

Q_SIGNALS:
    void sheetChanged();

private:
    WantedSheets wanted() const;
    QDialog* makeSheet(SheetKind kind);
    // The inspector sheet follows the window's size.
    void sizeInspectorSheet(QDialog* sheet) const;
    void sheetFinished(SheetKind kind);

    MainWindow& m_window;
    AppController& m_controller;
    bool m_showingNewDownload = false;
    bool m_showingSettings = false;
    bool m_showingOnboarding = false;
    std::optional<SheetKind> m_openKind;
    QPointer<QDialog> m_open;
    // Set while the presenter itself closes a sheet, so that closing is not read as the
    // user's dismissal.
    bool m_closing = false;
    bool m_updating = false;
    QPointer<QMessageBox> m_confirmation;
    ErrorAlert* m_alert;
};
