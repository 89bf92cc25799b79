#pragma once

#include <QObject>
#include <memory>

class AppController;
class MainWindow;
class QAction;
class QMenu;
class QSettings;
class WindowManagerClose;

// The application shell: the one main window over the controller, its "文件" menu with
// "新建下载…" (Ctrl+N), and the window's sizes. Closing the window ends the application,
// whatever sheet is open over it.
class MorvaneApp : public QObject {
    Q_OBJECT
public:
    explicit MorvaneApp(AppController& controller, QSettings* settings = nullptr, QObject* parent = nullptr);
    ~MorvaneApp() override;

    MainWindow* window() const { return m_window; }
    QMenu* fileMenu() const { return m_fileMenu; }
    QAction* newDownloadAction() const { return m_newDownload; }

    // Shows the window as it was left (its size and the inspector), or at its default size,
    // content 1120 × 700, when nothing was kept; either way shrunk to and moved into the
    // screen's free area, never below its minimum (content 760 × 520).
    void show();

private:
    MainWindow* m_window;
    std::unique_ptr<WindowManagerClose> m_windowManagerClose;
    QMenu* m_fileMenu;
    QAction* m_newDownload;
};
