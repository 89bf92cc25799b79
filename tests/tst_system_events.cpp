// The real sleep/wake layer against a private bus that plays logind.

#include "platform/desktop_shell.h"
#include "platform/linux_system_events.h"
#include "support/controller_fixture.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QtTest>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

using namespace tolvern;

// The part of logind's manager that the layer uses.
class FakeLogin1 : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Read end of the pipe made by the latest Inhibit call, or -1 before any call. Each new call
    // closes the previous read end, so released() only ever watches the newest inhibitor.
    int readEnd = -1;
    // Counts Inhibit calls; modes keeps one "what/mode" entry per call, such as "sleep/delay", in
    // call order.
    int inhibits = 0;
    QStringList modes;

public Q_SLOTS:
    // Plays logind's Inhibit. It makes a pipe, keeps the read end and returns the write end as the
    // inhibitor, so the caller holds the lock for as long as its copy stays open. If pipe2 fails,
    // an empty descriptor is returned and readEnd is left as it was.
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        Q_UNUSED(who);
        Q_UNUSED(why);
        ++inhibits;
        modes << what + QLatin1Char('/') + mode;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = fds[0];
        // QDBusUnixFileDescriptor keeps its own duplicate, so the local write end is closed next.
        // If it stayed open, the pipe could never hang up, and released() would stay false after
        // the layer lets go.
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

public:
    // True once every copy of the handed-out descriptor is closed.
    bool released() const
    {
        // Zero timeout, so the check never waits. The read end reports POLLHUP once no write end
        // is open anywhere. While readEnd is still -1, poll skips the entry, returns 0, and the
        // result is false.
        pollfd p{readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
    }
};

// A file manager that answers ShowItems only when the test says so.
class FakeFileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Replies go out through this connection. The test must set it to the connection the object is
    // registered on before answer() runs.
    QDBusConnection bus{QString()};
    QStringList shown;
    // Calls whose replies were held back by setDelayedReply, kept in arrival order until answer().
    QList<QDBusMessage> pending;

    // Replies to every held call in arrival order, either with success or with a Failed error,
    // then drops them. Calls that arrive later wait for the next answer().
    void answer(bool ok)
    {
        for (const QDBusMessage& call : std::as_const(pending))
            bus.send(ok ? call.createReply()
                        : call.createErrorReply(QDBusError::Failed, QStringLiteral("cannot show")));
        pending.clear();
    }

public Q_SLOTS:
    // Records the URIs and marks the reply as delayed, so the caller gets no answer until the test
    // calls answer(). message() is the incoming call, which is kept to build that reply.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId);
        shown << uris;
        setDelayedReply(true);
        pending << message();
    }
};

// Runs LinuxSystemEvents and the desktop shell against one private dbus-daemon, which is started
// once for the whole run.
class TestSystemEvents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void sleepIsDelayedUntilThePauseIsSaved();
    void noLogindTakesNoDelay();
    void revealDoesNotWaitForTheFileManager();
    void everyNetworkLossAndReturnIsReported();

private:
    // The temporary dir holds the daemon's socket. address_ is its unix-path address, and every
    // test connects with it.
    QTemporaryDir busDir_;
    QProcess bus_;
    QString address_;
};

// Starts the daemon on a socket in the temporary dir and points DBUS_SYSTEM_BUS_ADDRESS at it, so
// code that opens the system bus reaches this daemon.
void TestSystemEvents::initTestCase()
{
    address_ = QStringLiteral("unix:path=") + busDir_.filePath(QStringLiteral("system_bus"));
    bus_.setProgram(QStringLiteral("dbus-daemon"));
    bus_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--address=") + address_});
    bus_.start();
    QVERIFY2(bus_.waitForStarted(), "dbus-daemon is needed");
    // waitForStarted only means the process exists. Once the socket file appears the daemon is
    // listening, so later connects can succeed.
    QTRY_VERIFY(QFile::exists(busDir_.filePath(QStringLiteral("system_bus"))));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
}

// kill() then waiting reaps the daemon, so no child process outlives the run.
void TestSystemEvents::cleanupTestCase()
{
    bus_.kill();
    bus_.waitForFinished();
}

