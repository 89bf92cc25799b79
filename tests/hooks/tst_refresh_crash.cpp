// Crashes and I/O failures at every named point of a link refresh and of the journal replay.
// Built with the test points compiled in: a child process (this program run again) refreshes a
// real partial download through the real engines and is killed at a point; then a fresh
// controller starts on the same folder and must find either the whole state from before the
// refresh or the whole new one, never a mix, and the download must resume into the right file.

#include "controller/app_controller.h"
#include "controller/transfer_engine.h"
#include "engine/http/checkpoint.h"
#include "engine/media/media_downloader.h"
#include "engine/media/media_plan.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"
#include "engine/records/test_hooks.h"
#include "media/source_refresh_recovery.h"
#include "support/controller_fixture.h"
#include "support/http_test_server.h"
#include "support/scripted_refresher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QProcess>
#include <sys/stat.h>
#include <QTimer>
#include <QtTest>

using namespace tolvern;
using testsupport::HttpTestServer;
using testsupport::generatedBytes;

namespace {

// Old and new links differ only in their query, so a refresh replaces the link to the same
// resource.
const QString kOld = QStringLiteral("https://example.com/files/a.bin?token=old");
const QString kNew = QStringLiteral("https://example.com/files/a.bin?token=new");
const QString kOldStream = QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=old");
const QString kNewStream = QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=new");
const QString kPage = QStringLiteral("https://video.example.com/watch?v=1");
const QUrl kNewVariant(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new"));

// Fixed ids let records, journals and receipts be written and compared by value. kFirstRequest is
// the receipt the candidate holds at first; kSecondRequest is a send that arrives while a refresh
// runs.
const QUuid kJob = QUuid(QStringLiteral("{6a0c3f6e-1111-4c4b-9d2e-000000000001}"));
const QUuid kCandidate = QUuid(QStringLiteral("{6a0c3f6e-2222-4c4b-9d2e-000000000002}"));
const QUuid kFirstRequest = QUuid(QStringLiteral("{6a0c3f6e-4444-4c4b-9d2e-000000000004}"));
const QUuid kSecondRequest = QUuid(QStringLiteral("{6a0c3f6e-5555-4c4b-9d2e-000000000005}"));

// The per-job folder in the form the engines use: the support folder, then the UUID text.
QString folderOf(const QString& support, const QUuid& id)
{
    return support + QLatin1Char('/') + json::uuidText(id);
}

// The checkpoint an engine would keep: the link its bytes came from, and the bytes done.
QByteArray checkpointFor(const QString& key, const QString& url)
{
    // One done range from 0 to 65536; file and media checkpoints differ only in the key that holds
    // the link.
    QJsonObject o;
    o.insert(key, url);
    o.insert(QStringLiteral("done"), QJsonArray{0, 65536});
    return json::compact(o);
}

// The file checkpoint keeps the fully encoded link; the new-state check compares against the same
// encoding.
QByteArray fileCheckpoint(const QString& url)
{
    return checkpointFor(QStringLiteral("url"), QUrl(url).toString(QUrl::FullyEncoded));
}

QByteArray mediaCheckpoint(const QString& url)
{
    return checkpointFor(QStringLiteral("manifestURL"), url);
}

// An engine that rewrites the checkpoint and then refuses the new link anyway: the replay has
// to put the old bytes back.
class FaultyEngine final : public TransferEngine {
public:
    // Every transfer and inspection throws; only replaceSource does anything, and it still fails.
    void download(const DownloadSpec&, const QString&, const QString&, int, TransferLimiter&, const ProgressHandler&, int,
                  std::optional<PlacedFile>*, std::stop_token) override
    {
        throw DownloadError::message(QStringLiteral("no transfers here"));
    }
    QString downloadMedia(const DownloadSpec&, const QString&, const QString&, const std::optional<QUrl>&, int,
                          TransferLimiter&, const ProgressHandler&, int, std::optional<PlacedFile>*,
                          std::stop_token) override
    {
        throw DownloadError::message(QStringLiteral("no transfers here"));
    }
    QList<MediaVariant> variants(const DownloadSpec&, TransferLimiter&, std::stop_token) override
    {
        throw DownloadError::message(QStringLiteral("no inspections here"));
    }
    void replaceSource(const DownloadSpec&, const QString& checkpoint, const QUrl& newURL, TransferLimiter&,
                       std::stop_token) override
    {
        // Rewrites the checkpoint with the new link through the record writer before refusing.
        // This leaves a new-link checkpoint on disk that the journal replay has to put back.
        writeJobRecords(fileCheckpoint(newURL.toString()), checkpoint);
        throw DownloadError::sourceMismatch();
    }
};

// The media engine's refresher, after the browser sent the candidate's stream once more (a new
// receipt for the candidate while the refresher works).
MediaRefresher handOverRefresher(std::shared_ptr<QPointer<AppController>> controller, QUuid candidate)
{
    return [controller, candidate](const DownloadSpec& old, const DownloadSpec& replacement, const QString& checkpoint,
                                   const std::optional<QUrl>& variant, std::stop_token stop) -> std::optional<QUrl> {
        // BlockingQueuedConnection runs the enqueue on the controller's thread and waits for it.
        // The second receipt therefore exists before refreshSource begins, and this refresher must
        // run off the controller's thread.
        QMetaObject::invokeMethod(
            controller->data(),
            [controller, candidate] {
                AppController* c = controller->data();
                for (const DownloadRow& job : c->jobs()) {
                    if (job.id == candidate) {
                        // Sends the candidate's stream again under kSecondRequest, the way a
                        // repeated browser send would.
                        c->enqueue(DownloadSpec{job.url, job.title, job.kind, job.sourceURL, job.inlineManifest,
                                                job.headers, kSecondRequest});
                        return;
                    }
                }
            },
            Qt::BlockingQueuedConnection);
        // After the handover, the real media downloader does the refresh, so the test points
        // inside it fire.
        return MediaDownloader().refreshSource(old, replacement, checkpoint, variant, stop);
    };
}

// Hex text keeps mismatches in QCOMPARE messages readable.
QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Every file of the job's data (part file, media staging) with its hash.
QMap<QString, QByteArray> dataHashes(const QString& folder)
{
    QMap<QString, QByteArray> hashes;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".part")))
            hashes.insert(path, sha256(readFile(path)));
    }
    return hashes;
}

