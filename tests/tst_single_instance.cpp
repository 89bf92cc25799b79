// The application started twice on one support folder: the real program, as two child
// processes with their own home, data and runtime folders.

#include "controller/support_lock.h"
#include "support/program_home.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

namespace {

// Whether process `pid` holds an flock on `file` (as /proc/locks says).
bool holdsLock(qint64 pid, const QString& file)
{
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 6 && f[1] == "FLOCK" && f[4].toLongLong() == pid
            && f[5].split(':').value(2).toULongLong() == quint64(st.st_ino))
            return true;
    }
    return false;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondStartRefused_data();
    void secondStartRefused();
};

void TestSingleInstance::secondStartRefused_data()
{
    QTest::addColumn<QString>("platform");
    QTest::newRow("offscreen") << "offscreen";
    QTest::newRow("minimal") << "minimal";
}

// Where nobody sees a window, the refused second start says why on standard error and ends
// at once with status 1; the first one keeps running.
void TestSingleInstance::secondStartRefused()
{
    QFETCH(QString, platform);
    QTemporaryDir home;
    QProcessEnvironment env = programEnvironment(home.path());
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false"));
    const QString lockFile = home.filePath(QStringLiteral("data/Morvane/")) + SupportFolderLock::kFileName;

    QProcess first;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(MORVANE_BINARY), {});
    QVERIFY(first.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(holdsLock(first.processId(), lockFile), 30000);

    QProcess second;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(MORVANE_BINARY), {});
    QVERIFY(second.waitForStarted(10000));
    const bool ended = second.waitForFinished(30000);
    const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
    QVERIFY2(ended, "the second start is still running");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("Morvane 已在运行：另一个 Morvane 正在使用支持目录")), qPrintable(errors));
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(holdsLock(first.processId(), lockFile));

    first.kill();
    QVERIFY(first.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
