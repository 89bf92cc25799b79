// Link refresh: the journal and its replay, file link refresh through the engine, media link
// refresh through the refresher, driven through a scripted engine and refresher.

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"
#include "media/source_refresh_recovery.h"
#include "support/controller_fixture.h"
#include "support/http_test_server.h"
#include "support/scripted_refresher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QtTest>

using namespace tolvern;
using testsupport::HttpTestServer;
using testsupport::generatedBytes;

namespace {

// Receipt keys: request ids in their upper-case text.
const QString kReceiptR = QStringLiteral("0A000000-0000-4000-8000-000000000000");
// The receipt keys R1 to R3 differ only in their last digit. In the replay test, R1 is stored for
// the old job and is also claimed by a media journal's candidate receipts, so the test can see
// which owner the replay keeps. R2 and R3 each have a single owner.
const QString kReceiptR1 = QStringLiteral("0A000000-0000-4000-8000-000000000001");
const QString kReceiptR2 = QStringLiteral("0A000000-0000-4000-8000-000000000002");
const QString kReceiptR3 = QStringLiteral("0A000000-0000-4000-8000-000000000003");

// kOld and kNew share scheme, host, port and path and differ only in the query token. Without a
// checkpoint this change is accepted at once. With a checkpoint it goes through the engine.
const QString kOld = QStringLiteral("https://example.com/files/a.bin?token=old");
const QString kNew = QStringLiteral("https://example.com/files/a.bin?token=new");
// These bytes are written as a file checkpoint and later compared byte for byte. Any rewrite that
// a refresh leaves behind and a replay fails to undo therefore shows as a mismatch.
const QByteArray kCheckpoint = R"({"url":"https://example.com/files/a.bin?token=old","done":[0,4096]})";

// Like the file links, the old and new stream links share origin and path and differ only in the
// sig query. That is enough for a stream to count as a refresh target even when no page is known.
const QString kOldStream = QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=old");
const QString kNewStream = QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=new");
// Both mediaJob and mediaSpec default to this page. A request built by mediaSpec() therefore finds
// a job built by mediaJob() through the page.
const QString kPage = QStringLiteral("https://video.example.com/watch?v=1");
// The media checkpoint file must exist for a media job to be offered as a refresh target. Without
// it, a link edit of a media job is refused.
const QByteArray kMediaCheckpoint = R"({"manifestURL":"https://cdn.example.com/v/index.m3u8?sig=old","tracks":[]})";

// The error shown after a refused or failed refresh is one of these prefixes followed by the
// refusal's description. Several tests compare the whole text with equality, so the prefixes must
// match the controller's wording exactly.
const QString kReplayedPrefix = QStringLiteral("链接未更新，已保留原链接与断点：");
const QString kMediaReplayedPrefix = QStringLiteral("未更新媒体链接，原任务和断点已保留：");
// This message is shown when replaying a file journal could not save the records. It must survive
// later refused saves and the clearing of the error.
const QString kFileReplayFailed =
    QStringLiteral("换源恢复未完成，已停止自动下载并保留恢复文件。请修复磁盘空间或权限后重开 App。");
const QString kMediaReplayFailed =
    QStringLiteral("媒体换源恢复未完成，已停止自动下载并保留恢复文件。请检查磁盘空间与权限后重开应用。");

// The Cookie entry is a credential header. It stays on the row in memory, but the journal round
// trip shows that the encoded form drops it. This is why tests compare some rows against before
// and others against before.stored().
QMap<QString, QString> browserHeaders()
{
    return {{QStringLiteral("Cookie"), QStringLiteral("sid=secret")},
            {QStringLiteral("Referer"), QStringLiteral("https://example.com/")}};
}

// Each call creates a new request id, so two specs made here never share a receipt. The kind is
// "file" and the page is a plain example page.
DownloadSpec fileSpec(const QString& url = kOld)
{
    return DownloadSpec{url, QStringLiteral("a.bin"), QStringLiteral("file"), QStringLiteral("https://example.com/page"),
                        std::nullopt, browserHeaders(), QUuid::createUuid()};
}

// This uses the live controller's job folder. Where the controller has just been reset, tests
// build the same path from f.support and json::uuidText instead.
QString journalPath(ControllerFixture& f, const QUuid& id)
{
    return f->jobFolder(id) + QLatin1Char('/') + kSourceRefreshFile;
}

// The media flag only chooses between the media and the file checkpoint file name inside the same
// job folder.
QString checkpointPath(ControllerFixture& f, const QUuid& id, bool media = false)
{
    return f->jobFolder(id) + QLatin1Char('/') + (media ? kMediaCheckpointFile : kFileCheckpointFile);
}

// The parent folders are created first because a seeded job's folder does not exist until
// something is written into it.
void putFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path, bytes);
}

// A paused file job made by intake, so it still holds its cookie in memory.
QUuid addPausedFile(ControllerFixture& f, const DownloadSpec& spec = fileSpec())
{
    // The batch is scheduled an hour ahead, so the job stays queued and never reaches the engine
    // before the pause. The pause makes it a paused file job that no engine call has touched.
    const QUuid id = f->enqueueBatch({spec}, f.now().adding(3600), kDefaultQueueName, std::nullopt).first();
    f->pause(id);
    return id;
}

// Replaces the records on disk and starts a fresh controller on them.
void seed(ControllerFixture& f, const QList<DownloadRow>& jobs, const QMap<QString, QUuid>& receipts = {})
{
    // The running controller goes away before the records are replaced, so it cannot save over
    // them. start() then builds a new controller that reads these records and replays any journals
    // found in job folders.
    f.controller.reset();
    // Jobs and receipts are encoded together as one archive, which is what a running controller
    // stores at kJobsFile.
    writeJobRecords(JobArchive{jobs, receipts}.encode(), f.support + QLatin1Char('/') + kJobsFile);
    f.start();
}

// The defaults give a paused, manually paused, half-received HLS job with a chosen variant, a page
// and Referer headers. Once its media checkpoint file exists, it is eligible as a refresh target.
DownloadRow mediaJob(const QString& kind = QStringLiteral("hls"), const QString& url = kOldStream,
                     std::optional<QString> page = kPage)
{
    DownloadRow row = makeJob(JobState::paused, url);
    row.kind = kind;
    row.title = QStringLiteral("clip.mp4");
    row.sourceURL = page;
    row.headers = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://video.example.com/")}};
    row.variantURL = QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=old"));
    row.awaitingSelection = false;
    // A restore keeps this flag on the old job. restoreMovesOldJobOntoNewLink checks that it is
    // still true afterwards.
    row.manuallyPaused = true;
    row.received = 5000;
    row.total = 10000;
    row.requestID = QUuid::createUuid();
    return row;
}

// The Referer differs from the one mediaJob uses. This lets tests tell whose headers a restored
// job ended up with.
DownloadSpec mediaSpec(const QString& url = kNewStream, std::optional<QString> page = kPage,
                       const QString& kind = QStringLiteral("hls"))
{
    return DownloadSpec{url,          QStringLiteral("clip"), kind, page, std::nullopt,
                        QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://video.example.com/?2")}},
                        QUuid::createUuid()};
}

// This is the form a row takes after a replay or a refused refresh: paused, no automatic
// resumption, zero speed. Every other field, including any error text, stays as it was.
DownloadRow pausedCopy(DownloadRow row)
{
    row.state = JobState::paused;
    row.autoResume = false;
    row.speed = 0;
    return row;
}

// Returns null when no listed job has the id. Tests use it to assert that a row has been removed.
const DownloadRow* listed(ControllerFixture& f, const QUuid& id)
{
    for (const DownloadRow& job : f->jobs())
        if (job.id == id)
            return &job;
    return nullptr;
}

// The raw JSON is read so that tests can check which keys are absent. Decoding would not show that
// difference.
QJsonObject journalObject(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

} // namespace

class TestSourceRefresh : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Starts the local HTTP server that the real-engine tests share. Each of those tests registers
    // resources under its own path prefix.
    void initTestCase();
    void cleanupTestCase();

    // The journal and its replay
    void journalRoundTrip();
    void replayAtStart_data();
    void replayAtStart();
    void refusedJournalBlocksStart_data();
    void refusedJournalBlocksStart();
    void startStopsAtFirstFailingJournal();
    void replayWithoutJournalSavesNothing();
    void replayForUnlistedJob();

    // File link refresh
    void fileRefreshRebasesCheckpoint_data();
    void fileRefreshRebasesCheckpoint();
    void fileRefreshWithoutCheckpoint_data();
    void fileRefreshWithoutCheckpoint();
    void engineRefusalRestoresJobAndCheckpoint();
    void realEngineVerifiesTheNewLink_data();
    void realEngineVerifiesTheNewLink();
    void jobFolderSwappedForLinkDuringRefresh();
    void realMediaEngineVerifiesTheNewStream_data();
    void realMediaEngineVerifiesTheNewStream();
    void guards_data();
    void guards();
    void journalGoneAtCommitCountsAsDeleted();
    void failedFileReplayBlocksRecords();

    // Media link refresh
    void targets_data();
    void targets();
    void pendingSourceRefresh();
    void restoreMovesOldJobOntoNewLink();
    void receiptsAddedDuringRefresherSurvive_data();
    void receiptsAddedDuringRefresherSurvive();
    void refresherRefusalKeepsCheckpoint();
    void linkEditorRefreshOfMediaJob();
    void mediaRefreshNeedsCheckpoint();
    void restoreOfNoLongerEligibleTargetDoesNothing();
    void failedMediaReplayHaltsWork();
    void startAsNewMediaDownload_data();
    void startAsNewMediaDownload();

private:
    // Serves the media fixture folder `name` under `prefix`.
    void serveStream(const QString& prefix, const QString& name);
    // The hash of the file a whole, uninterrupted download of the fixture stream "ts" gives.
    void downloadWholeStream();

    // All test functions share one server. Data rows use static counters or distinct prefixes so
    // that resources registered by earlier rows do not answer later ones.
    HttpTestServer server_;
    // Stays empty until downloadWholeStream first runs. After that, every data row reuses the
    // cached hash instead of downloading again.
    QByteArray wholeStreamHash_;
};