// Paused by hand with autoResume false, so a start does not resume it. received 65536 of 262144
// matches the single done range of the checkpoint these tests write.
DownloadRow oldFileJob(const QString& downloads)
{
    DownloadRow row = makeJob(JobState::paused, kOld);
    row.id = kJob;
    row.headers = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://example.com/")}};
    row.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/a.bin"));
    row.received = 65536;
    row.total = 262144;
    row.manuallyPaused = true;
    row.autoResume = false;
    return row;
}

// A media job two of four segments in, with its variant already chosen and no selection pending.
DownloadRow oldMediaJob(const QString& downloads)
{
    DownloadRow row = makeJob(JobState::paused, kOldStream);
    row.id = kJob;
    row.kind = QStringLiteral("hls");
    row.title = QStringLiteral("clip.mp4");
    row.sourceURL = kPage;
    row.variantURL = QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=old"));
    row.awaitingSelection = false;
    row.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/clip.mp4"));
    row.manuallyPaused = true;
    row.autoResume = false;
    row.completedSegments = 2;
    row.totalSegments = 4;
    return row;
}

// The row that a second send of the stream under a new link creates. It waits for a refresh and a
// selection and holds kFirstRequest; its title carries an id suffix so it differs from the job's
// file.
DownloadRow candidateRow(const QString& downloads)
{
    DownloadRow row = makeJob(JobState::paused, kNewStream);
    row.id = kCandidate;
    row.kind = QStringLiteral("hls");
    row.title = QStringLiteral("clip-6A0C3F6E.mp4");
    row.sourceURL = kPage;
    row.headers = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://video.example.com/")}};
    row.requestID = kFirstRequest;
    row.awaitingSelection = true;
    row.awaitingSourceRefresh = true;
    row.manuallyPaused = true;
    row.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/clip-6A0C3F6E.mp4"));
    return row;
}

// ---- the child side

