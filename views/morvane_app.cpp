#include "views/morvane_app.h"

#include "views/app_signals.h"
#include "views/logic/window_rules.h"
#include "views/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

MorvaneApp::MorvaneApp(AppController& controller, QSettings* settings, QObject* parent) : QObject(parent)
{
    m_window = new MainWindow(controller, settings);
    m_fileMenu = m_window->menuBar()->addMenu(QStringLiteral("文件"));
    m_fileMenu->setObjectName(QStringLiteral("fileMenu"));
    m_fileMenu->menuAction()->setObjectName(QStringLiteral("fileMenuAction"));
    m_newDownload = m_fileMenu->addAction(QStringLiteral("新建下载…"));
    m_newDownload->setObjectName(QStringLiteral("newDownloadAction"));
    m_newDownload->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    m_newDownload->setShortcutContext(Qt::WindowShortcut);
    connect(m_newDownload, &QAction::triggered, &AppSignals::instance(), &AppSignals::addDownloadRequested);
    // Nothing could bring a hidden window back on this desktop: closing it quits.
    connect(m_window, &MainWindow::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

MorvaneApp::~MorvaneApp() { delete m_window; }

void MorvaneApp::show()
{
    m_window->ensurePolished();
    const int chrome = m_window->menuBar()->sizeHint().height() + m_window->toolBar()->sizeHint().height();
    m_window->resize(WindowMetrics::kDefaultWidth, WindowMetrics::kDefaultHeight + chrome);
    m_window->show();
}