void TestSourceRefresh::initTestCase()
{
    // Both spellings are set so that requests to the local server never go through a proxy taken
    // from the environment.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
    QVERIFY(server_.start());
}

void TestSourceRefresh::cleanupTestCase()
{
    server_.stop();
}

// ---- journal

void TestSourceRefresh::journalRoundTrip()
{
    // The round trip covers all four parts of a journal: the row, a checkpoint, a candidate row
    // and candidate receipts.
    SourceRefreshRecovery journal;
    journal.row = makeFullJob();
    // The Cookie header is added only to show that encoding drops credential headers. The decoded
    // row therefore equals journal.row.stored(), not the row itself.
    journal.row.headers->insert(QStringLiteral("Cookie"), QStringLiteral("sid=1"));
    journal.row.speed = 12.5;
    // The explicit length of 10 keeps the leading NUL byte. The checkpoint is stored as a Base64
    // string, so arbitrary bytes survive the JSON encoding.
    journal.checkpoint = QByteArray("\x00\x01\xff binary", 10);
    journal.candidate = makeJob(JobState::paused);
    journal.candidateReceipts = QMap<QString, QUuid>{{kReceiptR, journal.candidate->id}};

    // The decoded candidate is compared against the in-memory candidate, not its stored() form,
    // because makeJob gives it no credential headers to drop.
    const SourceRefreshRecovery back = SourceRefreshRecovery::decode(journal.encode());
    QVERIFY(back.row.sameFields(journal.row.stored()));
    QVERIFY(!back.row.headers->contains(QStringLiteral("Cookie")));
    QCOMPARE(back.checkpoint, journal.checkpoint);
    QVERIFY(back.candidate->sameFields(*journal.candidate));
    QCOMPARE(back.candidateReceipts, journal.candidateReceipts);
    QCOMPARE(QJsonDocument::fromJson(journal.encode()).object().value(QStringLiteral("checkpoint")).toString(),
             QString::fromLatin1(journal.checkpoint->toBase64()));

    // Absent parts stay absent; an empty receipt object stays an empty object.
    SourceRefreshRecovery bare{makeJob(), std::nullopt, std::nullopt, QMap<QString, QUuid>{}};
    // Absent optionals are left out of the JSON entirely. An empty receipt map is still written as
    // an empty object, so "no receipts" and "no candidate receipts part" stay distinguishable.
    const QJsonObject o = QJsonDocument::fromJson(bare.encode()).object();
    QVERIFY(!o.contains(QStringLiteral("checkpoint")));
    QVERIFY(!o.contains(QStringLiteral("candidate")));
    QCOMPARE(o.value(QStringLiteral("candidateReceipts")).toObject(), QJsonObject());
    const SourceRefreshRecovery bareBack = SourceRefreshRecovery::decode(bare.encode());
    QVERIFY(!bareBack.checkpoint && !bareBack.candidate);
    // After decoding, the receipts are present but empty rather than nullopt. A media link-editor
    // refresh relies on this: its journal holds an empty object, while a file refresh omits the
    // key.
    QVERIFY(bareBack.candidateReceipts && bareBack.candidateReceipts->isEmpty());
}

void TestSourceRefresh::replayAtStart_data()
{
    // Columns: media, whether the journal carries a checkpoint, and whether the candidate is still
    // listed in the records when the controller starts.
    QTest::addColumn<bool>("media");
    QTest::addColumn<bool>("withCheckpoint");
    QTest::addColumn<bool>("candidateListed");
    QTest::newRow("file without checkpoint") << false << false << false;
    QTest::newRow("file with checkpoint") << false << true << false;
    QTest::newRow("media, candidate listed") << true << true << true;
    QTest::newRow("media, candidate removed meanwhile") << true << true << false;
}

void TestSourceRefresh::replayAtStart()
{
    QFETCH(bool, media);
    QFETCH(bool, withCheckpoint);
    QFETCH(bool, candidateListed);
    ControllerFixture f;

    // The file case starts from a failed job so the replay can be seen turning any state into
    // paused.
    const DownloadRow old = media ? mediaJob() : makeJob(JobState::failed, kOld);
    // current stands for records that were saved with the new link while the journal stayed
    // behind. Its queued state and automatic resumption must not survive the replay.
    DownloadRow current = old;
    current.url = media ? kNewStream : kNew;
    current.state = JobState::queued;
    current.autoResume = true;
    // The candidate is the row the journal recorded for a media restore, so it is marked as
    // awaiting a refresh.
    DownloadRow candidate = mediaJob(QStringLiteral("hls"), kNewStream);
    candidate.awaitingSourceRefresh = true;
    // The listed candidate differs only in title. The check that the job equals candidate
    // therefore proves the replay writes back the journal's copy instead of keeping the listed
    // one.
    DownloadRow changedCandidate = candidate;
    changedCandidate.title = QStringLiteral("changed");
    const DownloadRow other = makeJob(JobState::paused, QStringLiteral("https://example.com/other.bin"));

    QList<DownloadRow> rows{current, other};
    // When listed, the candidate sits between current and other. When it is missing, the replay
    // appends it, which is what the later last-id check distinguishes.
    if (media && candidateListed)
        rows.insert(1, changedCandidate);
    // R1 points to the old job in the records. The media journal's candidate receipts move R1 to
    // the candidate and add R3.
    const QMap<QString, QUuid> receipts{{kReceiptR1, old.id}, {kReceiptR2, other.id}};

    // The journal starts with the old row only. The checkpoint, candidate and candidate receipts
    // are filled in per data row below.
    SourceRefreshRecovery journal{old, std::nullopt, std::nullopt, std::nullopt};
    const QByteArray bytes = media ? kMediaCheckpoint : kCheckpoint;
    if (withCheckpoint)
        journal.checkpoint = bytes;
    if (media) {
        journal.candidate = candidate;
        journal.candidateReceipts = QMap<QString, QUuid>{{kReceiptR1, candidate.id}, {kReceiptR3, candidate.id}};
    }
    f.controller.reset();
    // The controller is gone, so the job folder path is built from the support folder and the id's
    // text.
    putFile(f.support + QLatin1Char('/') + json::uuidText(old.id) + QLatin1Char('/') + kSourceRefreshFile,
            journal.encode());
    // The checkpoint on disk holds different bytes from the journal's. The replay must put the
    // journal's bytes back in their place.
    if (withCheckpoint)
        putFile(f.support + QLatin1Char('/') + json::uuidText(old.id) + QLatin1Char('/')
                    + (media ? kMediaCheckpointFile : kFileCheckpointFile),
                "rebased by the engine");
    // Starting the controller here triggers the replay of the journal just written.
    seed(f, rows, receipts);

    // A successful replay leaves the records unblocked and removes the journal file.
    QVERIFY(!f->recordRecoveryBlocked());
    QVERIFY(!entryExists(journalPath(f, old.id)));
    // Whatever it was before, the replayed job is paused without automatic resumption.
    QVERIFY(f.job(old.id).sameFields(pausedCopy(old)));
    QVERIFY(f.job(other.id).sameFields(other));
    // When the journal has no checkpoint, none is written into the job folder. In that row none
    // was put there either, so the file stays absent.
    if (withCheckpoint)
        QCOMPARE(readFile(checkpointPath(f, old.id, media)), bytes);
    else
        QVERIFY(!entryExists(checkpointPath(f, old.id)));

    // A media replay puts the journal's candidate back. The candidate's receipts override the
    // stored ones: R1 goes from the old job to the candidate.
    if (media) {
        QVERIFY(f.job(candidate.id).sameFields(candidate));
        QCOMPARE(f->jobs().last().id, candidateListed ? other.id : candidate.id);
        QCOMPARE(f->receipts().value(kReceiptR1), candidate.id);
        QCOMPARE(f->receipts().value(kReceiptR3), candidate.id);
    } else {
        // A file journal has no candidate receipts, so the receipt stored for the old job stays.
        QCOMPARE(f->receipts().value(kReceiptR1), old.id);
    }
    QCOMPARE(f->receipts().value(kReceiptR2), other.id);
    // The replay saves the records. Index 0 is the old job because current stood first in the
    // seeded list.
    const JobArchive stored = f.stored();
    QCOMPARE(stored.jobs.size(), f->jobs().size());
    QVERIFY(stored.jobs[0].sameFields(pausedCopy(old).stored()));
    QCOMPARE(stored.receipts, f->receipts());
}

void TestSourceRefresh::refusedJournalBlocksStart_data()
{
    // The byte column holds either a finished journal or a marker word that the test replaces
    // using the job's own id. mismatch marks rows whose error ends with the source-mismatch
    // description.
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<bool>("mismatch");
    // stranger's id is not the id of the folder the journal is written into, which counts as a
    // source mismatch.
    const DownloadRow stranger = makeJob(JobState::paused);
    QTest::newRow("row of another job") << SourceRefreshRecovery{stranger, kCheckpoint, {}, {}}.encode() << true;
    // The first 40 bytes of a valid journal are not complete JSON.
    QTest::newRow("truncated") << SourceRefreshRecovery{stranger, kCheckpoint, {}, {}}.encode().left(40) << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The remaining rows get the job's own id filled in by the test.
    QTest::newRow("candidate with the job's id") << QByteArray("candidate") << true;
    // The checkpoint field is replaced by text containing a character outside the Base64 alphabet.
    QTest::newRow("checkpoint not Base64") << QByteArray("base64") << false;
}