int runChild()
{
    const QString scenario = qEnvironmentVariable("MORVANE_REFRESH_CHILD");
    const QString support = qEnvironmentVariable("MORVANE_REFRESH_SUPPORT");
    const QUuid job(qEnvironmentVariable("MORVANE_REFRESH_JOB"));
    const QUuid candidate(qEnvironmentVariable("MORVANE_REFRESH_CANDIDATE"));
    ControllerServices services = testServices();
    // Only the refused-file scenario swaps in the engine that rewrites the checkpoint and then
    // refuses.
    if (scenario == QLatin1String("file refused"))
        services.engine = std::make_shared<FaultyEngine>();
    else
        services.engine = makeEngineTransfers();
    // The holder is filled after construction because the refresher must already be passed to the
    // constructor.
    auto holder = std::make_shared<QPointer<AppController>>();
    AppController controller(support, false, AppController::defaultPairingKeyProvider(),
                             AppController::defaultBrowserDownloadPresenter(), handOverRefresher(holder, candidate),
                             services);
    *holder = &controller;
    // Constructing the controller runs the journal replay, so a crash point armed inside the
    // replay fires before this return.
    if (scenario == QLatin1String("start"))
        return 3;
    if (controller.recordRecoveryBlocked())
        return 4;
    // The download scenario resumes the job and waits for it to leave running and queued. The
    // expected crash falls inside the transfer.
    if (scenario == QLatin1String("download")) {
        controller.launch();
        QObject::connect(&controller, &AppController::jobsChanged, qApp, [&controller, job] {
            for (const DownloadRow& row : controller.jobs())
                if (row.id == job && row.state != JobState::running && row.state != JobState::queued)
                    qApp->exit(3);
        });
        QTimer::singleShot(20000, qApp, [] { qApp->exit(5); });
        controller.resume(job);
        return QCoreApplication::exec();
    }

    // The refresh scenarios wait until no refresh is in progress.
    QObject::connect(&controller, &AppController::refreshingSourcesChanged, qApp, [&controller] {
        if (controller.refreshingSources().isEmpty())
            qApp->exit(3);
    });
    QTimer::singleShot(20000, qApp, [] { qApp->exit(5); });
    // Media restores the old job from the candidate; the file scenarios replace the link with the
    // one passed in the environment.
    if (scenario == QLatin1String("media"))
        controller.restoreMediaDownload(job, candidate);
    else
        controller.replaceSource(job, qEnvironmentVariable("MORVANE_REFRESH_NEW_URL"));
    // A refresh that already ended during the call needs no event loop.
    if (controller.refreshingSources().isEmpty())
        return 3;
    return QCoreApplication::exec();
}

} // namespace

class TestRefreshCrash : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void crashLeavesOldOrNew_data();
    void crashLeavesOldOrNew();
    void failedJournalRemovalRollsBack_data();
    void failedJournalRemovalRollsBack();
    void failingReplayAtStartIsRetried_data();
    void failingReplayAtStartIsRetried();
    void checkpointExistenceIsTakenOnce();
    void crashAfterPlacingCompletes();

private:
    // A paused partial download made once by the real engines, kept as files to put back.
    struct Partial {
        std::unique_ptr<ControllerFixture> fixture;
        QUuid job;
        QUuid candidate; // media: the row a second browser send created
        QString newLink;
        // Keys are paths relative to the support folder, each starting with '/'.
        QMap<QString, QByteArray> files; // below the support folder
        QByteArray wholeHash;            // of the finished download
    };

    // Runs this program as a child that must die at `crashAt`.
    void crashChild(const Partial& partial, const QString& scenario, const QString& crashAt);
    void makeFilePartial();
    void makeMediaPartial();
    void snapshot(Partial& partial);
    void restore(Partial& partial);
    void serveStream(const QString& prefix);

    HttpTestServer server_;
    Partial file_;
    Partial media_;
};

// Both spellings are set so that proxy settings in the environment never route requests to the
// local server; the child processes inherit them.
void TestRefreshCrash::initTestCase()
{
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    QVERIFY(server_.start());
    makeFilePartial();
    makeMediaPartial();
}

void TestRefreshCrash::cleanupTestCase()
{
    // The fixtures go first so that no controller is still talking to the server when it stops.
    file_.fixture.reset();
    media_.fixture.reset();
    server_.stop();
}

void TestRefreshCrash::makeFilePartial()
{
    // 1.5 MiB served at 512 KiB/s takes about three seconds, so pausing once at least 256 KiB
    // arrived leaves a partial download.
    const QByteArray body = generatedBytes(1536 * 1024, 9);
    file_.wholeHash = sha256(body);
    HttpTestServer::Resource resource;
    resource.body = body;
    resource.etag = "\"refresh-1\"";
    resource.bytesPerSecond = 512 * 1024;
    server_.setResource(QStringLiteral("/real/a.bin"), resource);
    const QString link = server_.url(QStringLiteral("/real/a.bin")).toString();
    // The same server path with a different query, so a resume after the refresh fetches the same
    // body.
    file_.newLink = link + QStringLiteral("?token=new");

    file_.fixture = std::make_unique<ControllerFixture>(true, true);
    ControllerFixture& f = *file_.fixture;
    file_.job = f.add(link + QStringLiteral("?token=old"));
    QTRY_VERIFY_WITH_TIMEOUT(f.job(file_.job).received >= 256 * 1024, 20000);
    f->pause(file_.job);
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(file_.job), 10000);
    resource.bytesPerSecond = 0;
    server_.setResource(QStringLiteral("/real/a.bin"), resource);
    const TransferCheckpoint checkpoint =
        TransferCheckpoint::decode(readFile(f->jobFolder(file_.job) + QLatin1Char('/') + kFileCheckpointFile));
    // The checkpoint must hold some bytes and not all of them, or the later resume would show
    // nothing.
    QVERIFY(checkpoint.doneBytes() > 0 && !checkpoint.complete());
    snapshot(file_);
}

