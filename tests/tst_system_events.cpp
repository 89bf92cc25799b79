// The real sleep/wake layer against a private bus that plays logind.

#include "platform/linux_system_events.h"
#include "support/controller_fixture.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QtTest>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace tolvern;

// The part of logind's manager that the layer uses.
class FakeLogin1 : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    int readEnd = -1;
    int inhibits = 0;
    QStringList modes;

public Q_SLOTS:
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
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }

public:
    // True once every copy of the handed-out descriptor is closed.
    bool released() const
    {
        pollfd p{readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
    }
};

class TestSystemEvents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void sleepIsDelayedUntilThePauseIsSaved();
    void noLogindTakesNoDelay();

private:
    QTemporaryDir busDir_;
    QProcess bus_;
    QString address_;
};

void TestSystemEvents::initTestCase()
{
    address_ = QStringLiteral("unix:path=") + busDir_.filePath(QStringLiteral("system_bus"));
    bus_.setProgram(QStringLiteral("dbus-daemon"));
    bus_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--address=") + address_});
    bus_.start();
    QVERIFY2(bus_.waitForStarted(), "dbus-daemon is needed");
    QTRY_VERIFY(QFile::exists(busDir_.filePath(QStringLiteral("system_bus"))));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
}

void TestSystemEvents::cleanupTestCase()
{
    bus_.kill();
    bus_.waitForFinished();
}

void TestSystemEvents::sleepIsDelayedUntilThePauseIsSaved()
{
    FakeLogin1 login1;
    QDBusConnection service = QDBusConnection::connectToBus(address_, QStringLiteral("fake-login1"));
    QVERIFY(service.isConnected());
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), &login1, QDBusConnection::ExportAllSlots));

    ControllerFixture f(false);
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
    QTRY_COMPARE(login1.inhibits, 1);
    QCOMPARE(login1.modes, QStringList{QStringLiteral("sleep/delay")});
    QTRY_VERIFY(layer->holdsSleepDelay());
    QVERIFY(!login1.released());

    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);

    // Before sleep: the job is paused and saved, then the delay is released.
    QDBusMessage sleep = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                    QStringLiteral("org.freedesktop.login1.Manager"),
                                                    QStringLiteral("PrepareForSleep"));
    sleep << true;
    QVERIFY(service.send(sleep));
    QTRY_VERIFY(login1.released());
    QCOMPARE(JobArchive::decode(readFile(f->records())).jobs[0].state, JobState::paused);
    QVERIFY(f->sleeping());

    // After wake: a new delay is taken and the job runs again.
    QDBusMessage wake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
    wake << false;
    QVERIFY(service.send(wake));
    QTRY_VERIFY(!f->sleeping());
    QTRY_COMPARE(login1.inhibits, 2);
    QVERIFY(!login1.released());
    QTRY_COMPARE(f.engine->count(), 2);
    QCOMPARE(f.job(id).state, JobState::running);

    f.controller.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
}

void TestSystemEvents::noLogindTakesNoDelay()
{
    // A bus without logind: no delay is held and nothing is reported.
    LinuxSystemEvents events;
    QSignalSpy sleeps(&events, &SystemEvents::willSleep);
    events.start();
    events.start();
    QCOMPARE(sleeps.count(), 0);
    QTest::qWait(50);
    QVERIFY(!events.holdsSleepDelay());
}

QTEST_GUILESS_MAIN(TestSystemEvents)
#include "tst_system_events.moc"
