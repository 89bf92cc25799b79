#pragma once

#include <QWidget>

class AppController;
class ElidedLabel;
class MediaRefreshView;
class MediaVariantView;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TaskInspector;

// The small window that follows one download handed over by the browser: its title and
// progress, the task inspector, its state with pause/continue and reveal, and the controller's
// error message. A pending variant choice or link-refresh decision takes the window's place
// until it is answered. The controller knows one such window; closing it, or clearing all
// downloads, makes the controller forget it, and the window then stays empty until closed.
class BrowserDownloadWindow : public QWidget {
    Q_OBJECT
public:
    explicit BrowserDownloadWindow(AppController& controller);

    // The application's browser-download presenter: shows the controller's window, creating it
    // (centred, 550 by 660) when there is none, and brings it to the front.
    static BrowserDownloadWindow* present(AppController& controller);

    // What is showing, for tests.
    enum class Content { variantChoice, linkRefresh, job, empty };
    Content content() const;
    TaskInspector* inspector() const { return m_inspector; }
    ElidedLabel* titleLabel() const { return m_title; }
    QProgressBar* progressBar() const { return m_bar; }
    QLabel* progressText() const { return m_progressText; }
    QLabel* stateLabel() const { return m_state; }
    QPushButton* stateButton() const { return m_stateButton; }
    QPushButton* revealButton() const { return m_reveal; }
    QLabel* errorLabel() const { return m_errorText; }
    MediaVariantView* variantView() const { return m_variant; }
    MediaRefreshView* refreshView() const { return m_refreshView; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool isCurrent() const;
    void refresh();
    void runStateButton();

    AppController& m_controller;
    QStackedWidget* m_stack;
    MediaVariantView* m_variant;
    MediaRefreshView* m_refreshView;
    QWidget* m_jobPage;
    QWidget* m_header;
    ElidedLabel* m_title;
    QProgressBar* m_bar;
    QLabel* m_progressText;
    TaskInspector* m_inspector;
    QWidget* m_actionBar;
    QLabel* m_state;
    QPushButton* m_stateButton;
    QPushButton* m_reveal;
    QWidget* m_blank;
    QWidget* m_error;
    QLabel* m_errorIcon;
    QLabel* m_errorText;
};