// Serves every fixture segment and playlist under a prefix. The old, new and whole prefixes serve
// identical bytes, so any mix of them yields the same file.
void TestRefreshCrash::serveStream(const QString& prefix)
{
    const QString root = QFINDTESTDATA("fixtures/media/ts");
    QVERIFY(!root.isEmpty());
    for (const QString& name : QDir(root).entryList(QDir::Files)) {
        HttpTestServer::Resource r;
        r.body = readFile(root + QLatin1Char('/') + name);
        server_.setResource(prefix + QLatin1Char('/') + name, r);
    }
}

// First downloads the whole stream for a reference hash. It then starts the old stream, whose
// stalling third segment leaves the download partway. After pausing, a send under the new link
// creates the candidate row.
void TestRefreshCrash::makeMediaPartial()
{
    serveStream(QStringLiteral("/stream/old"));
    serveStream(QStringLiteral("/stream/new"));
    serveStream(QStringLiteral("/stream/whole"));
    // serveStream reports failure through QVERIFY, which returns only from itself, so the failure
    // is checked here.
    if (QTest::currentTestFailed())
        return;
    const QString page = QStringLiteral("https://video.example.com/watch?v=1");
    const auto spec = [&](const char* where, const QUuid& request) {
        return DownloadSpec{server_.url(QStringLiteral("/stream/%1/index.m3u8").arg(QLatin1String(where))).toString(),
                            QStringLiteral("clip"), QStringLiteral("hls"), page, std::nullopt, std::nullopt, request};
    };
    {
        ControllerFixture whole(true, true);
        const QUuid id = whole->enqueue(spec("whole", QUuid::createUuid()));
        QTRY_COMPARE_WITH_TIMEOUT(whole.job(id).state, JobState::completed, 30000);
        media_.wholeHash = sha256(readFile(whole.job(id).fileURL->toLocalFile()));
    }

    // The third segment stalls once, so the download stops part way.
    HttpTestServer::Resource stalled;
    stalled.body = readFile(QFINDTESTDATA("fixtures/media/ts/seg002.ts"));
    stalled.stallAfterBytes = 100;
    stalled.stallRequests = 1;
    server_.setResource(QStringLiteral("/stream/old/seg002.ts"), stalled);
    media_.fixture = std::make_unique<ControllerFixture>(true, true);
    ControllerFixture& f = *media_.fixture;
    media_.job = f->enqueue(spec("old", QUuid::createUuid()));
    QTRY_VERIFY_WITH_TIMEOUT(f.job(media_.job).completedSegments.value_or(0) >= 2, 30000);
    f->pause(media_.job);
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(media_.job), 10000);
    // Serving the old prefix again replaces the stalled resource, so later resumes get the full
    // segment.
    serveStream(QStringLiteral("/stream/old"));

    // The reloaded page sends the stream again under a new link.
    const DownloadSpec again = spec("new", kFirstRequest);
    media_.newLink = again.url;
    media_.candidate = f->enqueue(again);
    // The send must have become a candidate waiting for a refresh, with the paused job offered as
    // its target.
    QCOMPARE(f.job(media_.candidate).awaitingSourceRefresh, std::optional<bool>(true));
    QVERIFY(!f->sourceRefreshTargets(again, media_.candidate).isEmpty());
    snapshot(media_);
}

// The controller is reset first so that nothing is written while the files are copied. Only the
// job's folder and the records file are kept.
void TestRefreshCrash::snapshot(Partial& partial)
{
    ControllerFixture& f = *partial.fixture;
    f.controller.reset();
    const QString folder = folderOf(f.support, partial.job);
    for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        partial.files.insert(path.mid(f.support.size()), readFile(path));
    }
    partial.files.insert(QLatin1Char('/') + kJobsFile, readFile(f.support + QLatin1Char('/') + kJobsFile));
}

// Removes the job folder before writing the snapshot back, so files left by an earlier row
// disappear. Downloaded files are deleted so that no earlier finished file is left in the
// downloads folder.
void TestRefreshCrash::restore(Partial& partial)
{
    ControllerFixture& f = *partial.fixture;
    f.controller.reset();
    QVERIFY(QDir(folderOf(f.support, partial.job)).removeRecursively());
    for (auto it = partial.files.begin(); it != partial.files.end(); ++it) {
        QDir().mkpath(QFileInfo(f.support + it.key()).absolutePath());
        writeFile(f.support + it.key(), it.value());
    }
    for (const QString& name : QDir(f.downloads).entryList(QDir::Files))
        QFile::remove(f.downloads + QLatin1Char('/') + name);
}

