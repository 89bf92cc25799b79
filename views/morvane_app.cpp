#include "views/morvane_app.h"

#include "views/app_signals.h"
#include "views/logic/window_rules.h"
#include "views/main_window.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QToolBar>
#include <QTranslator>
#include <QWindow>
#include <cstdlib>
#include <xcb/xcb.h>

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

// The window manager's close of the main window while a sheet is open over it. Qt drops a
// close sent to a window that a modal dialog blocks, so the user could not quit (a first run
// cannot even close its sheet without a folder); it is passed on as the window's own close.
// On X11 only: other platforms give no hook.
class WindowManagerClose : public QAbstractNativeEventFilter {
public:
    explicit WindowManagerClose(QWidget* window) : m_window(window)
    {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11 || !x11->connection())
            return;
        m_connection = x11->connection();
        m_protocols = atom("WM_PROTOCOLS");
        m_deleteWindow = atom("WM_DELETE_WINDOW");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || !m_window || !m_window->windowHandle())
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->format != 32 || client->type != m_protocols || client->data.data32[0] != m_deleteWindow
            || client->window != m_window->windowHandle()->winId() || !QApplication::activeModalWidget())
            return false;
        QMetaObject::invokeMethod(
            m_window, [window = m_window] { if (window) window->close(); }, Qt::QueuedConnection);
        return true;
    }

private:
    xcb_atom_t atom(const char* name) const
    {
        const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(m_connection, false, uint16_t(qstrlen(name)), name);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_connection, cookie, nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    QPointer<QWidget> m_window;
    xcb_connection_t* m_connection = nullptr;
    xcb_atom_t m_protocols = XCB_ATOM_NONE;
    xcb_atom_t m_deleteWindow = XCB_ATOM_NONE;
};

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
    m_windowManagerClose = std::make_unique<WindowManagerClose>(m_window);
}

MorvaneApp::~MorvaneApp()
{
    m_windowManagerClose.reset();
    delete m_window;
}

namespace {

// The frame around `window`: as the platform knows it, or, before a window manager has framed
// the window, the title bar Qt itself assumes above it.
QMargins frameAround(const QWidget& window)
{
    if (const QWindow* handle = window.windowHandle(); handle && !handle->frameMargins().isNull())
        return handle->frameMargins();
    return QMargins(0, window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window), 0, 0);
}

} // namespace

void MorvaneApp::show()
{
    m_window->ensurePolished();
    // Made before it is placed: where the platform knows the frame around it, it knows it now.
    m_window->winId();
    const bool restored = m_window->restoreKeptGeometry();
    const int chrome = m_window->menuBar()->sizeHint().height() + m_window->toolBar()->sizeHint().height();
    const QSize first(WindowMetrics::kDefaultWidth, WindowMetrics::kDefaultHeight + chrome);
    if (!restored)
        m_window->resize(first);
    // The window manager sizes a maximised or full-screen window to the screen itself. Any other
    // window, kept or new, is made to lie in the screen's free area: a geometry kept on a larger
    // screen (or dropped by Qt because the screen changed) would reach past it.
    if (!(m_window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
        const QMargins frame = frameAround(*m_window);
        const QRect client = m_window->geometry();
        QScreen* screen = restored ? QGuiApplication::screenAt(client.center()) : nullptr;
        if (!screen)
            screen = m_window->screen();
        if (screen) {
            const QSize minimum = m_window->minimumSizeHint().expandedTo(m_window->minimumSize());
            const QRect fitted = fitWindowToScreen(screen->availableGeometry(),
                                                   restored ? std::optional(client.marginsAdded(frame)) : std::nullopt,
                                                   first.grownBy(frame), minimum.grownBy(frame));
            // Placed by its content's rectangle, as it was kept: a window that already lay in the
            // area stays exactly where it was, whatever frame the window manager really adds.
            m_window->setGeometry(fitted.marginsRemoved(frame));
        }
    }
    m_window->show();
}
