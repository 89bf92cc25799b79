// Links added through intake are downloaded by the real engine from a real HTTP server into
// the authorised folder.

#include "engine/http/download_engine.h"
#include "engine/records/record_writer.h"
#include "engine/values/errors.h"
#include "support/controller_fixture.h"
#include "support/http_test_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QtTest>
#include <cstdio>

using namespace tolvern;
using testsupport::HttpTestServer;
using testsupport::generatedBytes;

namespace {

// Runs the controller end to end through ControllerFixture against the one local HttpTestServer
// that initTestCase starts. Each test publishes resources under its own paths, adds or enqueues
// links, and polls job state with QTRY macros until a transfer settles. It then checks the bytes
// on disk by SHA-256 digest, the server's request and byte counters, which are reset before the
// phase being measured, and the exact error texts. Some tests stage a crash or user interference
// by hand: they run DownloadEngine directly on a paused job's file and checkpoint, swap the
// download folder for a symbolic link, or replace or grow a finished file before clearing.
QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Every resource served here has the same strong ETag, so the engine always has a validator to
// resume against. rate becomes the server's bytesPerSecond, and callers that do not care about
// pace leave it at 0.
HttpTestServer::Resource resource(const QByteArray& body, qint64 rate = 0)
{
    HttpTestServer::Resource r;
    r.body = body;
    r.etag = "\"e2e\"";
    r.bytesPerSecond = rate;
    return r;
}

// A job added and paused by hand before its transfer got far; its download folder's file.
QUuid addPaused(ControllerFixture& f, const QUrl& url)
{
    // Pausing right after adding can still leave a worker running, so callers wait for hasWorker
    // to turn false before they touch the job's file or run the engine on it.
    const QUuid id = f.add(url.toString());
    f->pause(id);
    return id;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fiveLinksTwoAtATime();
    void pauseAndResumeContinuesFromCheckpoint();
    void notFoundFails();
    void refusedConnectionPausesForLater();
    void hlsStreamAfterVariantChoice();
    void ownFileFromAnEarlierAttemptCompletes();
    void foreignFileInTheWayIsKept();
    void folderReplacedByLinkDuringTransfer_data();
    void folderReplacedByLinkDuringTransfer();
    void newLimitReachesRunningTransfers();
    void clearingDeletesOnlyTheFileItPlaced_data();
    void clearingDeletesOnlyTheFileItPlaced();

private:
    // Shared by every test for the whole run. Tests keep to their own paths, so resources left
    // from an earlier test cannot answer a later one.
    HttpTestServer server_;
};

void TestEndToEnd::initTestCase()
{
    // Both spellings are set so that requests to the loopback server go direct, whichever spelling
    // the HTTP stack reads, instead of through a proxy taken from the environment.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    QVERIFY(server_.start());
}

void TestEndToEnd::cleanupTestCase()
{
    server_.stop();
}

void TestEndToEnd::fiveLinksTwoAtATime()
{
    ControllerFixture f(true, true);
    // The third value is the rate limit, as newLimitReachesRunningTransfers shows by changing only
    // that value. With 0, only the concurrency cap paces the five transfers.
    f->updatePreferences(DownloadPreferences{2, 2, 0});
    QMap<QString, QByteArray> bodies;
    QString text;
    for (int i = 0; i < 5; ++i) {
        const QString path = QStringLiteral("/five/%1.bin").arg(i);
        // Each body differs in size (600 KiB plus i bytes) and in seed, so a file written under
        // the wrong name fails both the digest and the size check. The key is the file name, which
        // the job also takes as its title.
        bodies.insert(QStringLiteral("%1.bin").arg(i), generatedBytes(600 * 1024 + i, 10 + i));
        // At 2 MiB/s a 600 KiB body takes about 0.3 s, long enough for queued jobs to overlap so
        // the cap can be seen at work.
        server_.setResource(path, resource(bodies.last(), 2 * 1024 * 1024));
        text += server_.url(path).toString() + QLatin1Char('\n');
    }
    // Peak number of jobs in the running state at once, sampled on every jobsChanged signal.
    int maxRunning = 0;
    QObject::connect(f.controller.get(), &AppController::jobsChanged, f.controller.get(), [&] {
        int running = 0;
        for (const DownloadRow& j : f->jobs())
            running += j.state == JobState::running ? 1 : 0;
        maxRunning = std::max(maxRunning, running);
    });
    // Five newline-separated links go in as one batch, and the return value counts the jobs added.
    QCOMPARE(f->addBatch(text, std::nullopt, kDefaultQueueName), 5);
    for (const DownloadRow& j : f->jobs())
        QTRY_COMPARE_WITH_TIMEOUT(f.job(j.id).state, JobState::completed, 30000);
    // Exactly two: more would break the cap, and fewer would mean the jobs ran one after another.
    QCOMPARE(maxRunning, 2);
    for (auto it = bodies.begin(); it != bodies.end(); ++it)
        QCOMPARE(sha256(readFile(f.downloads + QLatin1Char('/') + it.key())), sha256(it.value()));
    // The title equals the served file name, so it picks the matching body for the size
    // comparison.
    for (const DownloadRow& j : f->jobs())
        QCOMPARE(j.received, bodies.value(j.title).size());
}

void TestEndToEnd::pauseAndResumeContinuesFromCheckpoint()
{
    ControllerFixture f(true, true);
    // 3 MiB at 1 MiB/s takes about three seconds, so the pause after 512 KiB falls well inside the
    // transfer.
    const QByteArray body = generatedBytes(3 * 1024 * 1024, 77);
    server_.setResource(QStringLiteral("/pause.bin"), resource(body, 1024 * 1024));
    server_.resetCounters();
    const QUuid id = f.add(server_.url(QStringLiteral("/pause.bin")).toString());
    QTRY_VERIFY_WITH_TIMEOUT(f.job(id).received > 512 * 1024, 20000);
    f->pause(id);
    // The worker must be gone before the counter is read, or bytes still in flight would land in
    // neither run's count.
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(id), 10000);
    QCOMPARE(f.job(id).state, JobState::paused);
    const qint64 firstRun = server_.bytesServed(QStringLiteral("/pause.bin"));
    QVERIFY(firstRun < body.size());
    // The checkpoint in the job folder is what the resume below goes on from.
    QVERIFY(QFile::exists(f->jobFolder(id) + QStringLiteral("/checkpoint.json")));