void TestSourceRefresh::refusedJournalBlocksStart()
{
    QFETCH(QByteArray, journal);
    QFETCH(bool, mismatch);
    ControllerFixture f;
    const DownloadRow job = makeJob(JobState::paused, kNew);
    QByteArray content = journal;
    if (journal == "candidate") {
        // The candidate has the same id as the replayed row, which is refused with a source
        // mismatch.
        content = SourceRefreshRecovery{job, kCheckpoint, job, QMap<QString, QUuid>{}}.encode();
    } else if (journal == "base64") {
        QJsonObject o = QJsonDocument::fromJson(SourceRefreshRecovery{job, kCheckpoint, {}, {}}.encode()).object();
        o.insert(QStringLiteral("checkpoint"), QStringLiteral("eyJ1cmwiOi*="));
        content = json::compact(o);
    }
    f.controller.reset();
    putFile(f.support + QLatin1Char('/') + json::uuidText(job.id) + QLatin1Char('/') + kSourceRefreshFile, content);
    // The existing checkpoint must stay untouched when the journal is refused.
    putFile(f.support + QLatin1Char('/') + json::uuidText(job.id) + QLatin1Char('/') + kFileCheckpointFile, "current");
    seed(f, {job});
    // Snapshot of the records right after the refused start. Nothing later in the run may change
    // them.
    const QByteArray records = readFile(f->records());

    // A refused journal blocks record recovery and pauses the queue. The journal, the checkpoint
    // and the listed link all stay as they were on disk.
    QVERIFY(f->recordRecoveryBlocked());
    QVERIFY(f->queuePaused());
    QVERIFY(f->errorMessage()->startsWith(QStringLiteral("任务记录恢复失败，已停止自动下载并保留原文件：")));
    if (mismatch)
        QVERIFY(f->errorMessage()->endsWith(DownloadError::sourceMismatch().description()));
    QCOMPARE(readFile(journalPath(f, job.id)), content);
    QCOMPARE(readFile(checkpointPath(f, job.id)), QByteArray("current"));
    QCOMPARE(f.job(job.id).url, kNew);

    // Nothing rewrites the records or starts a refresh for the rest of the run.
    f->replaceSource(job.id, kOld);
    f->saveReportingError();
    QCOMPARE(f.engine->count(), 0);
    QCOMPARE(readFile(f->records()), records);
}

void TestSourceRefresh::startStopsAtFirstFailingJournal()
{
    ControllerFixture f;
    // Job a gets an unreadable journal and job b a valid one. Started in this order, the failure
    // on a leaves b's journal unreplayed.
    const DownloadRow a = makeJob(JobState::paused, kNew);
    const DownloadRow b = makeJob(JobState::queued, kNew);
    DownloadRow bOld = b;
    bOld.url = kOld;
    f.controller.reset();
    const QString aJournal = f.support + QLatin1Char('/') + json::uuidText(a.id) + QLatin1Char('/') + kSourceRefreshFile;
    const QString bJournal = f.support + QLatin1Char('/') + json::uuidText(b.id) + QLatin1Char('/') + kSourceRefreshFile;
    putFile(aJournal, "{");
    putFile(bJournal, SourceRefreshRecovery{bOld, kCheckpoint, {}, {}}.encode());
    seed(f, {a, b});
    const QByteArray records = readFile(f->records());

    QVERIFY(f->recordRecoveryBlocked());
    // b's journal is kept and its checkpoint was never written, so the replay stopped before b.
    // Every listed job is paused regardless of its stored state.
    QVERIFY(entryExists(bJournal));
    QVERIFY(!entryExists(checkpointPath(f, b.id)));
    for (const DownloadRow& job : f->jobs())
        QCOMPARE(job.state, JobState::paused);
    QCOMPARE(f.job(b.id).url, kNew);
    QCOMPARE(readFile(f->records()), records);

    // With the fault mended, the next start replays both.
    putFile(aJournal, SourceRefreshRecovery{a, std::nullopt, {}, {}}.encode());
    f.start();
    QVERIFY(!f->recordRecoveryBlocked());
    QVERIFY(!entryExists(aJournal) && !entryExists(bJournal));
    QCOMPARE(f.job(b.id).url, kOld);
    QCOMPARE(readFile(checkpointPath(f, b.id)), kCheckpoint);
}

void TestSourceRefresh::replayWithoutJournalSavesNothing()
{
    ControllerFixture f;
    const QUuid id = addPausedFile(f);
    // After breakRecords any save throws. Replaying a job that has no journal must therefore
    // return before trying to save.
    f.breakRecords();
    f->recoverSourceRefresh(id); // a save would throw
    QCOMPARE(f.job(id).url, kOld);
}

// The journal belongs to a job that is not listed. The replay restores its candidate, checkpoint
// and receipts but does not add the job itself back.
void TestSourceRefresh::replayForUnlistedJob()
{
    ControllerFixture f;
    const DownloadRow gone = mediaJob();
    DownloadRow candidate = mediaJob(QStringLiteral("hls"), kNewStream);
    candidate.awaitingSourceRefresh = true;
    putFile(journalPath(f, gone.id),
            SourceRefreshRecovery{gone, kMediaCheckpoint, candidate,
                                  QMap<QString, QUuid>{{kReceiptR, candidate.id}}}.encode());
    f->recoverSourceRefresh(gone.id);
    QVERIFY(!listed(f, gone.id));
    QVERIFY(f.job(candidate.id).sameFields(candidate));
    QCOMPARE(readFile(checkpointPath(f, gone.id, true)), kMediaCheckpoint);
    QCOMPARE(f.stored().receipts.value(kReceiptR), candidate.id);
    QVERIFY(!entryExists(journalPath(f, gone.id)));
}

// ---- file link refresh

void TestSourceRefresh::fileRefreshRebasesCheckpoint_data()
{
    // Columns: whether the job failed before the refresh, and the link to move to.
    QTest::addColumn<bool>("failedBefore");
    QTest::addColumn<QString>("newLink");
    QTest::newRow("paused job") << false << kNew;
    QTest::newRow("failed job") << true << kNew;
    // Credential headers stay with the old host.
    QTest::newRow("link on another host") << false << QStringLiteral("https://mirror.example.net/files/a.bin?token=new");
}

void TestSourceRefresh::fileRefreshRebasesCheckpoint()
{
    QFETCH(bool, failedBefore);
    QFETCH(QString, newLink);
    ControllerFixture f;
    const DownloadSpec spec = fileSpec();
    QUuid id;
    // A failed job comes from a real start that the scripted engine fails with HTTP 403. The
    // paused case comes from intake and never calls the engine.
    if (failedBefore) {
        id = f.add(kOld);
        QTRY_COMPARE(f.engine->count(), 1);
        f.engine->fail(0, std::make_exception_ptr(HttpStatusError(403)));
        QTRY_COMPARE(f.job(id).state, JobState::failed);
    } else {
        id = addPausedFile(f, spec);
    }
    // Baseline engine call count: 1 after the failed start, 0 for the paused job. The refresh adds
    // exactly one call.
    const int calls = f.engine->count();
    putFile(checkpointPath(f, id), kCheckpoint);
    const DownloadRow before = f.job(id);

    // The refresh runs through the engine. The engine gets the job's old link, headers, request id
    // and page, the checkpoint path, and the new link as its variant URL.
    f->replaceSource(id, newLink);
    QVERIFY(f->refreshingSources().contains(id));
    QTRY_COMPARE(f.engine->count(), calls + 1);
    const auto call = f.engine->call(calls);
    QCOMPARE(call->spec.url, kOld);
    QCOMPARE(call->spec.headers, before.headers);
    QCOMPARE(call->spec.requestID, before.requestID);
    QCOMPARE(call->spec.sourceURL, before.sourceURL);
    QCOMPARE(call->checkpoint, checkpointPath(f, id));
    QCOMPARE(call->variantURL, std::optional<QUrl>(QUrl(newLink)));

    // The journal is in place, private from its creation, before the engine runs.
    const QString journal = journalPath(f, id);
    // Mode 0600 means the journal is readable and writable by the owner only, from the moment it
    // is created.
    QCOMPARE(permissionsOf(journal), 0600);
    const SourceRefreshRecovery written = SourceRefreshRecovery::decode(readFile(journal));
    // The journal holds the row's stored form, so the Cookie header is not written to disk.
    QVERIFY(written.row.sameFields(before.stored()));
    QCOMPARE(written.checkpoint, std::optional<QByteArray>(kCheckpoint));
    // A file refresh writes neither a candidate nor candidate receipts. This is what tells the
    // replay that it is a file journal.
    QVERIFY(!journalObject(journal).contains(QStringLiteral("candidateReceipts")));
    QVERIFY(!journalObject(journal).contains(QStringLiteral("candidate")));

    // Other commands leave a job under refresh alone.
    f->resume(id);
    f->remove(id);
    QCOMPARE(f.job(id).state, before.state);

    // Once the engine reports success, the controller commits: the link changes, the journal is
    // removed and the records are saved.
    f.engine->succeed(calls);
    QTRY_VERIFY(f->refreshingSources().isEmpty());
    const DownloadRow& after = f.job(id);
    // The committed link is the fully encoded form of the given text, not the text itself.
    QCOMPARE(after.url, QUrl(newLink).toString(QUrl::FullyEncoded));
    QCOMPARE(after.state, JobState::paused);
    QCOMPARE(after.autoResume, std::optional<bool>(false));
    QCOMPARE(after.manuallyPaused, before.manuallyPaused);
    QVERIFY(!after.error);
    // On the same host the in-memory headers, Cookie included, are kept. A link on another host
    // gets only the stored headers, so the credential stays with the old host.
    QCOMPARE(after.headers, newLink == kNew ? before.headers : before.stored().headers);
    QVERIFY(!entryExists(journal));
    QCOMPARE(f.stored().jobs[0].url, after.url);
    QVERIFY(!f->errorMessage());
    // The verification call leaves no worker behind. The job is not downloading after the commit.
    QVERIFY(!f->hasWorker(id));
}

