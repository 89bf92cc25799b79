/*
 * Runs a private dbus-daemon and gnome-keyring-daemon under a temporary folder so tests can use a
 * real Secret Service. start writes a bus config, launches the bus, reads its address, opens a
 * uniquely named Qt connection to it and prepares the keyring's folders, then calls startKeyring.
 * startKeyring launches the daemon with HOME and XDG folders inside that folder, feeds it the
 * password on stdin and waits, through nameOwned, until org.freedesktop.secrets is registered.
 * stopKeyring and startKeyring can then alternate on the same keyring files. Each failure stores
 * its reason through fail and answers false.
 */
#include "private_keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <sys/prctl.h>

namespace {

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
// The daemon only creates and unlocks the login keyring with a non-empty password.
const QByteArray kPassword = "private-keyring-pass";
// Wait limit in milliseconds for every start, stop and name check here.
constexpr int kStartMs = 20000;

// A child that outlives a test killed on the way would hold the keyring's files.
void endWithParent(QProcess& process)
{
    // PR_SET_PDEATHSIG is set in the child before exec, so the kernel sends SIGKILL to the child
    // when its parent dies.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

} // namespace

PrivateKeyring::PrivateKeyring() = default;

PrivateKeyring::~PrivateKeyring()
{
    if (m_keyring) {
        m_keyring->kill();
        m_keyring->waitForFinished(5000);
    }
    // Closes the named connection start opened; it is empty when start never got that far.
    if (!m_connection.isEmpty())
        QDBusConnection::disconnectFromBus(m_connection);
}

bool PrivateKeyring::fail(const QString& why)
{
    m_error = why;
    return false;
}

bool PrivateKeyring::start()
{
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    // Checked up front so a missing tool gives a plain reason instead of a process start failure.
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return fail(QStringLiteral("%1 is not installed").arg(QLatin1String(tool)));

    // A session bus without service directories: a call while the daemon is stopped fails
    // instead of starting a locked keyring that would then hold the name.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    // %1 is the temporary folder; the bus makes its socket there and prints a unix address for it.
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(m_dir.path())
                   .toUtf8());
    file.close();

    // A second start answers false here; m_bus is never reset, so the bus is started at most once.
    if (m_bus)
        return fail(QStringLiteral("already started"));
    m_bus = new QProcess;
    m_bus->setProgram(QStringLiteral("dbus-daemon"));
    // --print-address=1 writes the address as one line to stdout, which the loop below waits for.
    m_bus->setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                         QStringLiteral("--print-address=1")});
    m_bus->setStandardErrorFile(QProcess::nullDevice());
    endWithParent(*m_bus);
    m_bus->start();
    const QDeadlineTimer deadline(kStartMs);
    // Waits until a whole line is readable, failing early if the bus exits or the deadline passes.
    while (!m_bus->canReadLine()) {
        if (m_bus->state() == QProcess::NotRunning || deadline.hasExpired())
            return fail(QStringLiteral("dbus-daemon gave no address: ") + m_bus->errorString());
        m_bus->waitForReadyRead(int(deadline.remainingTime()));
    }
    m_address = m_bus->readLine().trimmed();

    // A unique name keeps this connection apart from the process's default session connection.
    m_connection = QStringLiteral("private-keyring-") + QUuid::createUuid().toString(QUuid::Id128);
    if (!QDBusConnection::connectToBus(QString::fromUtf8(m_address), m_connection).isConnected())
        return fail(QStringLiteral("cannot connect to the private bus"));

    for (const char* sub : {"run", "data", "config", "cache", "home"})
        if (!QDir().mkpath(m_dir.filePath(QString::fromLatin1(sub))))
            return fail(QStringLiteral("cannot make the keyring's folders"));
    // Owner-only access (0700), the mode expected of XDG_RUNTIME_DIR.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return startKeyring();
}

void PrivateKeyring::useBus() const
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
}

bool PrivateKeyring::startKeyring()
{
    // Refuses a second daemon while one runs; a stopped one is replaced below.
    if (m_keyring && m_keyring->state() != QProcess::NotRunning)
        return fail(QStringLiteral("the keyring daemon is already running"));
    // Its own runtime and data folders: it must neither meet another daemon's control socket
    // nor another run's keyring with a different password.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(m_address));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    // Removed so the daemon sees no display and no other keyring's control socket.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"})
        env.remove(QString::fromLatin1(name));

    m_keyring = std::make_unique<QProcess>();
    m_keyring->setProcessEnvironment(env);
    m_keyring->setProgram(QStringLiteral("gnome-keyring-daemon"));
    // --unlock reads the login keyring's password from stdin, which is written and closed just
    // after start.
    m_keyring->setArguments(
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    m_keyring->setStandardOutputFile(QProcess::nullDevice());
    m_keyring->setStandardErrorFile(m_dir.filePath(QStringLiteral("keyring.log")), QIODevice::Append);
    endWithParent(*m_keyring);
    m_keyring->start();
    if (!m_keyring->waitForStarted(kStartMs))
        return fail(QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring->errorString());
    m_keyring->write(kPassword);
    // Closing stdin marks the end of the password.
    m_keyring->closeWriteChannel();
    // On failure the daemon's own log is added to the reason.
    if (!nameOwned(true, kStartMs)) {
        QFile log(m_dir.filePath(QStringLiteral("keyring.log")));
        log.open(QIODevice::ReadOnly);
        return fail(QStringLiteral("gnome-keyring-daemon did not take org.freedesktop.secrets: ")
                    + QString::fromLocal8Bit(log.readAll()));
    }
    return true;
}

bool PrivateKeyring::stopKeyring()
{
    if (!m_keyring || m_keyring->state() == QProcess::NotRunning)
        return fail(QStringLiteral("the keyring daemon is not running"));
    // SIGTERM first, then SIGKILL if the daemon has not ended within kStartMs.
    m_keyring->terminate();
    if (!m_keyring->waitForFinished(kStartMs)) {
        m_keyring->kill();
        m_keyring->waitForFinished(kStartMs);
    }
    // Waits until the bus drops the name, so a following startKeyring does not meet the old owner.
    if (!nameOwned(false, kStartMs))
        return fail(QStringLiteral("org.freedesktop.secrets is still owned after the daemon ended"));
    return true;
}

bool PrivateKeyring::nameOwned(bool owned, int ms)
{
    const QDBusConnection bus(m_connection);
    return QTest::qWaitFor(
        [&] {
            // While waiting for ownership, a daemon that has exited ends the wait early.
            if (owned && m_keyring && m_keyring->state() == QProcess::NotRunning)
                return true; // the daemon ended: the check below reports it
            return bus.interface()->isServiceRegistered(kSecretsName).value() == owned;
        },
        ms)
        && bus.interface()->isServiceRegistered(kSecretsName).value() == owned;
}