// Runs this same executable; main sees the scenario variable and calls runChild. The crash point
// is passed in the environment, and the child must die there.
void TestRefreshCrash::crashChild(const Partial& partial, const QString& scenario, const QString& crashAt)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_REFRESH_CHILD"), scenario);
    env.insert(QStringLiteral("MORVANE_REFRESH_SUPPORT"), partial.fixture->support);
    env.insert(QStringLiteral("MORVANE_REFRESH_JOB"), partial.job.toString());
    env.insert(QStringLiteral("MORVANE_REFRESH_CANDIDATE"), partial.candidate.toString());
    env.insert(QStringLiteral("MORVANE_REFRESH_NEW_URL"), partial.newLink);
    env.insert(QStringLiteral("MORVANE_CRASH_AT"), crashAt);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    QVERIFY(child.waitForStarted());
    // 30 seconds exceeds the child's own 20-second timer, so a hanging child exits with code 5
    // before this wait fails.
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::CrashExit,
             qPrintable(QStringLiteral("%1 survived %2 (exit %3)").arg(scenario, crashAt).arg(child.exitCode())));
}

// newState is true only for a crash after the journal was removed; every earlier point must leave
// the old state whole. In replay rows, the first child dies just before removing the journal and a
// second child dies during the replay at start.
void TestRefreshCrash::crashLeavesOldOrNew_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("crashAt");
    QTest::addColumn<QString>("replayCrashAt"); // a second child dies while replaying at start
    QTest::addColumn<bool>("newState");

    const QStringList fileSteps{
        QStringLiteral("file refresh: folder ready"),
        QStringLiteral("renaming source-refresh.json"),
        QStringLiteral("renamed source-refresh.json"),
        QStringLiteral("renaming checkpoint.json"),
        QStringLiteral("renamed checkpoint.json"),
        QStringLiteral("file refresh: source replaced"),
        QStringLiteral("file refresh: committed"),
        QStringLiteral("file refresh: committed>renaming jobs.json"),
        QStringLiteral("file refresh: committed>renamed jobs.json"),
        QStringLiteral("file refresh: removing journal"),
    };
    for (const QString& step : fileSteps)
        QTest::addRow("file: %s", qPrintable(step)) << "file" << step << QString() << false;
    QTest::newRow("file: journal removed") << "file" << "file refresh: journal removed" << QString() << true;

    const QStringList mediaSteps{
        QStringLiteral("renaming source-refresh.json"),
        QStringLiteral("renamed source-refresh.json"),
        QStringLiteral("renaming jobs.json"),
        QStringLiteral("renamed jobs.json"),
        QStringLiteral("renaming media-checkpoint.json"),
        QStringLiteral("renamed media-checkpoint.json"),
        QStringLiteral("media refresh: source replaced"),
        QStringLiteral("media refresh: source replaced>renaming source-refresh.json"),
        QStringLiteral("media refresh: source replaced>renamed source-refresh.json"),
        QStringLiteral("media refresh: committed"),
        QStringLiteral("media refresh: committed>renaming jobs.json"),
        QStringLiteral("media refresh: committed>renamed jobs.json"),
        QStringLiteral("media refresh: removing journal"),
    };
    for (const QString& step : mediaSteps)
        QTest::addRow("media: %s", qPrintable(step)) << "media" << step << QString() << false;
    QTest::newRow("media: journal removed") << "media" << "media refresh: journal removed" << QString() << true;

    // The replay at start of a journal whose refresh had saved everything but its removal.
    const QStringList replaySteps{
        QStringLiteral("replay: journal read"),
        QStringLiteral("replay: journal read>renaming CHECKPOINT"),
        QStringLiteral("replay: journal read>renamed CHECKPOINT"),
        QStringLiteral("replay: rows restored"),
        QStringLiteral("replay: rows restored>renaming jobs.json"),
        QStringLiteral("replay: rows restored>renamed jobs.json"),
        QStringLiteral("replay: removing journal"),
        QStringLiteral("replay: journal removed"),
    };
    // Each replay point runs for both kinds, with the placeholder replaced by that kind's
    // checkpoint file name. Both outcomes must be the old state, because the refresh never removed
    // its journal.
    for (const QString& step : replaySteps) {
        const QString file = QString(step).replace(QStringLiteral("CHECKPOINT"), kFileCheckpointFile);
        const QString media = QString(step).replace(QStringLiteral("CHECKPOINT"), kMediaCheckpointFile);
        QTest::addRow("file replay: %s", qPrintable(file)) << "file" << "file refresh: removing journal" << file << false;
        QTest::addRow("media replay: %s", qPrintable(media))
            << "media" << "media refresh: removing journal" << media << false;
    }
    // The replay right after a refused refresh whose engine had already rewritten the checkpoint.
    for (const QString& step : {QStringLiteral("replay: journal read>renamed checkpoint.json"),
                                QStringLiteral("replay: rows restored"),
                                QStringLiteral("replay: rows restored>renamed jobs.json"),
                                QStringLiteral("replay: removing journal")})
        QTest::addRow("refused file, replay: %s", qPrintable(step)) << "file refused" << step << QString() << false;
}