void TestSourceRefresh::fileRefreshWithoutCheckpoint_data()
{
    // Without a checkpoint there is nothing for the engine to verify. The link is judged at once:
    // an empty refusal means accepted, otherwise the refusal's description is expected.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("refusal");
    const QString mismatch = DownloadError::sourceMismatch().description();
    QTest::newRow("another query") << QStringLiteral("https://example.com/files/a.bin?token=xyz") << QString();
    // An upper-case host, the default port written out and a percent-encoded path all normalize to
    // the old link's origin and path, so this counts as the same file.
    QTest::newRow("encoded path alike") << QStringLiteral("https://EXAMPLE.com:443/files/%61.bin") << QString();
    QTest::newRow("another path") << QStringLiteral("https://example.com/files/b.bin?token=old") << mismatch;
    QTest::newRow("another port") << QStringLiteral("https://example.com:8443/files/a.bin") << mismatch;
    QTest::newRow("another scheme") << QStringLiteral("http://example.com/files/a.bin") << mismatch;
    // A scheme other than http or https is refused by link validation before any comparison with
    // the old link.
    QTest::newRow("not a web link") << QStringLiteral("ftp://example.com/files/a.bin")
                                    << DownloadError::message(QStringLiteral("下载链接无效：只支持带主机名的 http 或 https 链接。")).description();
}

void TestSourceRefresh::fileRefreshWithoutCheckpoint()
{
    QFETCH(QString, link);
    QFETCH(QString, refusal);
    ControllerFixture f;
    const QUuid id = addPausedFile(f);
    const DownloadRow before = f.job(id);

    // Without a checkpoint the refresh finishes synchronously, so nothing is left refreshing and
    // no engine call is made.
    f->replaceSource(id, link);
    QVERIFY(f->refreshingSources().isEmpty());
    QCOMPARE(f.engine->count(), 0);
    QVERIFY(!entryExists(journalPath(f, id)));
    QVERIFY(!entryExists(checkpointPath(f, id)));
    if (refusal.isEmpty()) {
        QCOMPARE(f.job(id).url, QUrl(link).toString(QUrl::FullyEncoded));
        QVERIFY(!f->errorMessage());
    } else {
        // A refusal is reported with the file replay prefix, and the job ends up paused without
        // automatic resumption. The stored records keep the old link.
        QCOMPARE(*f->errorMessage(), kReplayedPrefix + refusal);
        QVERIFY(f.job(id).sameFields(pausedCopy(before)));
        QCOMPARE(f.stored().jobs[0].url, kOld);
    }
}

void TestSourceRefresh::engineRefusalRestoresJobAndCheckpoint()
{
    ControllerFixture f;
    const QUuid id = addPausedFile(f);
    putFile(checkpointPath(f, id), kCheckpoint);
    const DownloadRow before = f.job(id);

    f->replaceSource(id, kNew);
    QTRY_COMPARE(f.engine->count(), 1);
    // Whatever the engine left in the checkpoint before it gave up is undone.
    writeFile(checkpointPath(f, id), "half rewritten");
    f.engine->fail(0, std::make_exception_ptr(DownloadError::sourceMismatch()));
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    // The replay puts back the checkpoint saved in the journal and then removes the journal.
    QCOMPARE(readFile(checkpointPath(f, id)), kCheckpoint);
    QVERIFY(!entryExists(journalPath(f, id)));
    QCOMPARE(*f->errorMessage(), kReplayedPrefix + DownloadError::sourceMismatch().description());
    // The job in memory is the one from before, credential headers included.
    QVERIFY(f.job(id).sameFields(pausedCopy(before)));
    QCOMPARE(f.job(id).headers->value(QStringLiteral("Cookie")), QStringLiteral("sid=secret"));
    QVERIFY(f.stored().jobs[0].sameFields(pausedCopy(before).stored()));
}

void TestSourceRefresh::realEngineVerifiesTheNewLink_data()
{
    // Columns: a tag naming what the server changes for the new link, and a fragment expected in
    // the refusal message.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refusal"); // a part of the refusal's text; empty = accepted
    QTest::newRow("same file under a new token") << "token" << "";
    QTest::newRow("other length") << "length" << "大小";
    QTest::newRow("same length, other bytes, no entity tag") << "bytes" << "ETag";
    QTest::newRow("other entity tag") << "etag" << "ETag";
    QTest::newRow("no range support") << "ranges" << "断点续传";
    QTest::newRow("not found") << "missing" << "404";
    QTest::newRow("same file under another path") << "path" << "同一路径";
}

void TestSourceRefresh::realEngineVerifiesTheNewLink()
{
    QFETCH(QString, change);
    QFETCH(QString, refusal);
    const bool accepted = refusal.isEmpty();
    // The static counter gives each data row its own path prefix on the shared server.
    static int row = 0;
    const QString base = QStringLiteral("/verify-%1").arg(++row);
    // 1 MiB of bytes generated from seed 21, so the same body can be produced again for
    // comparison.
    const QByteArray body = generatedBytes(1024 * 1024, 21);
    HttpTestServer::Resource original;
    original.body = body;
    original.etag = "\"v1\"";
    // The throttle to 512 KiB per second makes it possible to pause the download after at least
    // 256 KiB but before it completes.
    original.bytesPerSecond = 512 * 1024;
    server_.setResource(base + QStringLiteral("/a.bin"), original);

    // A real partial download, paused.
    ControllerFixture f(true, true);
    const QUuid id = f.add(server_.url(base + QStringLiteral("/a.bin")).toString() + QStringLiteral("?token=old"));
    QTRY_VERIFY_WITH_TIMEOUT(f.job(id).received >= 256 * 1024, 20000);
    f->pause(id);
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(id), 10000);
    // The throttle is removed for the verification and the resume.
    original.bytesPerSecond = 0;
    server_.setResource(base + QStringLiteral("/a.bin"), original);
    const QString part = f->jobFolder(id) + QStringLiteral("/checkpoint.morvane.part");
    const QByteArray checkpoint = readFile(checkpointPath(f, id));
    // Hash of the partial data file. No outcome of the refresh may change it.
    const QByteArray partHash = QCryptographicHash::hash(readFile(part), QCryptographicHash::Sha256);
    QVERIFY(!checkpoint.isEmpty() && !partHash.isEmpty());
    const DownloadRow before = f.job(id);

    HttpTestServer::Resource served = original;
    // Only the "path" row moves the file under another name. All other rows keep the same path
    // with a new query.
    const QString path = base + (change == "path" ? QStringLiteral("/b.bin") : QStringLiteral("/a.bin"));
    if (change == "length")
        served.body = body + "x";
    else if (change == "bytes") {
        // Same length, different bytes, and no entity tag to catch the difference.
        served.body = generatedBytes(body.size(), 22);
        served.etag.clear();
    } else if (change == "etag")
        served.etag = "\"v2\"";
    else if (change == "ranges")
        served.ranges = false;
    else if (change == "missing")
        served.status = 404;
    const QString link = server_.url(path).toString() + QStringLiteral("?token=new");
    // The new link's resource is registered with its own query. The entry the old link was served
    // from stays unchanged.
    server_.setResource(path + QStringLiteral("?token=new"), served);

    f->replaceSource(id, link);
    QTRY_VERIFY_WITH_TIMEOUT(f->refreshingSources().isEmpty(), 20000);
    QVERIFY(!entryExists(journalPath(f, id)));
    // The partial data file is unchanged whether the link was accepted or refused.
    QCOMPARE(QCryptographicHash::hash(readFile(part), QCryptographicHash::Sha256), partHash);
    if (!accepted) {
        QVERIFY(f->errorMessage() && f->errorMessage()->startsWith(kReplayedPrefix));
        QVERIFY2(f->errorMessage()->contains(refusal), qPrintable(*f->errorMessage()));
        // A refused link leaves both the checkpoint and the job exactly as they were before the
        // refresh.
        QCOMPARE(readFile(checkpointPath(f, id)), checkpoint);
        QVERIFY(f.job(id).sameFields(before));
    } else {
        QVERIFY(!f->errorMessage());
        QCOMPARE(f.job(id).url, link);
    }

    // Either way the download resumes into the original file.
    server_.resetCounters();
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    QCOMPARE(QCryptographicHash::hash(readFile(f.job(id).fileURL->toLocalFile()), QCryptographicHash::Sha256),
             QCryptographicHash::hash(body, QCryptographicHash::Sha256));
    // The resume must fetch less than the whole body, which shows it continued from the partial
    // data.
    QVERIFY2(server_.bytesServed() < body.size(), "the resume fetched the whole file again");
}

