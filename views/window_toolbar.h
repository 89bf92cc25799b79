#pragma once

#include <QObject>

class AppController;
class MainWindow;
class QAction;
class QMenu;
class QToolButton;
class SheetPresenter;

// The main window's toolbar items before the search field: new download, pause / continue /
// retry, delete, clear all, the inspector toggle and the "更多" menu. Their titles and enabled
// states follow the controller and the selection.
class WindowToolbar : public QObject {
    Q_OBJECT
public:
    WindowToolbar(MainWindow& window, AppController& controller, SheetPresenter& presenter);

    QAction* newDownload() const { return m_newDownload; }
    QAction* stateAction() const { return m_state; }
    QAction* deleteAction() const { return m_delete; }
    QAction* clearAll() const { return m_clearAll; }
    QAction* inspector() const { return m_inspector; }
    QToolButton* moreButton() const { return m_more; }
    QAction* queueToggle() const { return m_queueToggle; }
    QAction* settings() const { return m_settings; }

    void update();

private:
    void runState();
    void toggleQueue();

    MainWindow& m_window;
    AppController& m_controller;
    SheetPresenter& m_presenter;
    QAction* m_newDownload;
    QAction* m_state;
    QAction* m_delete;
    QAction* m_clearAll;
    QAction* m_inspector;
    QToolButton* m_more;
    QMenu* m_moreMenu;
    QAction* m_queueToggle;
    QAction* m_settings;
};