void TestSystemEvents::sleepIsDelayedUntilThePauseIsSaved()
{
    FakeLogin1 login1;
    // A named private connection plays logind. It owns org.freedesktop.login1 and exports login1's
    // slots at the manager path, so the layer's Inhibit calls land in FakeLogin1.
    QDBusConnection service = QDBusConnection::connectToBus(address_, QStringLiteral("fake-login1"));
    QVERIFY(service.isConnected());
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), &login1, QDBusConnection::ExportAllSlots));

    ControllerFixture f(false);
    // The fixture's controller is dropped and rebuilt with a factory that also stores a raw
    // pointer to the LinuxSystemEvents it makes. The controller owns that object; layer only
    // observes it while the controller lives.
    f.controller.reset();
    ControllerServices services = f.services();
    LinuxSystemEvents* layer = nullptr;
    services.makeSystemEvents = [&layer] {
        auto events = std::make_unique<LinuxSystemEvents>();
        layer = events.get();
        return std::unique_ptr<SystemEvents>(std::move(events));
    };
    f.controller = std::make_unique<AppController>(f.support, false, AppController::defaultPairingKeyProvider(),
                                                   AppController::defaultBrowserDownloadPresenter(),
                                                   AppController::defaultMediaRefresher(), services);
    authorizeFolder(*f.controller, f.downloads);
    f->launch();
    QVERIFY(layer);
    // After launch the layer takes one inhibitor, in delay mode, for sleep only.
    QTRY_COMPARE(login1.inhibits, 1);
    QCOMPARE(login1.modes, QStringList{QStringLiteral("sleep/delay")});
    QTRY_VERIFY(layer->holdsSleepDelay());
    // The write end is still open on the layer's side, so the delay is held.
    QVERIFY(!login1.released());

    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);

    // Before sleep: the job is paused and saved, then the delay is released.
    // Watch the inhibitor: when it is let go, the paused job must already be on disk.
    int releases = 0;
    bool releasedAtSignal = false;
    JobState storedAtRelease = JobState::running;
    // DirectConnection runs the lambda inside the emission. The inhibitor state and the stored job
    // state are therefore read at the moment of release, not after the event loop moves on.
    connect(layer, &LinuxSystemEvents::sleepDelayReleased, this, [&] {
        ++releases;
        releasedAtSignal = login1.released();
        storedAtRelease = JobArchive::decode(readFile(f->records())).jobs.value(0).state;
    }, Qt::DirectConnection);

    // PrepareForSleep(true) is logind's notice that sleep is coming. It is sent from the
    // connection that owns the login1 name.
    QDBusMessage sleep = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                    QStringLiteral("org.freedesktop.login1.Manager"),
                                                    QStringLiteral("PrepareForSleep"));
    sleep << true;
    QVERIFY(service.send(sleep));
    QTRY_VERIFY(login1.released());
    QCOMPARE(releases, 1);
    QVERIFY(releasedAtSignal);
    QCOMPARE(storedAtRelease, JobState::paused);
    QCOMPARE(JobArchive::decode(readFile(f->records())).jobs[0].state, JobState::paused);
    QVERIFY(f->sleeping());

    // After wake: a new delay is taken and the job runs again.
    QDBusMessage wake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
    // PrepareForSleep(false) means the system woke up.
    wake << false;
    QVERIFY(service.send(wake));
    QTRY_VERIFY(!f->sleeping());
    // The second Inhibit call makes a new pipe, so released() now watches the new inhibitor. That
    // inhibitor must still be open.
    QTRY_COMPARE(login1.inhibits, 2);
    QVERIFY(!login1.released());
    // The engine's second start is the paused job running again.
    QTRY_COMPARE(f.engine->count(), 2);
    QCOMPARE(f.job(id).state, JobState::running);

    // The controller, and with it the layer it owns, is destroyed before the fake logind's
    // connection goes away.
    f.controller.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
}

void TestSystemEvents::noLogindTakesNoDelay()
{
    // A bus without logind: no delay is held and nothing is reported.
    LinuxSystemEvents events;
    // No object owns org.freedesktop.login1 on this bus.
    QSignalSpy sleeps(&events, &SystemEvents::willSleep);
    events.start();
    // A second start() must also report nothing and take nothing.
    events.start();
    QCOMPARE(sleeps.count(), 0);
    // Gives any asynchronous answer 50 ms to arrive before the delay is checked.
    QTest::qWait(50);
    QVERIFY(!events.holdsSleepDelay());
}