    // Counters start again from zero, so bytesServed measures the second run alone.
    server_.resetCounters();
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    const qint64 secondRun = server_.bytesServed(QStringLiteral("/pause.bin"));
    // More than 512 KiB came in before the pause. A resume that reuses them stays under the full
    // size minus 256 KiB, which leaves room for bytes that were in flight when the pause cut the
    // request.
    QVERIFY2(secondRun < body.size() - 256 * 1024, "the resume fetched the file again");
    QCOMPARE(sha256(readFile(f.job(id).fileURL->toLocalFile())), sha256(body));
}

void TestEndToEnd::notFoundFails()
{
    ControllerFixture f(true, true);
    // A 404 answer with no body; nothing else about the resource matters here.
    HttpTestServer::Resource missing;
    missing.status = 404;
    server_.setResource(QStringLiteral("/missing.bin"), missing);
    const QUuid id = f.add(server_.url(QStringLiteral("/missing.bin")).toString());
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::failed, 20000);
    QVERIFY(f.job(id).error->contains(QStringLiteral("404")));
    // Unlike the refused connection in the next test, a server's 404 does not mark the job for
    // automatic resumption.
    QVERIFY(!isTrue(f.job(id).autoResume));
    // The failed job leaves nothing under the destination name.
    QVERIFY(!QFile::exists(f.downloads + QStringLiteral("/missing.bin")));
}

