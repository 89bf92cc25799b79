#include "views/morvane_app.h"

#include "views/app_signals.h"
#include "views/logic/window_rules.h"
#include "views/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QTranslator>

namespace {

// Qt's own texts (the folder picker, the edit menu of text fields, the date picker) speak
// Simplified Chinese like the rest of the window, whatever the system's language. Once per process.
void installQtTexts()
{
    static bool installed = false;
    if (installed || !QCoreApplication::instance())
        return;
    installed = true;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace

MorvaneApp::MorvaneApp(AppController& controller, QSettings* settings, QObject* parent) : QObject(parent)
{
    installQtTexts();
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