void TestSourceRefresh::jobFolderSwappedForLinkDuringRefresh()
{
    // A real partial download, paused, whose job folder is swapped for a link to another folder
    // while the engine's first request of the new link is held.
    const QByteArray body = generatedBytes(1024 * 1024, 23);
    HttpTestServer::Resource original;
    original.body = body;
    original.etag = "\"v1\"";
    original.bytesPerSecond = 512 * 1024;
    server_.setResource(QStringLiteral("/swapped/a.bin"), original);
    ControllerFixture f(true, true);
    const QUuid id = f.add(server_.url(QStringLiteral("/swapped/a.bin")).toString() + QStringLiteral("?token=old"));
    QTRY_VERIFY_WITH_TIMEOUT(f.job(id).received >= 256 * 1024, 20000);
    f->pause(id);
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(id), 10000);
    original.bytesPerSecond = 0;
    server_.setResource(QStringLiteral("/swapped/a.bin"), original);
    HttpTestServer::Resource held = original;
    // The first request to the new link is held before any byte is sent. This leaves time to swap
    // the job folder while the engine waits.
    held.holdAfterBytes = 0;
    held.holdRequests = 1;
    server_.setResource(QStringLiteral("/swapped/a.bin?token=new"), held);
    const QString oldLink = f.job(id).url;
    const QString folder = f->jobFolder(id);
    QTemporaryDir elsewhere;

    f->replaceSource(id, server_.url(QStringLiteral("/swapped/a.bin")).toString() + QStringLiteral("?token=new"));
    // Waits until the server holds that request.
    QTRY_COMPARE_WITH_TIMEOUT(server_.heldAnswers(), 1, 20000);
    // The job folder is moved aside and replaced by a symbolic link to an empty temporary folder.
    QVERIFY(QFile::rename(folder, folder + QStringLiteral("-moved")));
    QVERIFY(QFile::link(elsewhere.path(), folder));
    server_.releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(f->refreshingSources().isEmpty(), 20000);

    // Nothing was written through the link into the other folder, and the refresh was refused.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(f->errorMessage() && f->errorMessage()->startsWith(kReplayedPrefix));
    QVERIFY2(f->errorMessage()->contains(QStringLiteral("任务缓存文件夹")), qPrintable(*f->errorMessage()));
    QCOMPARE(f.job(id).url, oldLink);

    // The link goes, and the job starts over in a real folder of its own.
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    // After the resume, the job folder is a real folder again and not the link.
    QVERIFY(!QFileInfo(folder).isSymLink());
    QCOMPARE(QCryptographicHash::hash(readFile(f.job(id).fileURL->toLocalFile()), QCryptographicHash::Sha256),
             QCryptographicHash::hash(body, QCryptographicHash::Sha256));
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestSourceRefresh::serveStream(const QString& prefix, const QString& name)
{
    // QFINDTESTDATA finds the fixture folder beside the test. An empty result means the fixtures
    // are missing.
    const QString root = QFINDTESTDATA("fixtures/media/" + name);
    QVERIFY(!root.isEmpty());
    // Only the top-level files of the fixture folder are registered, each under prefix plus its
    // file name.
    for (const QString& file : QDir(root).entryList(QDir::Files)) {
        HttpTestServer::Resource r;
        r.body = readFile(root + QLatin1Char('/') + file);
        server_.setResource(prefix + QLatin1Char('/') + file, r);
    }
}

void TestSourceRefresh::downloadWholeStream()
{
    // Downloads the "ts" fixture once under "/whole". Later data rows compare their resumed output
    // with this hash.
    if (wholeStreamHash_.isEmpty()) {
        serveStream(QStringLiteral("/whole"), QStringLiteral("ts"));
        ControllerFixture f(true, true);
        const QUuid id = f.add(server_.url(QStringLiteral("/whole/index.m3u8")).toString(), QStringLiteral("hls"));
        QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
        wholeStreamHash_ = QCryptographicHash::hash(readFile(f.job(id).fileURL->toLocalFile()), QCryptographicHash::Sha256);
    }
}

void TestSourceRefresh::realMediaEngineVerifiesTheNewStream_data()
{
    // Columns: the fixture served as the new stream, and whether the media engine should accept it
    // as the same stream.
    QTest::addColumn<QString>("stream");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the same stream elsewhere") << "ts" << true;
    QTest::newRow("another stream of the same shape") << "alt" << false;
    QTest::newRow("fewer segments") << "short" << false;
}

void TestSourceRefresh::realMediaEngineVerifiesTheNewStream()
{
    QFETCH(QString, stream);
    QFETCH(bool, accepted);
    downloadWholeStream();
    // A QVERIFY failing inside the helper only returns from the helper, so the failure is checked
    // here before going on.
    if (QTest::currentTestFailed())
        return;
    static int row = 0;
    const QString prefix = QStringLiteral("/media-%1").arg(++row);
    serveStream(prefix + QStringLiteral("/old"), QStringLiteral("ts"));
    // The short playlist lists just two segments, reached through relative paths into the old
    // stream's folder. It has fewer segments than the old stream.
    if (stream == "short") {
        HttpTestServer::Resource r;
        r.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n../old/seg000.ts\n#EXTINF:1.0,\n../old/seg001.ts\n"
                 "#EXT-X-ENDLIST\n";
        server_.setResource(prefix + QStringLiteral("/new/index.m3u8"), r);
    } else {
        serveStream(prefix + QStringLiteral("/new"), stream);
    }
    // The third segment stalls once, so the first download stops part way.
    HttpTestServer::Resource stalled;
    stalled.body = readFile(QFINDTESTDATA("fixtures/media/ts/seg002.ts"));
    // The third old segment stops after 100 bytes on its first request only, so the first download
    // stalls part way.
    stalled.stallAfterBytes = 100;
    stalled.stallRequests = 1;
    server_.setResource(prefix + QStringLiteral("/old/seg002.ts"), stalled);

    ControllerFixture f(true, true);
    const QString page = QStringLiteral("https://video.example.com/watch?v=") + prefix;
    const DownloadSpec first{server_.url(prefix + QStringLiteral("/old/index.m3u8")).toString(), QStringLiteral("clip"),
                             QStringLiteral("hls"), page, std::nullopt, std::nullopt, QUuid::createUuid()};
    const QUuid id = f->enqueue(first);
    // Waits until at least two segments are complete before pausing.
    QTRY_VERIFY_WITH_TIMEOUT(f.job(id).completedSegments.value_or(0) >= 2, 30000);
    f->pause(id);
    QTRY_VERIFY_WITH_TIMEOUT(!f->hasWorker(id), 10000);
    const QString checkpoint = checkpointPath(f, id, true);
    const QByteArray checkpointBefore = readFile(checkpoint);
    QVERIFY(!checkpointBefore.isEmpty());
    // Hashes of every staged segment file. Neither an accepted nor a refused refresh may change
    // them.
    QMap<QString, QByteArray> staging;
    for (QDirIterator it(f->jobFolder(id) + QStringLiteral("/media-staging"), QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        staging.insert(path, QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256));
    }
    QVERIFY(!staging.isEmpty());

    // The page is reloaded and sends the stream again: a candidate that restores the old job.
    const DownloadSpec again{server_.url(prefix + QStringLiteral("/new/index.m3u8")).toString(), QStringLiteral("clip"),
                             QStringLiteral("hls"), page, std::nullopt, std::nullopt, QUuid::createUuid()};
    // A browser send from the same page becomes a candidate awaiting a refresh instead of a second
    // download.
    const QUuid candidate = f->enqueueFromBrowser(again);
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));
    // Restoring moves the old job onto the candidate's link through the media engine's
    // verification.
    f->restoreMediaDownload(id, candidate);
    QVERIFY(f->refreshingSources().contains(id));
    QTRY_VERIFY_WITH_TIMEOUT(f->refreshingSources().isEmpty(), 30000);

    QVERIFY(!entryExists(journalPath(f, id)));
    for (auto it = staging.begin(); it != staging.end(); ++it)
        QCOMPARE(QCryptographicHash::hash(readFile(it.key()), QCryptographicHash::Sha256), it.value());
    if (accepted) {
        QVERIFY2(!f->errorMessage(), qPrintable(f->errorMessage().value_or(QString())));
        QCOMPARE(f.job(id).url, again.url);
        QVERIFY(!listed(f, candidate));
        // An accepted stream removes the candidate and rewrites the checkpoint.
        QVERIFY(readFile(checkpoint) != checkpointBefore);
    } else {
        // A refused stream keeps the checkpoint and the old link, and the candidate stays pending.
        QCOMPARE(*f->errorMessage(), kMediaReplayedPrefix + DownloadError::sourceMismatch().description());
        QCOMPARE(readFile(checkpoint), checkpointBefore);
        QCOMPARE(f.job(id).url, first.url);
        QCOMPARE(f->pendingSourceRefresh()->id, candidate);
    }

    // Either way the job resumes into the same file a whole download gives.
    server_.setResource(prefix + QStringLiteral("/old/seg002.ts"), [&] {
        HttpTestServer::Resource r;
        r.body = stalled.body;
        return r;
    }());
    f->resume(id);
    QTRY_COMPARE_WITH_TIMEOUT(f.job(id).state, JobState::completed, 30000);
    QCOMPARE(QCryptographicHash::hash(readFile(f.job(id).fileURL->toLocalFile()), QCryptographicHash::Sha256),
             wholeStreamHash_);
}

void TestSourceRefresh::guards_data()
{
    // Each situation is one where replaceSource must change nothing. An empty message means the
    // error message must stay what it was before the call.
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");
    QTest::newRow("queued") << "queued" << QString();
    QTest::newRow("running") << "running" << QString();
    QTest::newRow("completed") << "completed" << QString();
    QTest::newRow("paused, transfer still ending") << "ending" << QString();
    QTest::newRow("already refreshing") << "refreshing" << QString();
    QTest::newRow("records blocked") << "blocked" << QString();
    QTest::newRow("unknown id") << "unknown" << QString();
    QTest::newRow("checkpoint unreadable") << "unreadable" << QStringLiteral("无法读取原断点，链接未更新。");
    QTest::newRow("media with inline manifest")
        << "inline" << QStringLiteral("此视频需要完整音视频信息。请刷新原网页后从浏览器扩展重新发送，再选择恢复旧任务。");
    QTest::newRow("media, records blocked") << "media blocked" << QString();
    QTest::newRow("clearing all downloads") << "clearing" << QString();
    QTest::newRow("media, clearing all downloads") << "media clearing" << QString();
}

