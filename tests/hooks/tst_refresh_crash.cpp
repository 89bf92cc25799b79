// Crashes and I/O failures at every named point of a link refresh and of the journal replay.
// Built with the test points compiled in: a child process (this program run again) is killed
// at a point, then a fresh controller starts on the same folder and must find either the whole
// state from before the refresh or the whole new one, never a mix.

#include "controller/app_controller.h"
#include "controller/transfer_engine.h"
#include "engine/checkpoint.h"
#include "engine/errors.h"
#include "engine/json_codec.h"
#include "engine/record_writer.h"
#include "engine/test_hooks.h"
#include "media/source_refresh_recovery.h"
#include "support/controller_fixture.h"
#include "support/http_test_server.h"
#include "support/scripted_refresher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>
#include <QtTest>

using namespace tolvern;
using testsupport::HttpTestServer;
using testsupport::generatedBytes;

namespace {

const QString kOld = QStringLiteral("https://example.com/files/a.bin?token=old");
const QString kNew = QStringLiteral("https://example.com/files/a.bin?token=new");
const QString kOldStream = QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=old");
const QString kNewStream = QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=new");
const QString kPage = QStringLiteral("https://video.example.com/watch?v=1");
const QUrl kNewVariant(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new"));

const QUuid kJob = QUuid(QStringLiteral("{6a0c3f6e-1111-4c4b-9d2e-000000000001}"));
const QUuid kCandidate = QUuid(QStringLiteral("{6a0c3f6e-2222-4c4b-9d2e-000000000002}"));
const QUuid kOther = QUuid(QStringLiteral("{6a0c3f6e-3333-4c4b-9d2e-000000000003}"));
const QUuid kFirstRequest = QUuid(QStringLiteral("{6a0c3f6e-4444-4c4b-9d2e-000000000004}"));
const QUuid kSecondRequest = QUuid(QStringLiteral("{6a0c3f6e-5555-4c4b-9d2e-000000000005}"));

QString folderOf(const QString& support, const QUuid& id)
{
    return support + QLatin1Char('/') + json::uuidText(id);
}

// The checkpoint an engine would keep: the link its bytes came from, and the bytes done.
QByteArray checkpointFor(const QString& key, const QString& url)
{
    QJsonObject o;
    o.insert(key, url);
    o.insert(QStringLiteral("done"), QJsonArray{0, 65536});
    return json::compact(o);
}

QByteArray fileCheckpoint(const QString& url)
{
    return checkpointFor(QStringLiteral("url"), QUrl(url).toString(QUrl::FullyEncoded));
}

QByteArray mediaCheckpoint(const QString& url)
{
    return checkpointFor(QStringLiteral("manifestURL"), url);
}

// Re-bases a checkpoint the way the engines do: only after it belongs to the old link, through
// the crash-safe writer. `refuse` gives up afterwards, as a faulty engine might.
QByteArray rebase(const QString& checkpoint, const QString& key, const QString& oldURL, const QString& newURL)
{
    const QJsonObject o = json::parseObject(readWholeFile(checkpoint));
    if (o.value(key).toString() != oldURL)
        throw DownloadError::sourceMismatch();
    const QByteArray rebased = checkpointFor(key, newURL);
    writeJobRecords(rebased, checkpoint);
    return rebased;
}

class RebasingEngine final : public TransferEngine {
public:
    explicit RebasingEngine(bool refuse) : refuse_(refuse) {}

    void download(const DownloadSpec&, const QString&, const QString&, int, TransferLimiter&, const ProgressHandler&,
                  std::stop_token) override
    {
        throw DownloadError::message(QStringLiteral("no transfers here"));
    }
    QString downloadMedia(const DownloadSpec&, const QString&, const QString&, const std::optional<QUrl>&, int,
                          TransferLimiter&, const ProgressHandler&, std::stop_token) override
    {
        throw DownloadError::message(QStringLiteral("no transfers here"));
    }
    QList<MediaVariant> variants(const DownloadSpec&, TransferLimiter&, std::stop_token) override
    {
        throw DownloadError::message(QStringLiteral("no inspections here"));
    }
    void replaceSource(const DownloadSpec& old, const QString& checkpoint, const QUrl& newURL, TransferLimiter&,
                       std::stop_token) override
    {
        rebase(checkpoint, QStringLiteral("url"), old.validatedURL().toString(QUrl::FullyEncoded),
               newURL.toString(QUrl::FullyEncoded));
        if (refuse_)
            throw DownloadError::sourceMismatch();
    }

private:
    bool refuse_;
};

// A media refresher that first lets the browser send the candidate's stream once more (a new
// receipt for the candidate while the refresher works), then re-bases the media checkpoint.
MediaRefresher handOverRefresher(std::shared_ptr<QPointer<AppController>> controller)
{
    return [controller](const DownloadSpec& old, const DownloadSpec& replacement, const QString& checkpoint,
                        const std::optional<QUrl>&, std::stop_token) -> std::optional<QUrl> {
        QMetaObject::invokeMethod(
            controller->data(),
            [controller] {
                AppController* c = controller->data();
                for (const DownloadRow& job : c->jobs()) {
                    if (job.id == kCandidate) {
                        DownloadSpec again{job.url, job.title,         job.kind, job.sourceURL, job.inlineManifest,
                                           job.headers, kSecondRequest};
                        c->enqueue(again);
                        return;
                    }
                }
            },
            Qt::BlockingQueuedConnection);
        rebase(checkpoint, QStringLiteral("manifestURL"), old.url, replacement.url);
        return kNewVariant;
    };
}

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

DownloadRow otherJob(const QString& downloads)
{
    DownloadRow row = makeJob(JobState::completed, QStringLiteral("https://example.com/done.bin"));
    row.id = kOther;
    row.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/done.bin"));
    return row;
}

// ---- the child side

int runChild()
{
    const QString scenario = qEnvironmentVariable("MORVANE_REFRESH_CHILD");
    const QString support = qEnvironmentVariable("MORVANE_REFRESH_SUPPORT");
    ControllerServices services = testServices();
    if (scenario == QLatin1String("file"))
        services.engine = makeEngineTransfers();
    else
        services.engine = std::make_shared<RebasingEngine>(true);
    auto holder = std::make_shared<QPointer<AppController>>();
    AppController controller(support, false, AppController::defaultPairingKeyProvider(),
                             AppController::defaultBrowserDownloadPresenter(), handOverRefresher(holder), services);
    *holder = &controller;
    if (scenario == QLatin1String("start"))
        return 3;
    if (controller.recordRecoveryBlocked())
        return 4;

    QObject::connect(&controller, &AppController::refreshingSourcesChanged, qApp, [&controller] {
        if (controller.refreshingSources().isEmpty())
            qApp->exit(3);
    });
    QTimer::singleShot(20000, qApp, [] { qApp->exit(5); });
    if (scenario == QLatin1String("media"))
        controller.restoreMediaDownload(kJob, kCandidate);
    else
        controller.replaceSource(QUuid(qEnvironmentVariable("MORVANE_REFRESH_JOB")),
                                 qEnvironmentVariable("MORVANE_REFRESH_NEW_URL"));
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

private:
    // Runs this program as a child that must die at `crashAt`.
    void crashChild(const QString& support, const QString& scenario, const QString& crashAt);
    QString link(const char* token) const;
    // Puts the paused partial download of initTestCase back in place.
    void restorePartialDownload();
    void prepareMedia(ControllerFixture& f);

    HttpTestServer server_;
    QByteArray body_;
    // A real partial download, paused, made once: its folder's files and its records.
    std::unique_ptr<ControllerFixture> real_;
    QUuid realJob_;
    QMap<QString, QByteArray> realFiles_;
};

void TestRefreshCrash::initTestCase()
{
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    QVERIFY(server_.start());
    body_ = generatedBytes(1536 * 1024, 9);
    HttpTestServer::Resource resource;
    resource.body = body_;
    resource.etag = "\"refresh-1\"";
    resource.bytesPerSecond = 512 * 1024;
    server_.setResource(QStringLiteral("/real/a.bin"), resource);

    real_ = std::make_unique<ControllerFixture>(true, true);
    realJob_ = real_->add(link("old"));
    QTRY_VERIFY_WITH_TIMEOUT(real_->job(realJob_).received >= 256 * 1024, 20000);
    real_->controller->pause(realJob_);
    QTRY_VERIFY_WITH_TIMEOUT(!real_->controller->hasWorker(realJob_), 10000);
    QCOMPARE(real_->job(realJob_).state, JobState::paused);
    real_->controller.reset();
    resource.bytesPerSecond = 0;
    server_.setResource(QStringLiteral("/real/a.bin"), resource);

    const QString folder = folderOf(real_->support, realJob_);
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        realFiles_.insert(QStringLiteral("/") + json::uuidText(realJob_) + QLatin1Char('/') + name,
                          readFile(folder + QLatin1Char('/') + name));
    realFiles_.insert(QLatin1Char('/') + kJobsFile, readFile(real_->support + QLatin1Char('/') + kJobsFile));
    const TransferCheckpoint checkpoint =
        TransferCheckpoint::decode(readFile(folder + QLatin1Char('/') + kFileCheckpointFile));
    QVERIFY(checkpoint.doneBytes() > 0 && !checkpoint.complete());
}

void TestRefreshCrash::cleanupTestCase()
{
    real_.reset();
    server_.stop();
}

QString TestRefreshCrash::link(const char* token) const
{
    return server_.url(QStringLiteral("/real/a.bin")).toString() + QStringLiteral("?token=") + QLatin1String(token);
}

void TestRefreshCrash::restorePartialDownload()
{
    real_->controller.reset();
    QVERIFY(QDir(folderOf(real_->support, realJob_)).removeRecursively());
    QDir().mkpath(folderOf(real_->support, realJob_));
    for (auto it = realFiles_.begin(); it != realFiles_.end(); ++it)
        writeFile(real_->support + it.key(), it.value());
    QFile::remove(real_->downloads + QStringLiteral("/a.bin"));
}

void TestRefreshCrash::prepareMedia(ControllerFixture& f)
{
    f.controller.reset();
    const QString folder = folderOf(f.support, kJob);
    QDir().mkpath(folder + QStringLiteral("/media-staging/track-0"));
    writeFile(folder + QLatin1Char('/') + kMediaCheckpointFile, mediaCheckpoint(kOldStream));
    writeFile(folder + QStringLiteral("/media-staging/track-0/000000.part"), generatedBytes(4096, 3));
    writeFile(folder + QStringLiteral("/media-staging/track-0/000001.part"), generatedBytes(8192, 4));
    const QList<DownloadRow> rows{oldMediaJob(f.downloads), otherJob(f.downloads), candidateRow(f.downloads)};
    writeJobRecords(JobArchive{rows, {{json::uuidText(kFirstRequest), kCandidate}}}.encode(),
                    f.support + QLatin1Char('/') + kJobsFile);
}

void TestRefreshCrash::crashChild(const QString& support, const QString& scenario, const QString& crashAt)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_REFRESH_CHILD"), scenario);
    env.insert(QStringLiteral("MORVANE_REFRESH_SUPPORT"), support);
    env.insert(QStringLiteral("MORVANE_REFRESH_NEW_URL"), link("new"));
    env.insert(QStringLiteral("MORVANE_REFRESH_JOB"), realJob_.toString());
    env.insert(QStringLiteral("MORVANE_CRASH_AT"), crashAt);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitStatus() == QProcess::CrashExit,
             qPrintable(QStringLiteral("%1 survived %2 (exit %3)").arg(scenario, crashAt).arg(child.exitCode())));
}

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