void TestEndToEnd::refusedConnectionPausesForLater()
{
    // A port that nobody listens on: take one and close it again.
    HttpTestServer closed;
    // The server is started and stopped again, so its URL points at a port that nothing listens on
    // any more.
    QVERIFY(closed.start());
    const QUrl url = closed.url(QStringLiteral("/gone.bin"));
    closed.stop();

    ControllerFixture f(true, true);
    const QUuid id = f.add(url.toString());
    // A connection that cannot be made pauses the job with autoResume set instead of failing it,
    // and the next check compares the exact text shown for network trouble.
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::paused, 30000);
    QVERIFY(isTrue(f.job(id).autoResume));
    QCOMPARE(*f.job(id).error, QStringLiteral("网络暂时不可用；连接恢复或电脑唤醒后继续，也可手动重试。"));
}

void TestEndToEnd::hlsStreamAfterVariantChoice()
{
    // QFINDTESTDATA yields an empty string when the fixture folder cannot be found, and the next
    // check turns that into a clear failure.
    const QString root = QFINDTESTDATA("fixtures/media/master");
    QVERIFY(!root.isEmpty());
    for (const QString& name : QDir(root).entryList(QDir::Files)) {
        HttpTestServer::Resource r;
        r.body = readFile(root + QLatin1Char('/') + name);
        server_.setResource(QStringLiteral("/stream/") + name, r);
    }
    ControllerFixture f(true, true);
    // Added as kind "hls". The title takes the playlist's base name with an .mp4 extension before
    // anything is fetched.
    const QUuid id = f.add(server_.url(QStringLiteral("/stream/master.m3u8")).toString(), QStringLiteral("hls"));
    QCOMPARE(f.job(id).title, QStringLiteral("master.mp4"));
    // Once the master playlist has been read, the controller offers a variant choice and the job
    // waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(f->mediaSelection(), 20000);
    QCOMPARE(f->mediaSelection()->id, id);
    QVERIFY(f->mediaSelection()->variants.size() >= 2);
    // The last listed variant is taken; the test only needs one of at least two.
    const MediaVariant pick = f->mediaSelection()->variants.last();
    f->chooseVariant(id, pick);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    const QString file = f.job(id).fileURL->toLocalFile();
    QVERIFY(file.endsWith(QStringLiteral(".mp4")));
    const QByteArray bytes = readFile(file);
    QVERIFY(bytes.size() > 1000);
    // An MP4 file opens with a box whose type, after its four-byte size, is "ftyp".
    QCOMPARE(bytes.mid(4, 4), QByteArray("ftyp"));
    // received counts the finished file's bytes, not the segments fetched.
    QCOMPARE(f.job(id).received, bytes.size());
    // The staging folder inside the job folder is removed once the result is placed.
    QVERIFY(!QFile::exists(f->jobFolder(id) + QStringLiteral("/media-staging")));
}

// A crash after the finished file took its name but before "jobs.json" recorded the job as
// complete leaves the job unfinished, with its own file at the destination: the next attempt
// completes it without fetching anything.
void TestEndToEnd::ownFileFromAnEarlierAttemptCompletes()
{
    ControllerFixture f(true, true);
    // One MiB plus three bytes, so the size is not a power of two.
    const QByteArray body = generatedBytes(1024 * 1024 + 3, 81);
    const QUrl url = server_.url(QStringLiteral("/placed.bin"));
    server_.setResource(url.path(), resource(body));
    const QUuid id = addPaused(f, url);
    // The job's worker must be gone, so the engine call below is the only writer of the file and
    // the checkpoint.
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(id), 10000);
    QCOMPARE(f.job(id).state, JobState::paused);
    const QString file = f.job(id).fileURL->toLocalFile();
    // What the crashed attempt did: the whole transfer, the file placed.
    TransferLimiter unlimited(0);
    // Runs the whole transfer the way the lost attempt did, with the job's own destination and
    // checkpoint path, so the checkpoint records the placed file that the resume must recognise.
    DownloadEngine().download(DownloadSpec{url.toString(), {}, QStringLiteral("file"), {}, {}, {}, {}}, file,
                              f->jobFolder(id) + QStringLiteral("/checkpoint.json"), 2, unlimited, {});

    server_.resetCounters();
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 20000);
    // No request at all: the job completes from the checkpoint and the file already in place.
    QCOMPARE(server_.requestCount(), 0);
    QCOMPARE(f.job(id).fileURL->toLocalFile(), file);
    QCOMPARE(f.job(id).received, body.size());
    QCOMPARE(sha256(readFile(file)), sha256(body));
}