void TestSourceRefresh::guards()
{
    QFETCH(QString, situation);
    QFETCH(QString, message);
    ControllerFixture f;
    // The scripted refresher is installed before start, so media refreshes go to it. Its call
    // count must stay zero in every case.
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    f.start();
    f->launch();

    QUuid id;
    if (situation == "queued") {
        // Scheduled an hour ahead, so the job is still queued when the refresh is tried.
        id = f->enqueueBatch({fileSpec()}, f.now().adding(3600), kDefaultQueueName, std::nullopt).first();
    } else if (situation == "running" || situation == "completed" || situation == "ending") {
        id = f.add(kOld);
        QTRY_COMPARE(f.engine->count(), 1);
        QTRY_COMPARE(f.job(id).state, JobState::running);
        if (situation == "completed") {
            f.engine->succeed(0);
            QTRY_COMPARE(f.job(id).state, JobState::completed);
        } else if (situation == "ending") {
            // A pause right after the start leaves the worker alive while the transfer ends.
            f->pause(id);
            QVERIFY(f->hasWorker(id));
        }
    } else if (situation == "refreshing") {
        id = addPausedFile(f);
        putFile(checkpointPath(f, id), kCheckpoint);
        // The first refresh is still waiting on the engine when the second one is tried.
        f->replaceSource(id, kNew);
        QTRY_COMPARE(f.engine->count(), 1);
    } else if (situation == "blocked" || situation == "media blocked") {
        // Another job's unreadable journal blocks recovery at start. The target job is listed
        // after it.
        const DownloadRow job = situation == "blocked" ? makeJob(JobState::paused, kOld) : mediaJob();
        const DownloadRow broken = makeJob(JobState::paused);
        putFile(journalPath(f, broken.id), "{");
        putFile(checkpointPath(f, job.id, job.isMedia()), kCheckpoint);
        seed(f, {broken, job});
        QVERIFY(f->recordRecoveryBlocked());
        id = job.id;
    } else if (situation == "unknown") {
        // A real job exists, but the refresh names an id that is not listed.
        addPausedFile(f);
        id = QUuid::createUuid();
    } else if (situation == "unreadable") {
        id = addPausedFile(f);
        // A folder at the checkpoint path makes reading the checkpoint fail.
        QDir().mkpath(checkpointPath(f, id));
    } else if (situation == "clearing" || situation == "media clearing") {
        // Clearing waits for a running transfer to end; meanwhile nothing else may start.
        DownloadRow job = situation == "clearing" ? makeJob(JobState::paused, kOld) : mediaJob();
        putFile(checkpointPath(f, job.id, job.isMedia()), kCheckpoint);
        seed(f, {job});
        f->launch();
        // A running transfer keeps the clearing of downloads waiting, so the clear is still in
        // progress when the refresh is tried.
        f.add(testLink(1));
        QTRY_COMPARE(f.engine->count(), 1);
        f->clearAllDownloads();
        QVERIFY(f->clearingDownloads());
        id = job.id;
    } else if (situation == "inline") {
        DownloadRow job = mediaJob();
        // A media job with an inline manifest is refused with its own message, even though its
        // checkpoint exists.
        job.inlineManifest = QStringLiteral("#EXTM3U\n");
        putFile(checkpointPath(f, job.id, true), kMediaCheckpoint);
        seed(f, {job});
        id = job.id;
    }
    // Snapshots taken just before the call, compared field by field afterwards.
    const QList<DownloadRow> jobsBefore = f->jobs();
    const QSet<QUuid> refreshingBefore = f->refreshingSources();
    const int calls = f.engine->count();
    const std::optional<QString> messageBefore = f->errorMessage();

    f->replaceSource(id, kNew);

    QCOMPARE(f->refreshingSources(), refreshingBefore);
    QCOMPARE(f.engine->count(), calls);
    QCOMPARE(refresher->count(), 0);
    QCOMPARE(f->jobs().size(), jobsBefore.size());
    for (int i = 0; i < jobsBefore.size(); ++i)
        QVERIFY(f->jobs()[i].sameFields(jobsBefore[i]));
    QCOMPARE(f->errorMessage(), message.isEmpty() ? messageBefore : std::optional<QString>(message));
    // In the "refreshing" situation the journal belongs to the refresh already running, so it is
    // expected to exist.
    if (situation != "refreshing")
        QVERIFY(!entryExists(journalPath(f, id)));
}

void TestSourceRefresh::journalGoneAtCommitCountsAsDeleted()
{
    ControllerFixture f;
    const QUuid id = addPausedFile(f);
    putFile(checkpointPath(f, id), kCheckpoint);
    f->replaceSource(id, kNew);
    QTRY_COMPARE(f.engine->count(), 1);
    // The journal is deleted while the engine still runs. The commit treats it as already removed
    // and saves the new link without reporting an error.
    QVERIFY(QFile::remove(journalPath(f, id)));
    f.engine->succeed(0);
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    QVERIFY(!f->errorMessage());
    QCOMPARE(f.job(id).url, kNew);
    QCOMPARE(f.stored().jobs[0].url, kNew);
}

void TestSourceRefresh::failedFileReplayBlocksRecords()
{
    ControllerFixture f;
    const QUuid id = addPausedFile(f);
    // A second job is running as engine call 0, so the refresh becomes call 1.
    const QUuid other = f.add(testLink(2));
    QTRY_COMPARE(f.engine->count(), 1);
    putFile(checkpointPath(f, id), kCheckpoint);
    f->replaceSource(id, kNew);
    QTRY_COMPARE(f.engine->count(), 2);
    const QByteArray records = readFile(f->records());
    // Saves fail from here on, and the engine has rewritten the checkpoint. The commit's save then
    // fails, the replay runs, and the replay's own save fails too.
    f.breakRecords();
    writeFile(checkpointPath(f, id), "rebased");
    f.engine->succeed(1);
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    // The failed replay blocks recovery, pauses the queue and keeps the journal for the next
    // start.
    QVERIFY(f->recordRecoveryBlocked());
    QVERIFY(f->queuePaused());
    QCOMPARE(f.job(id).state, JobState::paused);
    QCOMPARE(f.job(id).autoResume, std::optional<bool>(false));
    QCOMPARE(*f->errorMessage(), kFileReplayFailed);
    QVERIFY(entryExists(journalPath(f, id)));
    // The replay put the checkpoint back before its save failed.
    QCOMPARE(readFile(checkpointPath(f, id)), kCheckpoint);
    // The other transfer is stopped; its ending save is refused without hiding the message.
    QVERIFY(f.engine->waitEnded(0));
    QTRY_VERIFY(!f->hasWorker(other));
    QCOMPARE(f.job(other).state, JobState::paused);
    QCOMPARE(*f->errorMessage(), kFileReplayFailed);
    // After the error is cleared, pausing the other job and saving again are refused, and the
    // refused save brings the same message back.
    f->clearErrorMessage();
    f->pause(other);
    f->saveReportingError();
    QCOMPARE(*f->errorMessage(), kFileReplayFailed);
    // No new refresh starts while recovery is blocked: the engine call count stays at two.
    f->replaceSource(id, kNew);
    QCOMPARE(f.engine->count(), 2);

    // Once the disk is mended, the next start replays the kept journal.
    f.controller.reset();
    // Clears whatever breakRecords left at the records path, then puts back the bytes saved before
    // the break.
    QVERIFY(QDir(f.support + QLatin1Char('/') + kJobsFile).removeRecursively());
    writeFile(f.support + QLatin1Char('/') + kJobsFile, records);
    f.start();
    QVERIFY(!f->recordRecoveryBlocked());
    QVERIFY(!entryExists(journalPath(f, id)));
    QCOMPARE(f.job(id).url, kOld);
    QCOMPARE(readFile(checkpointPath(f, id)), kCheckpoint);
}

// ---- media link refresh

void TestSourceRefresh::targets_data()
{
    QTest::addColumn<QString>("requestKind");
    QTest::addColumn<QString>("requestURL");
    // Columns: the request's kind, link and page; a setup tag for the job; and whether the job
    // should be offered as a target.
    QTest::addColumn<QString>("requestPage"); // empty = none
    QTest::addColumn<QString>("jobSetup");
    QTest::addColumn<bool>("target");
    const QString otherPath = QStringLiteral("https://cdn.example.com/w/index.m3u8?sig=new");
    const QString otherPage = QStringLiteral("https://video.example.com/watch?v=2");
    QTest::newRow("same page, other link") << "hls" << otherPath << kPage << "" << true;
    // The page is compared without its fragment.
    QTest::newRow("page differs only in fragment") << "hls" << otherPath << kPage + QStringLiteral("#t=30") << "" << true;
    // Even with a different page, a link with the same origin and path makes the job a target.
    QTest::newRow("other page, same origin and path") << "hls" << kNewStream << otherPage << "" << true;
    QTest::newRow("no page, same origin and path") << "hls" << kNewStream << "" << "no page" << true;
    // Without a page on the job, only origin and path can match. A different path is not enough.
    QTest::newRow("no page, other path") << "hls" << otherPath << "" << "no page" << false;
    QTest::newRow("no page, other host") << "hls" << QStringLiteral("https://cdn2.example.com/v/index.m3u8") << ""
                                         << "no page" << false;
    // The request's kind must match the job's kind.
    QTest::newRow("file request") << "file" << kNewStream << kPage << "" << false;
    QTest::newRow("dash request for an hls job") << "dash" << kNewStream << kPage << "" << false;
    QTest::newRow("dash request for a dash job") << "dash" << kNewStream << kPage << "dash" << true;
    QTest::newRow("no media checkpoint") << "hls" << kNewStream << kPage << "no checkpoint" << false;
    QTest::newRow("awaiting a variant choice") << "hls" << kNewStream << kPage << "awaiting choice" << false;
    QTest::newRow("candidate row") << "hls" << kNewStream << kPage << "candidate" << false;
    QTest::newRow("queued") << "hls" << kNewStream << kPage << "queued" << false;
    QTest::newRow("completed") << "hls" << kNewStream << kPage << "completed" << false;
    // A failed job is still a target, unlike a queued or completed one.
    QTest::newRow("failed") << "hls" << kNewStream << kPage << "failed" << true;
    // The second argument of sourceRefreshTargets excludes the given job id from the result.
    QTest::newRow("excluded") << "hls" << kNewStream << kPage << "excluded" << false;
    QTest::newRow("being refreshed") << "hls" << kNewStream << kPage << "refreshing" << false;
}