// After the crashes, two starts must both leave no journal and unchanged part files, with the old
// or the new state complete. The job must then resume to the same bytes as a whole download.
void TestRefreshCrash::crashLeavesOldOrNew()
{
    QFETCH(QString, scenario);
    QFETCH(QString, crashAt);
    QFETCH(QString, replayCrashAt);
    QFETCH(bool, newState);
    const bool media = scenario == QLatin1String("media");
    Partial& partial = media ? media_ : file_;
    restore(partial);
    if (QTest::currentTestFailed())
        return;
    ControllerFixture& f = *partial.fixture;
    const QUuid id = partial.job;
    const QString folder = folderOf(f.support, id);
    const QString records = f.support + QLatin1Char('/') + kJobsFile;
    const QString checkpoint = folder + QLatin1Char('/') + (media ? kMediaCheckpointFile : kFileCheckpointFile);
    const QString journal = folder + QLatin1Char('/') + kSourceRefreshFile;
    const JobArchive before = JobArchive::decode(readFile(records));
    const QByteArray oldCheckpoint = readFile(checkpoint);
    // A refresh must never touch downloaded bytes, in either outcome.
    const QMap<QString, QByteArray> hashes = dataHashes(folder);
    QVERIFY(!hashes.isEmpty());

    crashChild(partial, scenario, crashAt);
    if (!replayCrashAt.isEmpty() && !QTest::currentTestFailed())
        crashChild(partial, QStringLiteral("start"), replayCrashAt);
    if (QTest::currentTestFailed())
        return;

    QByteArray firstStart;
    // The second start must find nothing left to replay and leave the records byte for byte as the
    // first start did.
    for (int start = 0; start < 2; ++start) {
        f.start();
        AppController& c = *f.controller;
        QVERIFY(!c.recordRecoveryBlocked());
        QVERIFY(!c.errorMessage());
        QVERIFY(!entryExists(journal));
        QCOMPARE(dataHashes(folder), hashes);

        const DownloadRow& job = f.job(id);
        if (!newState) {
            QVERIFY(job.sameFields(before.jobs[0]));
            QCOMPARE(readFile(checkpoint), oldCheckpoint);
        } else {
            QCOMPARE(job.url, partial.newLink);
            QCOMPARE(job.state, JobState::paused);
            QCOMPARE(job.autoResume, std::optional<bool>(false));
            // In the new state the checkpoint is re-based to the new link, and a file checkpoint
            // keeps its pieces, so no bytes are lost.
            const QString rebasedLink = media ? media::MediaPlan::fromJson(readFile(checkpoint)).manifestURL
                                              : TransferCheckpoint::decode(readFile(checkpoint)).url;
            QCOMPARE(rebasedLink, QUrl(partial.newLink).toString(QUrl::FullyEncoded));
            if (!media)
                QVERIFY(TransferCheckpoint::decode(readFile(checkpoint)).pieces
                        == TransferCheckpoint::decode(oldCheckpoint).pieces);
        }
        if (media) {
            if (newState)
                QVERIFY(c.jobs().size() == 1);
            else
                QVERIFY(f.job(partial.candidate).sameFields(before.jobs[1]));
            // Every receipt of the stream, also one taken while the refresher ran, points to
            // the job that holds it now.
            const QUuid owner = newState ? id : partial.candidate;
            QCOMPARE(c.receipts().value(json::uuidText(kFirstRequest)), owner);
            const QString second = json::uuidText(kSecondRequest);
            // The second receipt exists only if the child reached the handover before dying, so
            // its absence is allowed.
            QVERIFY(!c.receipts().contains(second) || c.receipts().value(second) == owner);
        }
        // A second start changes nothing.
        if (start == 0)
            firstStart = readFile(records);
        else
            QCOMPARE(readFile(records), firstStart);
    }

    // The kept or re-based checkpoint resumes into the file a whole download gives.
    f->launch();
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    QCOMPARE(sha256(readFile(f.job(id).fileURL->toLocalFile())), partial.wholeHash);
    f.controller.reset();
}

