#pragma once

#include <QObject>

class AppController;
class MainWindow;
class QAction;
class QMenu;
class QSettings;

// The application shell: the one main window over the controller, its "文件" menu with
// "新建下载…" (Ctrl+N), and the window's sizes. Closing the window ends the application.
class MorvaneApp : public QObject {
    Q_OBJECT
public:
    explicit MorvaneApp(AppController& controller, QSettings* settings = nullptr, QObject* parent = nullptr);
    ~MorvaneApp() override;

    MainWindow* window() const { return m_window; }
    QMenu* fileMenu() const { return m_fileMenu; }
    QAction* newDownloadAction() const { return m_newDownload; }

    // Shows the window at its default size: content 1120 × 700.
    void show();

private:
    MainWindow* m_window;
    QMenu* m_fileMenu;
    QAction* m_newDownload;
};