// A file of the user's at the destination, with the very name and size of the download: the
// job fails naming it, the file stays as it is, and once it is moved away a retry completes.
void TestEndToEnd::foreignFileInTheWayIsKept()
{
    ControllerFixture f(true, true);
    const QByteArray body = generatedBytes(700 * 1024, 83);
    const QUrl url = server_.url(QStringLiteral("/taken.bin"));
    server_.setResource(url.path(), resource(body));
    const QUuid id = addPaused(f, url);
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(id), 10000);
    const QString file = f.job(id).fileURL->toLocalFile();
    // Same size as the download but another seed, so only the bytes tell the two apart.
    const QByteArray mine = generatedBytes(body.size(), 84);
    writeNewFile(mine, file);

    server_.resetCounters();
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::failed, 20000);
    const QString error = f.job(id).error.value_or(QString());
    // The error names the file in the way, and the next check makes sure the error claims nothing
    // was kept.
    QVERIFY2(error.contains(file), qPrintable(error));
    QVERIFY2(!error.contains(QStringLiteral("缓存")), qPrintable(error));
    // The destination is checked before any request is made.
    QCOMPARE(server_.requestCount(), 0);
    // The user's bytes are left exactly as written.
    QCOMPARE(readFile(file), mine);

    // Once the name is free, a plain resume completes the job.
    QVERIFY(QFile::remove(file));
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 20000);
    QCOMPARE(sha256(readFile(file)), sha256(body));
}

// The download folder is swapped for a link to another folder while a transfer runs: the
// finished file (or media result) never lands in the link's target.
void TestEndToEnd::folderReplacedByLinkDuringTransfer_data()
{
    // Runs once for a plain file and once for a segmented stream.
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("hls") << QStringLiteral("hls");
}

void TestEndToEnd::folderReplacedByLinkDuringTransfer()
{
    QFETCH(QString, kind);
    ControllerFixture f(true, true);
    // 3 MiB at 512 KiB/s takes about six seconds, ample time to swap the folder mid-transfer.
    const QByteArray body = generatedBytes(3 * 1024 * 1024, 85);
    QUrl url = server_.url(QStringLiteral("/swapped.bin"));
    if (kind == QLatin1String("hls")) {
        // A stream of four segments whose last one trickles in for about three seconds.
        const QString root = QFINDTESTDATA("fixtures/media/ts");
        QVERIFY(!root.isEmpty());
        // Every fixture file is served under /swapped/. Only seg003.ts is slowed to 4 KiB/s, which
        // keeps the stream running while the folder is swapped.
        for (const QString& name : QDir(root).entryList(QDir::Files))
            server_.setResource(QStringLiteral("/swapped/") + name,
                                resource(readFile(root + QLatin1Char('/') + name),
                                         name == QLatin1String("seg003.ts") ? 4 * 1024 : 0));
        url = server_.url(QStringLiteral("/swapped/index.m3u8"));
    } else {
        server_.setResource(url.path(), resource(body, 512 * 1024));
    }
    // The real download folder is moved here, and the transfer's result must end up in it.
    const QString moved = f.downloads + QStringLiteral("-moved");
    // The link's target, which must stay empty.
    const QString elsewhere = f.dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    const QUuid id = f.add(url.toString(), kind);
    // The first received bytes show the transfer is under way, so the swap below happens while it
    // runs.
    QTRY_VERIFY_WITH_TIMEOUT(f.job(id).received > 0, 20000);
    QCOMPARE(f.job(id).state, JobState::running);
    // Rename, then link: the old path now leads to another folder, while the transfer keeps the
    // folder it began with.
    QVERIFY(QFile::rename(f.downloads, moved));
    QVERIFY(QFile::link(elsewhere, f.downloads));

    QTRY_VERIFY_WITH_TIMEOUT(f.job(id).state != JobState::running, 30000);
    // Hidden entries are listed too, so no temporary file may appear there either.
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // The file is in the folder the transfer began with, and the job does not claim it is at
    // the old path.
    const QString name = QFileInfo(f.job(id).fileURL->toLocalFile()).fileName();
    // The file is read under its final name from the moved folder.
    const QByteArray placed = readFile(moved + QLatin1Char('/') + name);
    if (kind == QLatin1String("hls"))
        QCOMPARE(placed.mid(4, 4), QByteArray("ftyp"));
    else
        QCOMPARE(sha256(placed), sha256(body));
    // The file is placed, yet the job fails and names the moved folder as the place its file now
    // is.
    QCOMPARE(f.job(id).state, JobState::failed);
    QVERIFY2(f.job(id).error.value_or(QString()).contains(moved), qPrintable(f.job(id).error.value_or(QString())));
}

