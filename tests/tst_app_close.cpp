// Closing the application's main window ends the program whatever sheet is open over it: the
// real program, started on a fresh home under its own X server, gets the window manager's
// close as a user's click on the title bar's close button sends it.

#include "support/program_home.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <xcb/xcb.h>

namespace {

// A private X server and a connection to it.
struct XServer {
    QProcess process;
    QString display;
    xcb_connection_t* connection = nullptr;

    bool start()
    {
        // With -displayfd 1 and no display argument, Xvfb chooses the display number itself and
        // reports it on standard output. -nolisten tcp keeps it off the network.
        process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                QStringLiteral("0"), QStringLiteral("1280x800x24"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!process.waitForStarted(10000))
            return false;
        // The server writes its display number once it accepts clients.
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000))
                return false;
        // The reported number gets a colon prefix, so a line "99" gives the display ":99".
        display = QLatin1Char(':') + QString::fromLatin1(process.readLine().trimmed());
        connection = xcb_connect(display.toLatin1().constData(), nullptr);
        // xcb_connect returns a connection object even when it fails, so the error flag must be
        // checked as well.
        return connection && !xcb_connection_has_error(connection);
    }
    ~XServer()
    {
        if (connection)
            xcb_disconnect(connection);
        // The connection is closed before the server is killed. Waiting afterwards reaps the
        // process so no Xvfb outlives the test.
        process.kill();
        process.waitForFinished(10000);
    }

    xcb_atom_t atom(const char* name)
    {
        // With only_if_exists false the atom is created if absent. A failed reply yields
        // XCB_ATOM_NONE, and replies are released with free.
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, false, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // A 32-bit property's first value, or -1.
    qint64 property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        // Asks for one 32-bit unit at offset 0. A wrong type or a missing property gives a value
        // length other than 4 bytes, so the result stays -1, which never equals a pid and fails
        // the "> 0" test in windowsOf.
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(connection, xcb_get_property(connection, false, window, name, type, 0, 1), nullptr);
        qint64 value = -1;
        if (reply && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<const quint32*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }

    struct Window {
        xcb_window_t id;
        bool transient; // a dialog over another window
    };

    // The shown top-level windows of process `pid`.
    QList<Window> windowsOf(qint64 pid)
    {
        const xcb_atom_t wmPid = atom("_NET_WM_PID");
        const xcb_atom_t transientFor = atom("WM_TRANSIENT_FOR");
        // Only the first screen's root is searched; this Xvfb is started with a single screen.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
        QList<Window> found;
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        // Only direct children of the root are examined. No window manager is started here, so the
        // program's top-level windows are not reparented into frames.
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, children[i]), nullptr);
            const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            // A window counts when it is viewable and its _NET_WM_PID equals the pid. A
            // WM_TRANSIENT_FOR holding any window id marks it as a sheet.
            if (shown && property(children[i], wmPid, XCB_ATOM_CARDINAL) == pid)
                found << Window{children[i], property(children[i], transientFor, XCB_ATOM_WINDOW) > 0};
        }
        std::free(tree);
        return found;
    }

    // What a window manager sends when the user clicks a window's close button.
    void sendClose(xcb_window_t window)
    {
        // Value-initialized so that unused fields such as the sequence number are zero;
        // xcb_send_event sends a fixed 32-byte event.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // An empty event mask with propagate false delivers the message to the client that created
        // the window, which is how a window manager's close request arrives.
        xcb_send_event(connection, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
    }
};

} // namespace

class TestAppClose : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void closingTheWindowQuitsOverTheFirstRunSheet_data();
    void closingTheWindowQuitsOverTheFirstRunSheet();
};

void TestAppClose::closingTheWindowQuitsOverTheFirstRunSheet_data()
{
    // false closes only the non-transient windows; true closes every sheet and then the main
    // window.
    QTest::addColumn<bool>("everyWindow");
    QTest::newRow("the main window") << false;
    QTest::newRow("every window, sheets first") << true;
}

void TestAppClose::closingTheWindowQuitsOverTheFirstRunSheet()
{
    QFETCH(bool, everyWindow);
    XServer x;
    QVERIFY2(x.start(), "Xvfb could not be started");

    QTemporaryDir home;
    QProcessEnvironment env = programEnvironment(home.path());
    env.insert(QStringLiteral("DISPLAY"), x.display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess program;
    program.setProcessEnvironment(env);
    // Forwarded channels put the program's own output into the test log.
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(MORVANE_BINARY), {});
    QVERIFY(program.waitForStarted(10000));
    // Kills the program if a check below returns early, so no child process survives a failed run.
    auto cleanup = qScopeGuard([&] {
        program.kill();
        program.waitForFinished(10000);
    });

    // A fresh home: the main window with the first-run sheet over it.
    QList<XServer::Window> windows;
    // Polls for up to 30 seconds until at least one sheet and at least one other window are shown.
    // The windows list keeps the last result.
    QVERIFY(QTest::qWaitFor(
        [&] {
            windows = x.windowsOf(program.processId());
            const auto sheets = std::count_if(windows.cbegin(), windows.cend(), [](const auto& w) { return w.transient; });
            return sheets >= 1 && sheets < windows.size();
        },
        30000));
    // Moves the sheets ahead of the other windows while keeping their order, so with everyWindow
    // the sheets get their close before the main window.
    std::stable_partition(windows.begin(), windows.end(), [](const auto& w) { return w.transient; });
    for (const XServer::Window& window : std::as_const(windows))
        if (everyWindow || !window.transient)
            x.sendClose(window.id);

    // Waits up to 20 seconds for the program to end, then requires a normal exit with code 0
    // rather than a crash or a kill.
    QVERIFY2(program.waitForFinished(20000), "the program kept running");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

// The test process itself needs no display; only the launched program talks to Xvfb.
QTEST_GUILESS_MAIN(TestAppClose)
#include "tst_app_close.moc"
