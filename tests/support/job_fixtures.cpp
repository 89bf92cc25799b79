/*
 * Builds download rows, files and controller services for controller tests. makeJob sets only the
 * id, title, url, kind and state. makeFullJob starts from a paused makeJob row and fills the other
 * fields shown here with non-default values: non-ASCII text, a path with a space, a total above 32
 * bits and a file identity near the 64-bit limit. testServices swaps in a system-events factory
 * that stores each FakeSystemEvents it makes in FakeSystemEvents::last, so a test can reach the
 * instance the controller owns.
 */
#include "job_fixtures.h"

#include "controller/app_controller.h"

#include <QFile>
#include <QtTest>
#include <sys/stat.h>

DownloadRow makeJob(JobState state, const QString& url)
{
    DownloadRow row;
    // A fresh random id per call, so rows made here do not share an id.
    row.id = QUuid::createUuid();
    row.title = QStringLiteral("a.bin");
    row.url = url;
    row.kind = QStringLiteral("file");
    row.state = state;
    return row;
}

DownloadRow makeFullJob()
{
    DownloadRow row = makeJob(JobState::paused);
    row.received = 1234;
    // Needs more than 32 bits to hold, so the value survives only in 64-bit fields.
    row.total = 99999999999LL;
    row.speed = 0;
    row.error = QStringLiteral("网络暂时不可用");
    row.fileURL = QUrl::fromLocalFile(QStringLiteral("/tmp/下载/a b.bin"));
    row.sourceURL = QStringLiteral("https://example.com/page#x");
    row.headers = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://example.com/")}};
    row.requestID = QUuid::createUuid();
    row.inlineManifest = QStringLiteral("#EXTM3U\n");
    row.variantURL = QUrl(QStringLiteral("https://example.com/v/720.m3u8?q=1"));
    row.completedSegments = 3;
    row.totalSegments = 10;
    row.phase = tolvern::TransferPhase::merging;
    row.awaitingSelection = false;
    row.awaitingSourceRefresh = true;
    row.scheduledAt = tolvern::Date{123456789.123456789};
    row.manuallyPaused = true;
    row.queueName = QStringLiteral("夜间");
    row.repeatRule = QStringLiteral("daily");
    row.repeatFilename = QStringLiteral("a.bin");
    row.autoResume = false;
    row.fileIdentity = tolvern::PlacedFile{{2049, 18446744073709551557ULL}, QStringLiteral("1700000000.5"), 4096,
                                           QStringLiteral("1700000100.250000000")};
    return row;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // On failure QVERIFY2 records the path and returns from this void function, so nothing is
    // written.
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A missing or unreadable file reads as an empty array, the same as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

int permissionsOf(const QString& path)
{
    struct stat st;
    // lstat, so a symbolic link reports its own mode, not its target's; -1 when the path cannot be
    // examined.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

ControllerServices testServices()
{
    ControllerServices s = ControllerServices::defaults();
    s.makeSystemEvents = [] {
        auto events = std::make_unique<FakeSystemEvents>();
        // A plain pointer only: the unique_ptr returned below owns the object, and each new
        // instance overwrites last.
        FakeSystemEvents::last = events.get();
        return std::unique_ptr<SystemEvents>(std::move(events));
    };
    return s;
}

void authorizeFolder(AppController& controller, const QString& folder)
{
    controller.authorizeDirectory(QUrl::fromLocalFile(folder), std::nullopt, false);
    // Fails the test if the grant left the controller without a download directory.
    QVERIFY(controller.directory());
}