void TestSourceRefresh::targets()
{
    QFETCH(QString, requestKind);
    QFETCH(QString, requestURL);
    QFETCH(QString, requestPage);
    QFETCH(QString, jobSetup);
    QFETCH(bool, target);
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();

    DownloadRow job = mediaJob(jobSetup == "dash" ? QStringLiteral("dash") : QStringLiteral("hls"), kOldStream,
                               jobSetup == "no page" ? std::nullopt : std::optional<QString>(kPage));
    if (jobSetup == "awaiting choice")
        job.awaitingSelection = true;
    if (jobSetup == "candidate")
        job.awaitingSourceRefresh = true;
    if (jobSetup == "queued") {
        // A scheduled job stays queued across the start.
        job.state = JobState::queued;
        job.scheduledAt = f.now().adding(3600);
    }
    if (jobSetup == "completed")
        job.state = JobState::completed;
    if (jobSetup == "failed")
        job.state = JobState::failed;
    if (jobSetup != "no checkpoint")
        putFile(checkpointPath(f, job.id, true), kMediaCheckpoint);
    seed(f, {job});
    if (jobSetup == "refreshing") {
        // Starts a media refresh that the scripted refresher holds, so the job is still refreshing
        // when targets are looked up.
        f->replaceSource(job.id, kNewStream);
        QVERIFY(f->refreshingSources().contains(job.id));
    }

    const DownloadSpec request = mediaSpec(requestURL, requestPage.isEmpty() ? std::nullopt : std::optional<QString>(requestPage),
                                           requestKind);
    // A single eligible job is expected at most, since only one job was seeded.
    const QList<DownloadRow> found =
        f->sourceRefreshTargets(request, jobSetup == "excluded" ? std::optional<QUuid>(job.id) : std::nullopt);
    QCOMPARE(found.size(), target ? 1 : 0);
    if (target)
        QCOMPARE(found[0].id, job.id);
}

void TestSourceRefresh::pendingSourceRefresh()
{
    ControllerFixture f;
    const DownloadRow old = mediaJob();
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old});
    QVERIFY(!f->pendingSourceRefresh());

    // A browser send of the same stream becomes a candidate instead of a second download.
    const QUuid first = f->enqueue(mediaSpec());
    // A third link with the same path also becomes a candidate rather than a separate download.
    const QUuid second = f->enqueue(mediaSpec(QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=third")));
    QCOMPARE(f.job(first).awaitingSourceRefresh, std::optional<bool>(true));
    QCOMPARE(f.job(first).manuallyPaused, std::optional<bool>(true));
    QCOMPARE(f.job(first).state, JobState::paused);
    // The pending refresh is the earliest candidate. Removing it makes the next candidate pending.
    QCOMPARE(f->pendingSourceRefresh()->id, first);
    f->remove(first);
    QCOMPARE(f->pendingSourceRefresh()->id, second);
}

void TestSourceRefresh::restoreMovesOldJobOntoNewLink()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = mediaJob();
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old});
    const DownloadSpec request = mediaSpec();
    // Sent from the browser: its download window shows the candidate.
    const QUuid candidate = f->enqueueFromBrowser(request);
    QCOMPARE(f->browserDownloadID(), std::optional<QUuid>(candidate));
    const DownloadRow candidateRow = f.job(candidate);

    f->restoreMediaDownload(old.id, candidate);
    // Both the old job and the candidate are marked as refreshing until the refresher returns.
    QCOMPARE(f->refreshingSources(), (QSet<QUuid>{old.id, candidate}));
    QTRY_COMPARE(refresher->count(), 1);
    // The refresher gets the old row, and a replacement built from the request's link, headers and
    // request id but the candidate's title. It also gets the checkpoint path and the old chosen
    // variant.
    const ScriptedRefresher::Call call = refresher->call(0);
    QCOMPARE(call.old.url, old.url);
    QCOMPARE(call.old.requestID, old.requestID);
    QCOMPARE(call.replacement.url, request.url);
    QCOMPARE(call.replacement.headers, request.headers);
    QCOMPARE(call.replacement.requestID, request.requestID);
    QCOMPARE(call.replacement.title, candidateRow.title);
    QCOMPARE(call.checkpoint, checkpointPath(f, old.id, true));
    QCOMPARE(call.selectedVariantURL, old.variantURL);

    const SourceRefreshRecovery journal = SourceRefreshRecovery::decode(readFile(journalPath(f, old.id)));
    QCOMPARE(permissionsOf(journalPath(f, old.id)), 0600);
    QVERIFY(journal.row.sameFields(old));
    QCOMPARE(journal.checkpoint, std::optional<QByteArray>(kMediaCheckpoint));
    QVERIFY(journal.candidate->sameFields(candidateRow));
    // Receipts are keyed by the request id's text. The journal records that the candidate owned
    // this key.
    const QString key = json::uuidText(*request.requestID);
    QVERIFY(journal.candidateReceipts);
    QCOMPARE(*journal.candidateReceipts, (QMap<QString, QUuid>{{key, candidate}}));

    // Neither row can be started, removed or offered meanwhile.
    f->startAsNewMediaDownload(candidate);
    f->remove(candidate);
    QVERIFY(f.job(candidate).awaitingSourceRefresh.value_or(false));
    QVERIFY(f->sourceRefreshTargets(request, candidate).isEmpty());

    const QUrl variant(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new"));
    // The refresher returns a new variant, and the commit stores it on the old job.
    refresher->release(variant);
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    // On commit the candidate disappears. The old job keeps its id, request id, title and progress
    // but takes the request's link, page, headers and the new variant.
    QVERIFY(!listed(f, candidate));
    const DownloadRow& after = f.job(old.id);
    QCOMPARE(after.url, request.url);
    QCOMPARE(after.sourceURL, request.sourceURL);
    QCOMPARE(after.headers, request.headers);
    QCOMPARE(after.variantURL, std::optional<QUrl>(variant));
    QCOMPARE(after.requestID, old.requestID);
    QCOMPARE(after.title, old.title);
    QCOMPARE(after.received, old.received);
    QCOMPARE(after.state, JobState::paused);
    QCOMPARE(after.manuallyPaused, std::optional<bool>(true));
    QCOMPARE(after.autoResume, std::optional<bool>(false));
    // The request's receipt now points to the old job, both in memory and in the stored records.
    QCOMPARE(f->receipts().value(key), old.id);
    const JobArchive stored = f.stored();
    QCOMPARE(stored.jobs.size(), 1);
    QCOMPARE(stored.jobs[0].url, request.url);
    QCOMPARE(stored.receipts.value(key), old.id);
    QVERIFY(!entryExists(journalPath(f, old.id)));
    QVERIFY(!f->errorMessage());
    QVERIFY(!f->pendingSourceRefresh());
    // The open download window follows the restored job.
    QCOMPARE(f->browserDownloadID(), std::optional<QUuid>(old.id));

    // The browser sending the same request again now lands on the restored job.
    QCOMPARE(f->enqueue(request), old.id);
}

void TestSourceRefresh::receiptsAddedDuringRefresherSurvive_data()
{
    // Covers both outcomes: a successful refresher leads to a commit, a failed one to a replay.
    QTest::addColumn<bool>("refresherSucceeds");
    QTest::newRow("commit") << true;
    QTest::newRow("replay") << false;
}

void TestSourceRefresh::receiptsAddedDuringRefresherSurvive()
{
    QFETCH(bool, refresherSucceeds);
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = mediaJob();
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old});
    const DownloadSpec request = mediaSpec();
    const QUuid candidate = f->enqueue(request);
    const DownloadRow candidateRow = f.job(candidate);

    f->restoreMediaDownload(old.id, candidate);
    QTRY_COMPARE(refresher->count(), 1);
    // The browser sends the same stream again under a new request id while the refresher works.
    DownloadSpec again = request;
    again.requestID = QUuid::createUuid();
    // A repeat send under a new request id lands on the candidate, and its receipt is saved at
    // once.
    QCOMPARE(f->enqueue(again), candidate);
    const QString first = json::uuidText(*request.requestID);
    const QString second = json::uuidText(*again.requestID);
    QCOMPARE(f.stored().receipts.value(second), candidate);

    if (refresherSucceeds)
        refresher->release(std::nullopt);
    else
        refresher->release(std::nullopt, std::make_exception_ptr(DownloadError::sourceMismatch()), "rewritten");
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    // Both receipts follow the same owner: the old job after a commit, the candidate after a
    // replay. This holds even though the journal recorded only the first receipt.
    const QUuid owner = refresherSucceeds ? old.id : candidate;
    for (const QString& key : {first, second}) {
        QCOMPARE(f->receipts().value(key), owner);
        QCOMPARE(f.stored().receipts.value(key), owner);
    }
    if (refresherSucceeds) {
        QVERIFY(!listed(f, candidate));
    } else {
        // After a replay the candidate is back unchanged and pending, and the old job is paused.
        QVERIFY(f.job(candidate).sameFields(candidateRow));
        QCOMPARE(f->pendingSourceRefresh()->id, candidate);
        QVERIFY(f.job(old.id).sameFields(pausedCopy(old)));
        QCOMPARE(readFile(checkpointPath(f, old.id, true)), kMediaCheckpoint);
        QCOMPARE(*f->errorMessage(), kMediaReplayedPrefix + DownloadError::sourceMismatch().description());
    }
}