void TestEndToEnd::newLimitReachesRunningTransfers()
{
    ControllerFixture f(true, true);
    // 32 KiB/s and 2 MiB/s: the 4 MiB of both files would take two minutes at the slow rate.
    const qint64 slow = 32 * 1024;
    const qint64 fast = 2 * 1024 * 1024;
    f->updatePreferences(DownloadPreferences{2, 2, slow});
    const qint64 size = 2 * 1024 * 1024;
    QList<QUuid> ids;
    QList<QByteArray> bodies;
    for (int i = 0; i < 2; ++i) {
        const QString path = QStringLiteral("/limit/%1.bin").arg(i);
        bodies << generatedBytes(size, 40 + i);
        server_.setResource(path, resource(bodies.last()));
        // Enqueued with a bare spec of kind "file", without going through the intake text.
        ids << f->enqueue(DownloadSpec{server_.url(path).toString(), {}, QStringLiteral("file"), {}, {}, {}, {}});
    }
    // Total bytes received over both jobs.
    auto received = [&] {
        qint64 sum = 0;
        for (const QUuid& id : ids)
            sum += f.job(id).received;
        return sum;
    };

    // Both transfers run under the slow limit (bounds are generous: the machine may be busy).
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(f.job(ids[0]).received > 0 && f.job(ids[1]).received > 0, 30000);
    const qint64 before = received();
    // Allows 512 KiB of start-up slack plus twice the slow rate per elapsed second, rounded up.
    // After 1500 ms the bound is 512 KiB + 2 × 32 KiB × 2 = 640 KiB.
    QVERIFY2(before <= 512 * 1024 + 2 * slow * (clock.elapsed() / 1000 + 1), qPrintable(QString::number(before)));
    QCOMPARE(f.job(ids[0]).state, JobState::running);
    QCOMPARE(f.job(ids[1]).state, JobState::running);

    // The new limit reaches the running transfers: the rest (about 4 MiB) takes seconds, where
    // the old one would need two minutes, and still not less than the new limit allows.
    clock.restart();
    // The limit changes while both transfers run, and it must take effect without restarting them.
    f->updatePreferences(DownloadPreferences{2, 2, fast});
    QTRY_VERIFY_WITH_TIMEOUT(f.job(ids[0]).state == JobState::completed && f.job(ids[1]).state == JobState::completed,
                             60000);
    const qint64 took = clock.elapsed();
    // What was still to fetch when the limit changed: 4 MiB less before.
    const qint64 rest = 2 * size - before;
    // A floor as well: the rest may arrive at most four times faster than 2 MiB/s allows. For rest
    // = 3.5 MiB, took must be at least about 438 ms.
    QVERIFY2(took * fast / 1000 >= rest / 4, qPrintable(QStringLiteral("%1 ms for %2 bytes").arg(took).arg(rest)));
    for (int i = 0; i < 2; ++i)
        QCOMPARE(sha256(readFile(f.job(ids[i]).fileURL->toLocalFile())), sha256(bodies[i]));
}