// A crash after the finished file took its name, before the records knew the job complete:
// at the next start the job finishes over its own file, fetching nothing.
void TestRefreshCrash::crashAfterPlacingCompletes()
{
    restore(file_);
    if (QTest::currentTestFailed())
        return;
    ControllerFixture& f = *file_.fixture;
    const QUuid id = file_.job;
    // The child dies at the point where the finished file has taken its name but the records still
    // hold the job as unfinished.
    crashChild(file_, QStringLiteral("download"), QStringLiteral("file placed"));
    if (QTest::currentTestFailed())
        return;

    f.start();
    const QString file = f.job(id).fileURL->toLocalFile();
    QCOMPARE(sha256(readFile(file)), file_.wholeHash);
    QVERIFY(f.job(id).state != JobState::completed);
    // The inode is recorded so the check below can show that the file on disk is never replaced.
    struct stat placed;
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &placed), 0);

    server_.resetCounters();
    f->launch();
    if (f.job(id).state == JobState::paused || f.job(id).state == JobState::failed)
        f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    // No request reaches the server: the job completes from the placed file alone.
    QCOMPARE(server_.requestCount(), 0);
    QCOMPARE(f.job(id).fileURL->toLocalFile(), file);
    struct stat after;
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &after), 0);
    QCOMPARE(after.st_ino, placed.st_ino);
    QCOMPARE(sha256(readFile(file)), file_.wholeHash);
    f.controller.reset();
}

void TestRefreshCrash::failedJournalRemovalRollsBack_data()
{
    QTest::addColumn<bool>("media");
    QTest::newRow("file") << false;
    QTest::newRow("media") << true;
}

// A scripted refresher and engine let the test choose the moment of success. The failure is armed
// at journal removal, after everything else was committed. The expected result is a full rollback:
// no journal, the old checkpoint and link and, for media, the candidate with both receipts.
void TestRefreshCrash::failedJournalRemovalRollsBack()
{
    QFETCH(bool, media);
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const QString folder = folderOf(f.support, kJob);
    QDir().mkpath(folder);
    DownloadRow old = media ? oldMediaJob(f.downloads) : oldFileJob(f.downloads);
    const DownloadRow candidate = candidateRow(f.downloads);
    QList<DownloadRow> rows{old};
    if (media)
        rows.append(candidate);
    const QString checkpoint = folder + QLatin1Char('/') + (media ? kMediaCheckpointFile : kFileCheckpointFile);
    const QByteArray oldCheckpoint = media ? mediaCheckpoint(kOldStream) : fileCheckpoint(kOld);
    writeFile(checkpoint, oldCheckpoint);
    // The controller is reset before the records are written, so the next start reads them instead
    // of overwriting them.
    f.controller.reset();
    writeJobRecords(JobArchive{rows, {{json::uuidText(kFirstRequest), kCandidate}}}.encode(),
                    f.support + QLatin1Char('/') + kJobsFile);
    f.start();
    const DownloadRow before = f.job(kJob);

    testhooks::armFailure(media ? QStringLiteral("media refresh: removing journal")
                                : QStringLiteral("file refresh: removing journal"));
    if (media) {
        f->restoreMediaDownload(kJob, kCandidate);
        // The refresher is held, so the second send below arrives while the refresh is still
        // waiting.
        QTRY_COMPARE(refresher->count(), 1);
        // A receipt the candidate gains meanwhile goes back to it with the rollback.
        DownloadSpec again{candidate.url, candidate.title, candidate.kind, candidate.sourceURL, std::nullopt,
                           candidate.headers, kSecondRequest};
        // Sending the candidate's stream again maps to the existing candidate row instead of a new
        // one.
        QCOMPARE(f->enqueue(again), kCandidate);
        refresher->release(kNewVariant, {}, mediaCheckpoint(kNewStream));
    } else {
        f->replaceSource(kJob, kNew);
        QTRY_COMPARE(f.engine->count(), 1);
        // Stands in for the engine's rewrite of the checkpoint before it reports success, so the
        // rollback has new bytes to undo.
        writeFile(checkpoint, fileCheckpoint(kNew));
        f.engine->succeed(0);
    }
    QTRY_VERIFY(f->refreshingSources().isEmpty());
    testhooks::disarm();

    // The expected text is built the way the injected failure is: EIO, with the point's name in
    // place of a path.
    const QString injected = PosixError(EIO, QStringLiteral("测试注入的失败"),
                                        (media ? QStringLiteral("media") : QStringLiteral("file"))
                                            + QStringLiteral(" refresh: removing journal"))
                                 .description();
    QCOMPARE(*f->errorMessage(), (media ? QStringLiteral("未更新媒体链接，原任务和断点已保留：")
                                        : QStringLiteral("链接未更新，已保留原链接与断点："))
                                     + injected);
    QVERIFY(!entryExists(folder + QLatin1Char('/') + kSourceRefreshFile));
    QCOMPARE(readFile(checkpoint), oldCheckpoint);
    // "jobs.json" held the new link already; the rollback wrote the old one again.
    const JobArchive stored = f.stored();
    QCOMPARE(stored.jobs[0].url, old.url);
    QVERIFY(f.job(kJob).sameFields(before));
    if (media) {
        // The commit had removed the candidate; it is listed again, with both receipts.
        QVERIFY(f.job(kCandidate).sameFields(candidate));
        QCOMPARE(stored.jobs.size(), 2);
        QCOMPARE(f->pendingSourceRefresh()->id, kCandidate);
        for (const QUuid& request : {kFirstRequest, kSecondRequest}) {
            QCOMPARE(f->receipts().value(json::uuidText(request)), kCandidate);
            QCOMPARE(stored.receipts.value(json::uuidText(request)), kCandidate);
        }
    }
}