void TestSystemEvents::revealDoesNotWaitForTheFileManager()
{
    FakeFileManager manager;
    // The file manager gets its own connection and the shell gets another. Its ShowItems call
    // therefore crosses the daemon, and it can stay unanswered while reveal returns.
    QDBusConnection service = QDBusConnection::connectToBus(address_, QStringLiteral("fake-file-manager"));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
    QDBusConnection session = QDBusConnection::connectToBus(address_, QStringLiteral("shell-session"));
    QVERIFY(session.isConnected());
    manager.bus = service;

    QList<QUrl> opened;
    // Stands in for opening a URL, recording each one so the test can tell whether the fallback
    // ran. It reports success.
    const auto shell = makeDesktopShell(session, [&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/downloads/a b.bin"));

    // The file manager has not answered when reveal returns, and no fallback was taken.
    shell->reveal(file);
    QVERIFY(opened.isEmpty());
    // FullyEncoded turns the space in "a b.bin" into %20.
    QTRY_COMPARE(manager.shown, QStringList{file.toString(QUrl::FullyEncoded)});
    manager.answer(true);

    // A file manager that refuses: the folder that holds the file is opened instead. Answers
    // come in order, so the first (accepted) one has been handled by then and opened nothing.
    shell->reveal(file);
    // Only the second call is pending, because answer() cleared the first.
    QTRY_COMPARE(manager.pending.size(), 1);
    QVERIFY(opened.isEmpty());
    manager.answer(false);
    QTRY_COMPARE(opened.size(), 1);
    // The fallback opens the parent directory, not the file.
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/downloads"))});

    QDBusConnection::disconnectFromBus(QStringLiteral("shell-session"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-file-manager"));
}

namespace {

// Runs the ip tool and waits for it with Qt's default timeout. The result is true only on a normal
// exit with status 0, so a missing tool or a failed command gives false.
bool ip(const QStringList& arguments)
{
    QProcess p;
    p.start(QStringLiteral("ip"), arguments);
    return p.waitForFinished() && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

void TestSystemEvents::everyNetworkLossAndReturnIsReported()
{
    // A network namespace of this test's own, with loopback only: the default route through
    // it is added and removed, as a connection that comes and goes.
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    QVERIFY(home >= 0);
    // Moves this thread into a fresh namespace that holds only loopback. This fails without the
    // needed privilege, and then the test is skipped.
    if (::unshare(CLONE_NEWNET) != 0) {
        ::close(home);
        QSKIP("no network namespace can be made here");
    }
    // Restores the namespace and closes the handle on every exit, including a return from a failed
    // QVERIFY.
    auto back = qScopeGuard([home] {
        ::setns(home, CLONE_NEWNET);
        ::close(home);
    });
    // Loopback must be up before a default route through it can be added.
    QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}));

    // Started offline: the first report says so.
    LinuxSystemEvents events;
    QSignalSpy reports(&events, &SystemEvents::pathUpdated);
    events.start();
    // The first report comes without any change, and it says offline.
    QTRY_COMPARE(reports.count(), 1);
    QCOMPARE(reports.at(0).at(0).toBool(), false);

    // mid(1) drops the leading "route", so each command reads "route add default dev lo" or "route
    // del default dev lo".
    const QStringList route{QStringLiteral("route"), QStringLiteral("default"), QStringLiteral("dev"), QStringLiteral("lo")};
    QList<bool> expected{false};
    // Three rounds grow expected to false, true, false, true, false, true, false: seven reports,
    // one for each route change.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(ip(QStringList{QStringLiteral("route"), QStringLiteral("add")} + route.mid(1)));
        expected << true;
        QTRY_COMPARE(reports.count(), expected.size());
        QVERIFY(ip(QStringList{QStringLiteral("route"), QStringLiteral("del")} + route.mid(1)));
        expected << false;
        QTRY_COMPARE(reports.count(), expected.size());
    }
    QList<bool> seen;
    for (const QList<QVariant>& r : std::as_const(reports))
        seen << r.at(0).toBool();
    QCOMPARE(seen, expected);

    // An address change without a route change says nothing new: the next report is the
    // route's return.
    QVERIFY(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("127.0.0.9/8"), QStringLiteral("dev"),
                QStringLiteral("lo")}));
    QVERIFY(ip(QStringList{QStringLiteral("route"), QStringLiteral("add")} + route.mid(1)));
    QTRY_COMPARE(reports.count(), expected.size() + 1);
    QCOMPARE(reports.last().at(0).toBool(), true);
    events.stopPathMonitor();
}

// A GUI-less application, because these tests use no widgets.
QTEST_GUILESS_MAIN(TestSystemEvents)
#include "tst_system_events.moc"