void TestRefreshCrash::crashLeavesOldOrNew()
{
    QFETCH(QString, scenario);
    QFETCH(QString, crashAt);
    QFETCH(QString, replayCrashAt);
    QFETCH(bool, newState);
    const bool media = scenario == QLatin1String("media");

    std::unique_ptr<ControllerFixture> own;
    ControllerFixture* f = real_.get();
    if (media) {
        own = std::make_unique<ControllerFixture>(false);
        f = own.get();
        prepareMedia(*f);
    } else {
        restorePartialDownload();
    }
    if (QTest::currentTestFailed())
        return;
    const QUuid id = media ? kJob : realJob_;
    const QString folder = folderOf(f->support, id);
    const QString records = f->support + QLatin1Char('/') + kJobsFile;
    const QString checkpoint = folder + QLatin1Char('/') + (media ? kMediaCheckpointFile : kFileCheckpointFile);
    const QString journal = folder + QLatin1Char('/') + kSourceRefreshFile;
    const DownloadRow old = JobArchive::decode(readFile(records)).jobs[0];
    const QByteArray oldCheckpoint = readFile(checkpoint);
    const QMap<QString, QByteArray> hashes = dataHashes(folder);
    QVERIFY(!hashes.isEmpty());

    crashChild(f->support, scenario, crashAt);
    if (!replayCrashAt.isEmpty() && !QTest::currentTestFailed())
        crashChild(f->support, QStringLiteral("start"), replayCrashAt);
    if (QTest::currentTestFailed())
        return;

    QByteArray firstStart;
    for (int start = 0; start < 2; ++start) {
        f->start();
        AppController& c = *f->controller;
        QVERIFY(!c.recordRecoveryBlocked());
        QVERIFY(!c.errorMessage());
        QVERIFY(!entryExists(journal));
        QCOMPARE(dataHashes(folder), hashes);

        const DownloadRow& job = f->job(id);
        if (!newState) {
            QVERIFY(job.sameFields(old));
            QCOMPARE(readFile(checkpoint), oldCheckpoint);
        } else if (media) {
            QCOMPARE(job.url, kNewStream);
            QCOMPARE(job.variantURL, std::optional<QUrl>(kNewVariant));
            QCOMPARE(readFile(checkpoint), mediaCheckpoint(kNewStream));
        } else {
            QCOMPARE(job.url, link("new"));
            const TransferCheckpoint before = TransferCheckpoint::decode(oldCheckpoint);
            const TransferCheckpoint after = TransferCheckpoint::decode(readFile(checkpoint));
            QCOMPARE(after.url, QUrl(link("new")).toString(QUrl::FullyEncoded));
            QVERIFY(after.pieces == before.pieces);
        }
        if (newState) {
            QCOMPARE(job.state, JobState::paused);
            QCOMPARE(job.autoResume, std::optional<bool>(false));
        }
        if (media) {
            QVERIFY(f->job(kOther).sameFields(otherJob(f->downloads)));
            if (newState)
                QVERIFY(c.jobs().size() == 2 && c.jobs()[0].id == kJob && c.jobs()[1].id == kOther);
            else
                QVERIFY(f->job(kCandidate).sameFields(candidateRow(f->downloads)));
            // Every receipt of the stream, also one taken while the refresher ran, points to
            // the job that holds it now.
            const QUuid owner = newState ? kJob : kCandidate;
            QCOMPARE(c.receipts().value(json::uuidText(kFirstRequest)), owner);
            const QString second = json::uuidText(kSecondRequest);
            QVERIFY(!c.receipts().contains(second) || c.receipts().value(second) == owner);
        }
        // A second start changes nothing.
        if (start == 0)
            firstStart = readFile(records);
        else
            QCOMPARE(readFile(records), firstStart);
    }

    if (!media) {
        // The kept or re-based checkpoint resumes into the original file.
        f->controller->launch();
        f->controller->resume(id);
        QTRY_COMPARE_WITH_TIMEOUT(f->job(id).state, JobState::completed, 30000);
        QCOMPARE(sha256(readFile(f->job(id).fileURL->toLocalFile())), sha256(body_));
        f->controller.reset();
    }
}