// A finished file is known by what it was as it took its name, also in a later run: clearing
// deletes it as placed, and keeps one that was replaced or changed since, however alike.
void TestEndToEnd::clearingDeletesOnlyTheFileItPlaced_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("change");
    // Rows: the file left untouched, the file swapped for an identical copy under the same name,
    // and the file grown by a byte. For a stream result, the first two rows only.
    QTest::newRow("file as placed") << "file" << "";
    QTest::newRow("file replaced by the same bytes") << "file" << "replaced";
    QTest::newRow("file grown") << "file" << "grown";
    QTest::newRow("hls as placed") << "hls" << "";
    QTest::newRow("hls replaced by the same bytes") << "hls" << "replaced";
}

void TestEndToEnd::clearingDeletesOnlyTheFileItPlaced()
{
    QFETCH(QString, kind);
    QFETCH(QString, change);
    QUrl url = server_.url(QStringLiteral("/cleared/report.pdf"));
    if (kind == QLatin1String("hls")) {
        const QString root = QFINDTESTDATA("fixtures/media/ts");
        QVERIFY(!root.isEmpty());
        for (const QString& name : QDir(root).entryList(QDir::Files))
            server_.setResource(QStringLiteral("/cleared/") + name, resource(readFile(root + QLatin1Char('/') + name)));
        url = server_.url(QStringLiteral("/cleared/index.m3u8"));
    } else {
        // 300 KiB, served under a name with a .pdf extension.
        server_.setResource(url.path(), resource(generatedBytes(300 * 1024, 86)));
    }
    ControllerFixture f(true, true);
    const QUuid id = f.add(url.toString(), kind);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    // The stored job record carries the identity of the placed file.
    QVERIFY(f.stored().jobs[0].fileIdentity);
    f.start(); // what the records keep is enough
    const QString file = f.job(id).fileURL->toLocalFile();
    QByteArray kept = readFile(file);
    if (change == QLatin1String("replaced")) {
        // The same bytes go to a new file, which is then renamed over the old name: a different
        // file with identical content.
        writeNewFile(kept, file + QStringLiteral(".mine"));
        // std::rename replaces an existing target, which QFile::rename refuses to do.
        QCOMPARE(std::rename(QFile::encodeName(file + QStringLiteral(".mine")).constData(), QFile::encodeName(file).constData()), 0);
    } else if (change == QLatin1String("grown")) {
        // Appending keeps the same file but changes its size, and kept is updated to match.
        QFile grown(file);
        QVERIFY(grown.open(QIODevice::Append));
        grown.write("!");
        grown.close();
        kept.append('!');
    }

    // Clears every job and deletes the files it can still recognise as the ones it placed.
    f->clearAllDownloads();
    // No clearing is still in progress once the call returns.
    QVERIFY(!f->clearingDownloads());
    // Unchanged file: the job is gone, the file is deleted and no error is shown.
    if (change.isEmpty()) {
        QVERIFY(f->jobs().isEmpty());
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(!f->errorMessage());
        return;
    }
    const QString reason = QStringLiteral("文件已被替换或改动，不是本任务下载的那个文件；为避免误删，已保留该任务。");
    // A changed or replaced file keeps its job, which is marked failed with the reason. The error
    // message sums up what was kept.
    QCOMPARE(f->jobs().size(), 1);
    QCOMPARE(f.job(id).state, JobState::failed);
    QCOMPARE(*f.job(id).error, QStringLiteral("清空失败：") + reason);
    QCOMPARE(*f->errorMessage(), QStringLiteral("部分任务未清空，已保留供重试。\n") + f.job(id).title + QStringLiteral("：")
                                     + reason + QStringLiteral("\n共 1 个文件无法确认是下载所得，已原样保留。"));
    // The file holds exactly the bytes the test left there.
    QCOMPARE(readFile(file), kept);
}

// A QCoreApplication runs the tests; no GUI is needed.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