void TestRefreshCrash::failingReplayAtStartIsRetried_data()
{
    QTest::addColumn<QString>("failAt");
    // Only a failure at journal removal comes after the replay has saved the records, so only
    // there may they differ from before.
    QTest::addColumn<bool>("recordsUntouched");
    QTest::newRow("reading") << "replay: journal read" << true;
    QTest::newRow("writing the checkpoint") << "renaming checkpoint.json" << true;
    QTest::newRow("saving the records") << "renaming jobs.json" << true;
    QTest::newRow("removing the journal") << "replay: removing journal" << false;
}

// The disk is set up as if a refresh had saved the new link and checkpoint but died before
// removing its journal. A failing replay must block recovery, keep the journal and leave every job
// paused. An unarmed second start must then finish the rollback to the old link and checkpoint.
void TestRefreshCrash::failingReplayAtStartIsRetried()
{
    QFETCH(QString, failAt);
    QFETCH(bool, recordsUntouched);
    ControllerFixture f(false);
    f.controller.reset();
    const QString folder = folderOf(f.support, kJob);
    QDir().mkpath(folder);
    const DownloadRow old = oldFileJob(f.downloads);
    DownloadRow current = old;
    current.url = kNew;
    const QString checkpoint = folder + QLatin1Char('/') + kFileCheckpointFile;
    const QString journal = folder + QLatin1Char('/') + kSourceRefreshFile;
    const QString records = f.support + QLatin1Char('/') + kJobsFile;
    writeFile(checkpoint, fileCheckpoint(kNew));
    writeJobRecords(JobArchive{{current}, {}}.encode(), records);
    writeJobRecords(SourceRefreshRecovery{old, fileCheckpoint(kOld), {}, {}}.encode(), journal);
    const QByteArray recordsBefore = readFile(records);

    testhooks::armFailure(failAt);
    f.start();
    testhooks::disarm();
    QVERIFY(f->recordRecoveryBlocked());
    QVERIFY(f->errorMessage()->startsWith(QStringLiteral("任务记录恢复失败，已停止自动下载并保留原文件：")));
    QVERIFY(entryExists(journal));
    if (recordsUntouched)
        QCOMPARE(readFile(records), recordsBefore);
    for (const DownloadRow& job : f->jobs())
        QCOMPARE(job.state, JobState::paused);

    f.start();
    QVERIFY(!f->recordRecoveryBlocked());
    QVERIFY(!entryExists(journal));
    QCOMPARE(readFile(checkpoint), fileCheckpoint(kOld));
    QVERIFY(f.job(kJob).sameFields(old));
    QVERIFY(f.stored().jobs[0].sameFields(old));
}

// The job starts without a checkpoint. The action armed at the folder-ready point writes one after
// the refresh has looked, so the engine is never called. The refresh still updates the link and
// leaves the late file as it is.
void TestRefreshCrash::checkpointExistenceIsTakenOnce()
{
    ControllerFixture f;
    f.controller.reset();
    writeJobRecords(JobArchive{{oldFileJob(f.downloads)}, {}}.encode(), f.support + QLatin1Char('/') + kJobsFile);
    f.start();
    const QString folder = folderOf(f.support, kJob);
    const QString checkpoint = folder + QLatin1Char('/') + kFileCheckpointFile;
    QVERIFY(!entryExists(checkpoint));

    // A checkpoint that turns up after the refresh looked for one has no copy in the journal:
    // it is never handed to the engine.
    testhooks::armAction(QStringLiteral("file refresh: folder ready"), [&] { writeFile(checkpoint, "appeared"); });
    f->replaceSource(kJob, QStringLiteral("https://example.com/files/a.bin?token=other"));
    testhooks::disarm();
    // No checkpoint was found at the start, so the refresh ends within the call and nothing
    // remains in progress.
    QVERIFY(f->refreshingSources().isEmpty());
    QCOMPARE(f.engine->count(), 0);
    QCOMPARE(readFile(checkpoint), QByteArray("appeared"));
    QCOMPARE(f.job(kJob).url, QStringLiteral("https://example.com/files/a.bin?token=other"));
}

int main(int argc, char** argv)
{
    // The application object exists before the branch, so both the child scenario and the test
    // runner can use the event loop.
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("MORVANE_REFRESH_CHILD"))
        return runChild();
    TestRefreshCrash test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_refresh_crash.moc"