void TestRefreshCrash::failedJournalRemovalRollsBack_data()
{
    QTest::addColumn<bool>("media");
    QTest::newRow("file") << false;
    QTest::newRow("media") << true;
}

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
    f.controller.reset();
    writeJobRecords(JobArchive{rows, {{json::uuidText(kFirstRequest), kCandidate}}}.encode(),
                    f.support + QLatin1Char('/') + kJobsFile);
    f.start();
    const DownloadRow before = f.job(kJob);

    testhooks::armFailure(media ? QStringLiteral("media refresh: removing journal")
                                : QStringLiteral("file refresh: removing journal"));
    if (media) {
        f->restoreMediaDownload(kJob, kCandidate);
        QTRY_COMPARE(refresher->count(), 1);
        // A receipt the candidate gains meanwhile goes back to it with the rollback.
        DownloadSpec again{candidate.url, candidate.title, candidate.kind, candidate.sourceURL, std::nullopt,
                           candidate.headers, kSecondRequest};
        QCOMPARE(f->enqueue(again), kCandidate);
        refresher->release(kNewVariant, {}, mediaCheckpoint(kNewStream));
    } else {
        f->replaceSource(kJob, kNew);
        QTRY_COMPARE(f.engine->count(), 1);
        writeFile(checkpoint, fileCheckpoint(kNew));
        f.engine->succeed(0);
    }
    QTRY_VERIFY(f->refreshingSources().isEmpty());
    testhooks::disarm();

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
    QTest::addColumn<bool>("recordsUntouched");
    QTest::newRow("reading") << "replay: journal read" << true;
    QTest::newRow("writing the checkpoint") << "renaming checkpoint.json" << true;
    QTest::newRow("saving the records") << "renaming jobs.json" << true;
    QTest::newRow("removing the journal") << "replay: removing journal" << false;
}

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
    QVERIFY(f->refreshingSources().isEmpty());
    QCOMPARE(f.engine->count(), 0);
    QCOMPARE(readFile(checkpoint), QByteArray("appeared"));
    QCOMPARE(f.job(kJob).url, QStringLiteral("https://example.com/files/a.bin?token=other"));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("MORVANE_REFRESH_CHILD"))
        return runChild();
    TestRefreshCrash test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_refresh_crash.moc"