void TestSourceRefresh::refresherRefusalKeepsCheckpoint()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    DownloadRow old = mediaJob();
    // The old job starts as failed with an error text. pausedCopy keeps that text, so it must
    // survive the refusal.
    old.state = JobState::failed;
    old.error = QStringLiteral("HTTP 403");
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    // A staged segment file that the refusal must leave untouched.
    putFile(f->jobFolder(old.id) + QStringLiteral("/media-staging/track-0/000000.part"), "segment bytes");
    seed(f, {old});
    const QUuid candidate = f->enqueue(mediaSpec());
    const DownloadRow candidateRow = f.job(candidate);

    f->restoreMediaDownload(old.id, candidate);
    QTRY_COMPARE(refresher->count(), 1);
    // The refresher fails with a source mismatch. The checkpoint must still come back as it was
    // before.
    refresher->release(std::nullopt, std::make_exception_ptr(DownloadError::sourceMismatch()), "half rewritten");
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    QCOMPARE(readFile(checkpointPath(f, old.id, true)), kMediaCheckpoint);
    QCOMPARE(readFile(f->jobFolder(old.id) + QStringLiteral("/media-staging/track-0/000000.part")),
             QByteArray("segment bytes"));
    QVERIFY(!entryExists(journalPath(f, old.id)));
    QVERIFY(f.job(old.id).sameFields(pausedCopy(old)));
    QVERIFY(f.job(candidate).sameFields(candidateRow));
    QCOMPARE(f->pendingSourceRefresh()->id, candidate);
    QCOMPARE(*f->errorMessage(), kMediaReplayedPrefix + DownloadError::sourceMismatch().description());
    const JobArchive stored = f.stored();
    QCOMPARE(stored.jobs.size(), 2);
    // Both rows stay stored, with the old job first and paused.
    QVERIFY(stored.jobs[0].sameFields(pausedCopy(old)));
}

void TestSourceRefresh::linkEditorRefreshOfMediaJob()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = mediaJob();
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old}, {{kReceiptR, old.id}});

    // A link edit of a media job also goes through the refresher. The replacement comes from the
    // old row with the new link and no request id.
    f->replaceSource(old.id, kNewStream);
    QTRY_COMPARE(refresher->count(), 1);
    const ScriptedRefresher::Call call = refresher->call(0);
    QCOMPARE(call.replacement.url, kNewStream);
    QCOMPARE(call.replacement.title, old.title);
    QCOMPARE(call.replacement.headers, old.headers);
    QCOMPARE(call.replacement.sourceURL, old.sourceURL);
    QVERIFY(!call.replacement.requestID);
    const QJsonObject journal = journalObject(journalPath(f, old.id));
    // Without a candidate, the journal still writes an empty candidateReceipts object. This marks
    // it as a media journal.
    QVERIFY(!journal.contains(QStringLiteral("candidate")));
    QCOMPARE(journal.value(QStringLiteral("candidateReceipts")), QJsonValue(QJsonObject()));

    // The refresher returns no variant, so the committed job has none.
    refresher->release(std::nullopt);
    QTRY_VERIFY(f->refreshingSources().isEmpty());
    QCOMPARE(f.job(old.id).url, kNewStream);
    QVERIFY(!f.job(old.id).variantURL);
    // Every receipt stays with the old job, including the one seeded before.
    for (const QUuid& owner : f->receipts())
        QCOMPARE(owner, old.id);
    QVERIFY(f->receipts().contains(kReceiptR));
}

void TestSourceRefresh::mediaRefreshNeedsCheckpoint()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = mediaJob();
    seed(f, {old});
    f->replaceSource(old.id, kNewStream);
    // Without a media checkpoint, the refresh is refused with this message. The job, the journal
    // path and the refresher stay untouched.
    QCOMPARE(*f->errorMessage(), QStringLiteral("此任务还没有可验证的媒体断点。原任务已保留，可选择新建下载。"));
    QVERIFY(f->refreshingSources().isEmpty());
    QVERIFY(f.job(old.id).sameFields(old));
    QVERIFY(!entryExists(journalPath(f, old.id)));
    QCOMPARE(refresher->count(), 0);
}

void TestSourceRefresh::restoreOfNoLongerEligibleTargetDoesNothing()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = mediaJob();
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old});
    const QUuid candidate = f->enqueue(mediaSpec());
    // Removing the checkpoint makes the old job ineligible before the restore is asked for.
    QVERIFY(QFile::remove(checkpointPath(f, old.id, true)));

    f->restoreMediaDownload(old.id, candidate);
    // A candidate as the target and a job restored onto itself are ignored in the same way,
    // without an error message.
    f->restoreMediaDownload(candidate, candidate);
    f->restoreMediaDownload(old.id, old.id);
    QVERIFY(f->refreshingSources().isEmpty());
    QVERIFY(!f->errorMessage());
    QCOMPARE(refresher->count(), 0);
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));
}

void TestSourceRefresh::failedMediaReplayHaltsWork()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = mediaJob();
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old});
    // A running transfer, engine call 0, shows that a failed media replay stops other work.
    f->launch();
    const QUuid running = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);
    const QUuid candidate = f->enqueue(mediaSpec());
    const DownloadRow candidateRow = f.job(candidate);
    const QMap<QString, QUuid> receiptsBefore = f->receipts();
    // Settings snapshot. Pausing the queue after the failure must not write them.
    const QByteArray settings = readFile(f->settingsFile());

    f->restoreMediaDownload(old.id, candidate);
    QTRY_COMPARE(refresher->count(), 1);
    const QByteArray records = readFile(f->records());
    f.breakRecords();
    // The refresher succeeds with a variant, but saves now fail. The commit's save and the
    // replay's save both fail.
    refresher->release(QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new")), {}, "rebased");
    QTRY_VERIFY(f->refreshingSources().isEmpty());

    QVERIFY(f->recordRecoveryBlocked());
    QVERIFY(f->queuePaused());
    QCOMPARE(*f->errorMessage(), kMediaReplayFailed);
    QVERIFY(entryExists(journalPath(f, old.id)));
    QCOMPARE(readFile(checkpointPath(f, old.id, true)), kMediaCheckpoint);
    // Both rows are back as they were, the receipts with them.
    QVERIFY(f.job(old.id).sameFields(pausedCopy(old)));
    QVERIFY(f.job(candidate).sameFields(candidateRow));
    // The replay put both rows and the receipts back in memory, even though it could not save
    // them.
    QCOMPARE(f->receipts(), receiptsBefore);
    // Transfers stop in memory only: the paused queue is not written.
    QVERIFY(f.engine->waitEnded(0));
    QVERIFY(f.engine->call(0)->cancelled);
    QTRY_VERIFY(!f->hasWorker(running));
    QCOMPARE(f.job(running).state, JobState::paused);
    QCOMPARE(readFile(f->settingsFile()), settings);
    // Refused saves keep the message; nothing starts again.
    f->clearErrorMessage();
    // Resuming is refused with the same message, and scheduling starts no new engine call.
    f->resume(running);
    QCOMPARE(*f->errorMessage(), kMediaReplayFailed);
    f->schedule();
    QCOMPARE(f.engine->count(), 1);

    // With good records back in place, the next start replays the kept journal. The candidate
    // remains pending with its receipts.
    f.controller.reset();
    QVERIFY(QDir(f.support + QLatin1Char('/') + kJobsFile).removeRecursively());
    writeFile(f.support + QLatin1Char('/') + kJobsFile, records);
    f.start();
    QVERIFY(!f->recordRecoveryBlocked());
    QVERIFY(!entryExists(journalPath(f, old.id)));
    QCOMPARE(f.job(old.id).url, old.url);
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));
    QCOMPARE(f->receipts(), receiptsBefore);
}

void TestSourceRefresh::startAsNewMediaDownload_data()
{
    // Columns: whether the candidate waits for a variant choice, and whether saving fails.
    QTest::addColumn<bool>("awaitingChoice");
    QTest::addColumn<bool>("saveFails");
    QTest::newRow("plain stream") << false << false;
    QTest::newRow("awaiting a variant choice") << true << false;
    QTest::newRow("save fails") << false << true;
}

void TestSourceRefresh::startAsNewMediaDownload()
{
    QFETCH(bool, awaitingChoice);
    QFETCH(bool, saveFails);
    ControllerFixture f;
    // Both the old job and the candidate are DASH, so the candidate is created as one awaiting a
    // refresh.
    DownloadRow old = mediaJob(QStringLiteral("dash"));
    putFile(checkpointPath(f, old.id, true), kMediaCheckpoint);
    seed(f, {old});
    f->launch();
    const QUuid candidate = f->enqueue(mediaSpec(kNewStream, kPage, QStringLiteral("dash")));
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));
    if (awaitingChoice) {
        // Choose-later rows come from intake of HLS; the flag alone is what matters here.
        f.controller.reset();
        JobArchive archive = JobArchive::decode(readFile(f.support + QLatin1Char('/') + kJobsFile));
        // Index 1 is the candidate, listed after the seeded old job.
        archive.jobs[1].awaitingSelection = true;
        seed(f, archive.jobs, archive.receipts);
        f->launch();
    }
    const DownloadRow before = f.job(candidate);
    if (saveFails)
        f.breakRecords();

    // Starting as new clears the awaiting-refresh and manual-pause flags. The candidate then runs
    // as its own download.
    f->startAsNewMediaDownload(candidate);
    if (saveFails) {
        QVERIFY(f.job(candidate).sameFields(before));
        // If the save fails, the candidate stays as it was and no engine call starts.
        QCOMPARE(*f->errorMessage(), QStringLiteral("新建下载未保存，原任务未改变。"));
        QCOMPARE(f.engine->count(), 0);
        return;
    }
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(false));
    QCOMPARE(f.job(candidate).manuallyPaused, std::optional<bool>(false));
    QVERIFY(!f->pendingSourceRefresh());
    if (awaitingChoice) {
        // The variant inspection picks it up.
        QTRY_COMPARE(f.engine->count(), 1);
        QVERIFY(f.engine->call(0)->inspection);
    } else {
        QCOMPARE(f.job(candidate).state, JobState::running);
        QTRY_COMPARE(f.engine->count(), 1);
        QVERIFY(f.engine->call(0)->media);
    }
    // The cleared flag is also in the stored records, and the old job stays exactly as seeded.
    QCOMPARE(f.stored().jobs[1].awaitingSourceRefresh, std::optional<bool>(false));
    QVERIFY(f.job(old.id).sameFields(old));
}

// Runs without a GUI application object, as the other test files here do.
QTEST_GUILESS_MAIN(TestSourceRefresh)
#include "tst_source_refresh.moc"
