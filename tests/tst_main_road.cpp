// The scheduler, the transfer worker and its outcome, intake and the job commands, driven
// through a scripted engine.

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "media/source_refresh_recovery.h"
#include "support/controller_fixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace tolvern;

using Fixture = ControllerFixture;

// Forwards to testLink so each case can name its i-th link briefly; cases that need separate jobs
// use different indexes, since an unfinished job with the same link is returned again instead of a
// new one.
static QString link(int i)
{
    return testLink(i);
}

// Ends every call still open when a test leaves (also after a failed check), so that calls
// held through cancellation never keep the controller from closing.
static auto settleOnExit(Fixture& f)
{
    // The lambda holds the fixture by reference, so the guard must be declared after the fixture;
    // locals are destroyed in reverse order, so the guard runs while the fixture still exists.
    return qScopeGuard([&f] {
        // Calls that already ended are skipped, so no call is ended twice; failing the rest with
        // CancelledError lets workers held through cancellation finish.
        for (int i = 0; i < f.engine->count(); ++i)
            if (!f.engine->call(i)->ended)
                f.engine->fail(i, std::make_exception_ptr(CancelledError()));
    });
}

// Each private slot runs as one case; a slot with a _data twin runs once for every row that the
// twin adds.
class TestMainRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runsAtMostTheSlotsAtOnce();
    void timerClamp_data();
    void timerClamp();
    void noTimerBeforeLaunchOrWhilePausedQueue();
    void failedSaveBeforeStart();
    void staleProgressAndOutcomesAreIgnored();
    void mergingNeverGoesBack();
    void outcome_data();
    void outcome();
    void successWhilePausedCompletes();
    void mediaJobUsesWorkFolderAndVariant();
    void credentialsLeaveTheJobOnCompletion();
    void intakeRefusesWholeBatch();
    void queueName_data();
    void queueName();
    void requestIdDeduplication();
    void unfinishedSameLinkIsTheSameJob();
    void fileNameCollisions();
    void mediaIntakeStates();
    void intakeRollsBackOnSaveFailure();
    void pauseAndResumeLadder();
    void pauseIgnoresFinishedJobs();
    void resumeRefusals();
    void removeKeepsReceipt();
    void moveSwapsMovableJobsOnly();
    void moveSaveFailureRestoresOrder();
    void removeSaveFailureKeepsJob();
    void openAndReveal();
    void scheduleTimerStartsTheJob();
    void inspectionsTakeJobSlots();
    void startingSetsAutoResume();
    void pauseAndResumeSaveOnce();
    void pausedMediaHeaderRule_data();
    void pausedMediaHeaderRule();
    void scheduledLinkIsNeverRefreshCandidate_data();
    void scheduledLinkIsNeverRefreshCandidate();
    void progressOnlyForRunningJobs();
    void endingTransferCannotMove();
};

void TestMainRoad::runsAtMostTheSlotsAtOnce()
{
    Fixture f;
    // Two job slots and three connections per transfer; the connection count shows up as the first
    // call's connections.
    f->updatePreferences(DownloadPreferences{2, 3, 0});
    QList<QUuid> ids;
    for (int i = 0; i < 5; ++i)
        ids.append(f.add(link(i)));
    QTRY_COMPARE(f.engine->count(), 2);
    QCOMPARE(f.engine->call(0)->connections, 3);
    QCOMPARE(f.job(ids[0]).state, JobState::running);
    QCOMPARE(f.job(ids[2]).state, JobState::queued);
    // The first two jobs can start in either order, so the call for link(0) is located: first is 0
    // or 1, and 1 - first is the other call.
    const int first = f.engine->call(0)->spec.url == link(0) ? 0 : 1;
    // A plain file transfer keeps its checkpoint as checkpoint.json inside the job folder.
    QCOMPARE(f.engine->call(first)->checkpoint, f->jobFolder(ids[0]) + QStringLiteral("/checkpoint.json"));
    // 0700 means the job folder is readable, writable and searchable by its owner only.
    QCOMPARE(permissionsOf(f->jobFolder(ids[0])), 0700);

    // Ending one call frees a slot, so exactly one more call starts (count 3) while only two are
    // open.
    f.engine->succeed(first);
    QTRY_COMPARE(f.engine->count(), 3);
    QTRY_COMPARE(f.job(ids[0]).state, JobState::completed);
    QCOMPARE(f.engine->open(), 2);
    f.engine->succeed(1 - first);
    // Call i is created by the scheduler after an earlier call ends, so the loop waits for it to
    // exist before succeeding it.
    for (int i = 2; i < 5; ++i) {
        QTRY_VERIFY(f.engine->count() > i);
        f.engine->succeed(i);
    }
    for (const QUuid& id : ids)
        QTRY_COMPARE(f.job(id).state, JobState::completed);
    // Five jobs and five calls: no job was started twice.
    QCOMPARE(f.engine->count(), 5);
    QCOMPARE(f.stored().jobs.size(), 5);
}

// Seconds until the start go in, the expected timer interval in milliseconds comes out; -1 means
// no timer.
void TestMainRoad::timerClamp_data()
{
    QTest::addColumn<double>("ahead");
    QTest::addColumn<int>("interval");
    // 600 s would be 600000 ms, but the interval is capped at 30000.
    QTest::newRow("10 minutes") << 600.0 << 30000;
    // 0.02 s is 20 ms, raised to the 50 ms floor.
    QTest::newRow("20 ms") << 0.02 << 50;
    QTest::newRow("5 s") << 5.0 << 5000;
    // A start already past arms no timer; the job is started at once instead.
    QTest::newRow("past") << -10.0 << -1;
}

void TestMainRoad::timerClamp()
{
    QFETCH(double, ahead);
    QFETCH(int, interval);
    Fixture f;
    // The job is scheduled `ahead` seconds after the fixture clock's current time.
    f.add(link(1), QStringLiteral("file"), f.now().adding(ahead));
    QCOMPARE(f->scheduleTimerInterval(), interval);
    if (ahead < 0)
        QTRY_COMPARE(f.engine->count(), 1); // a past start is the policy's to take
    else
        QCOMPARE(f.engine->count(), 0);
}

void TestMainRoad::noTimerBeforeLaunchOrWhilePausedQueue()
{
    // Built with false, the timer stays unarmed until launch() is called, even with a scheduled
    // job present.
    Fixture f(false);
    f.add(link(1), QStringLiteral("file"), f.now().adding(60));
    QVERIFY(!f->scheduleTimerArmed());
    f->launch();
    QVERIFY(f->scheduleTimerArmed());
    // A paused job awaiting a choice arms the timer unless paused by hand.
    const QUuid hls = f.add(QStringLiteral("https://example.com/v.m3u8"), QStringLiteral("hls"), f.now().adding(5));
    // The HLS job due in 5 s beats the job due in 60 s (clamped to 30000), giving 5000.
    QCOMPARE(f->scheduleTimerInterval(), 5000);
    // Once paused by hand, the HLS job no longer counts, so the interval falls back to the 60 s
    // job clamped to 30000.
    f->pause(hls);
    f->schedule();
    QCOMPARE(f->scheduleTimerInterval(), 30000);
}

void TestMainRoad::failedSaveBeforeStart()
{
    Fixture f;
    const QUuid a = f.add(link(1), QStringLiteral("file"), f.now().adding(100));
    const QUuid b = f.add(link(2), QStringLiteral("file"), f.now().adding(100));
    QCOMPARE(f.engine->count(), 0);
    // The record file turns into a folder: every save fails from now on.
    f.breakRecords();
    *f.clock += 200;
    f->schedule();
    // The job whose pre-start save failed is marked failed with a fixed message, and the
    // controller error is not the generic record-save one.
    QCOMPARE(f.job(a).state, JobState::failed);
    QCOMPARE(*f.job(a).error, QStringLiteral("无法保存任务状态，下载尚未启动。"));
    QVERIFY(f->errorMessage() && !f->errorMessage()->isEmpty());
    QVERIFY(!f->errorMessage()->startsWith(QStringLiteral("任务记录保存失败")));
    // The second due job is left queued, and neither job got a worker.
    QCOMPARE(f.job(b).state, JobState::queued);
    QVERIFY(!f->hasWorker(a) && !f->hasWorker(b));
    // Letting queued events run proves no transfer is started late.
    QTest::qWait(0);
    QCOMPARE(f.engine->count(), 0);
}

void TestMainRoad::staleProgressAndOutcomesAreIgnored()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    f->pause(id);
    // Resuming while the cancelled transfer still ends puts the job back in the queue with
    // autoResume, not straight into a new call.
    f->resume(id); // the first transfer is still ending
    QCOMPARE(f.job(id).state, JobState::queued);
    QVERIFY(isTrue(f.job(id).autoResume));
    QVERIFY(f.engine->waitEnded(0));
    // The second call appears only after the first has ended.
    QTRY_COMPARE(f.engine->count(), 2); // finish of the old attempt schedules the new one
    QTRY_COMPARE(f.job(id).state, JobState::running);

    // Reports of the first attempt change nothing now.
    f.engine->call(0)->progress(TransferProgress{999, 1000, 5, {}, {}, TransferPhase::downloading});
    f.engine->call(1)->progress(TransferProgress{10, 1000, 5, {}, {}, TransferPhase::downloading});
    QTRY_COMPARE(f.job(id).received, 10);
    // After queued events are flushed, the stale report still has not overwritten the received
    // count.
    QTest::qWait(0);
    QCOMPARE(f.job(id).received, 10);
    f.engine->succeed(1);
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    // No third attempt is started after the success.
    QCOMPARE(f.engine->count(), 2);
}

void TestMainRoad::mergingNeverGoesBack()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    auto progress = f.engine->call(0)->progress;
    // Once a merging report arrives, a later downloading report (60 bytes, 4 segments) is
    // discarded entirely: received stays 50 and segments stay 3.
    progress(TransferProgress{50, 100, 1, 3, 4, TransferPhase::merging});
    progress(TransferProgress{60, 100, 1, 4, 4, TransferPhase::downloading});
    QTRY_COMPARE(f.job(id).phase, std::optional<TransferPhase>(TransferPhase::merging));
    QTest::qWait(0);
    QCOMPARE(f.job(id).received, 50);
    QCOMPARE(f.job(id).completedSegments, std::optional<int>(3));
    f.engine->succeed(0);
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    // Completion clears the phase.
    QVERIFY(!f.job(id).phase);
}

void TestMainRoad::outcome_data()
{
    // The error kind the engine ends with: a transport error, an HTTP 404, or success.
    QTest::addColumn<QString>("error");      // connectivity, http, none
    // steady sends no path update; down reports the path lost; recovered reports it lost and then
    // back.
    QTest::addColumn<QString>("network");    // steady, recovered, down
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("autoResume");
    // States are stored as ints so they can be table columns.
    const int Q = int(JobState::queued), P = int(JobState::paused), F = int(JobState::failed), C = int(JobState::completed);
    QTest::newRow("connectivity, steady") << "connectivity" << "steady" << P << true;
    // Only a connectivity error after the network came back requeues the job, and it is started
    // again at once.
    QTest::newRow("connectivity, came back and up") << "connectivity" << "recovered" << Q << true;
    QTest::newRow("connectivity, down now") << "connectivity" << "down" << P << true;
    // An HTTP error fails the job without autoResume, whatever the network did.
    QTest::newRow("http error") << "http" << "recovered" << F << false;
    QTest::newRow("success") << "none" << "steady" << C << false;
}

void TestMainRoad::outcome()
{
    QFETCH(QString, error);
    QFETCH(QString, network);
    QFETCH(int, state);
    QFETCH(bool, autoResume);
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    if (network != QLatin1String("steady"))
        f->handlePathUpdate(false);
    if (network == QLatin1String("recovered"))
        f->handlePathUpdate(true);
    if (error == QLatin1String("none"))
        f.engine->succeed(0, "hello");
    else if (error == QLatin1String("http"))
        f.engine->fail(0, std::make_exception_ptr(HttpStatusError(404)));
    else
        f.engine->fail(0, std::make_exception_ptr(TransportError(QStringLiteral("refused"), true)));
    // Waits until the worker is gone, or, for a requeued job, until its second call has started
    // under a new worker.
    QTRY_VERIFY(!f->hasWorker(id) || f.engine->count() == 2);
    if (state == int(JobState::queued)) {
        // Requeued and started again at once.
        QTRY_COMPARE(f.engine->count(), 2);
        QCOMPARE(f.job(id).state, JobState::running);
    } else {
        QTRY_COMPARE(int(f.job(id).state), state);
    }
    QCOMPARE(isTrue(f.job(id).autoResume), autoResume);
    // Speed is reset to 0 for every outcome.
    QCOMPARE(f.job(id).speed, 0.0);
    if (error == QLatin1String("connectivity") && state != int(JobState::queued))
        QCOMPARE(*f.job(id).error, QStringLiteral("网络暂时不可用；连接恢复或电脑唤醒后继续，也可手动重试。"));
    if (error == QLatin1String("http"))
        QVERIFY(f.job(id).error->contains(QStringLiteral("404")));
    if (error == QLatin1String("none")) {
        QCOMPARE(f.job(id).received, 5);
        QCOMPARE(f.job(id).total, 5);
    }
    // The outcome was saved.
    QCOMPARE(int(f.stored().jobs[0].state), int(f.job(id).state));
}

void TestMainRoad::successWhilePausedCompletes()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    // The transfer finishes; the pause comes before its outcome reaches the controller.
    f.engine->succeed(0);
    QVERIFY(f.engine->waitEnded(0));
    f->pause(id);
    QCOMPARE(f.job(id).state, JobState::paused);
    QTRY_COMPARE(f.job(id).state, JobState::completed);

    // A job removed meanwhile: nothing changes, the records are still written.
    const QUuid gone = f.add(link(2));
    QTRY_COMPARE(f.engine->count(), 2);
    // Removing a running job cancels its call; after the worker goes only the first job remains
    // listed.
    f->remove(gone);
    QVERIFY(f.engine->waitEnded(1));
    QTRY_VERIFY(!f->hasWorker(gone));
    QCOMPARE(f->jobs().size(), 1);
}

void TestMainRoad::mediaJobUsesWorkFolderAndVariant()
{
    Fixture f;
    const QUuid id = f.add(QStringLiteral("https://example.com/live/master.mpd"), QStringLiteral("dash"));
    QTRY_COMPARE(f.engine->count(), 1);
    auto call = f.engine->call(0);
    // A DASH job goes to the engine as a media transfer whose checkpoint is the job folder itself,
    // not a file inside it.
    QVERIFY(call->media);
    QCOMPARE(call->checkpoint, f->jobFolder(id));
    // The destination is built from the manifest name: master.mpd becomes master.mp4.
    QCOMPARE(call->to, f.downloads + QStringLiteral("/master.mp4"));
    // The engine reports it wrote master-1.mp4, and the job then takes both its title and fileURL
    // from the reported path.
    f.engine->succeed(0, "movie", f.downloads + QStringLiteral("/master-1.mp4"));
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    QCOMPARE(f.job(id).title, QStringLiteral("master-1.mp4"));
    QCOMPARE(f.job(id).fileURL->toLocalFile(), f.downloads + QStringLiteral("/master-1.mp4"));
}

void TestMainRoad::credentialsLeaveTheJobOnCompletion()
{
    Fixture f;
    // The spec carries two credential headers (Cookie, Authorization) and a Referer.
    DownloadSpec spec{link(1), {}, QStringLiteral("file"), {}, {}, QMap<QString, QString>{{QStringLiteral("Cookie"), QStringLiteral("sid=1")}, {QStringLiteral("Authorization"), QStringLiteral("Bearer x")}, {QStringLiteral("Referer"), QStringLiteral("r")}}, {}};
    const QUuid id = f->enqueueBatch({spec}, std::nullopt, kDefaultQueueName, std::nullopt).first();
    QTRY_COMPARE(f.engine->count(), 1);
    // The engine receives the credentials, yet the record file never contains the cookie value or
    // the bearer token.
    QCOMPARE(f.engine->call(0)->spec.headers->value(QStringLiteral("Cookie")), QStringLiteral("sid=1"));
    QVERIFY(!readFile(f->records()).contains("sid=1"));
    QVERIFY(!readFile(f->records()).contains("Bearer"));
    f.engine->succeed(0);
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    // After completion only Referer stays on the job.
    QCOMPARE(f.job(id).headers->keys(), QStringList{QStringLiteral("Referer")});
}

void TestMainRoad::intakeRefusesWholeBatch()
{
    Fixture f;
    // The third spec uses ftp, which makes intake refuse the whole batch, including the two valid
    // links before it.
    const std::vector<DownloadSpec> specs{{link(1), {}, QStringLiteral("file"), {}, {}, {}, {}},
                                          {link(2), {}, QStringLiteral("file"), {}, {}, {}, {}},
                                          {QStringLiteral("ftp://example.com/x"), {}, QStringLiteral("file"), {}, {}, {}, {}}};
    QVERIFY_THROWS_EXCEPTION(DownloadError, f->enqueueBatch(specs, std::nullopt, kDefaultQueueName, std::nullopt));
    QVERIFY(f->jobs().isEmpty());
    // A refused batch writes nothing, so the record file is never created.
    QVERIFY(!QFile::exists(f->records()));
    // An empty batch is accepted and yields no jobs.
    QVERIFY(f->enqueueBatch({}, std::nullopt, kDefaultQueueName, std::nullopt).isEmpty());
    // The text holds link(1) twice and link(2) once, so 2 jobs are added; adding link(1) again
    // adds 0 because its job is still unfinished.
    QCOMPARE(f->addBatch(QStringLiteral("%1\n%1\n%2").arg(link(1), link(2)), std::nullopt, QStringLiteral("批量")), 2);
    QCOMPARE(f->addBatch(link(1), std::nullopt, QStringLiteral("批量")), 0);
}

void TestMainRoad::queueName_data()
{
    QTest::addColumn<QString>("name");
    // An empty stored value means the name must be refused.
    QTest::addColumn<QString>("stored"); // empty = refused
    // Surrounding spaces and the newline are trimmed before storing.
    QTest::newRow("trimmed") << "  夜间 \n" << "夜间";
    QTest::newRow("40 graphemes") << QString(40, QChar(u'队')) << QString(40, QChar(u'队'));
    QTest::newRow("41 graphemes") << QString(41, QChar(u'队')) << "";
    // Each flag is two code points, so 40 flags are 80 code points, yet they are accepted: the 40
    // limit counts graphemes.
    QTest::newRow("40 flags of 2 code points") << QString::fromUtf8("🇨🇳").repeated(40) << QString::fromUtf8("🇨🇳").repeated(40);
    QTest::newRow("tab inside") << "a\tb" << "";
    // Tabs and zero-width characters inside the name are refused.
    QTest::newRow("zero-width space") << QString::fromUtf8("a\u200Bb") << "";
    // A name that trims to empty is refused.
    QTest::newRow("only spaces") << "   " << "";
    QTest::newRow("default queue") << "默认" << "默认";
}

void TestMainRoad::queueName()
{
    QFETCH(QString, name);
    QFETCH(QString, stored);
    Fixture f;
    // The call either stores the job under the expected name or throws; the branch must match the
    // row.
    try {
        f->enqueueBatch({DownloadSpec{link(1), {}, QStringLiteral("file"), {}, {}, {}, {}}}, std::nullopt, name, std::nullopt);
        QVERIFY2(!stored.isEmpty(), "expected a refusal");
        QCOMPARE(*f->jobs()[0].queueName, stored);
    } catch (const DownloadError& e) {
        QVERIFY(stored.isEmpty());
        QCOMPARE(e.description(), QStringLiteral("队列名称或重复计划无效。"));
    }
    // Repeat rules: only daily or weekly, and only with a date.
    QVERIFY_THROWS_EXCEPTION(DownloadError, f->enqueueBatch({DownloadSpec{link(2), {}, QStringLiteral("file"), {}, {}, {}, {}}}, std::nullopt, QStringLiteral("q"), QStringLiteral("daily")));
    QVERIFY_THROWS_EXCEPTION(DownloadError, f->enqueueBatch({DownloadSpec{link(2), {}, QStringLiteral("file"), {}, {}, {}, {}}}, f.now(), QStringLiteral("q"), QStringLiteral("hourly")));
}

void TestMainRoad::requestIdDeduplication()
{
    Fixture f;
    const QUuid request = QUuid::createUuid();
    DownloadSpec spec{link(1), {}, QStringLiteral("file"), {}, {}, {}, request};
    // With a request id, repeating the same spec returns the first job without adding or saving.
    const QUuid first = f->enqueue(spec);
    const int saves = f->recordSaveCount();
    QCOMPARE(f->enqueue(spec), first);
    QCOMPARE(f->jobs().size(), 1);
    QCOMPARE(f->recordSaveCount(), saves); // nothing changed, nothing written

    // The same request id with another link: everything added in the call is undone.
    DownloadSpec other = spec;
    other.url = link(2);
    // link(3) is added before the conflicting spec fails, and the conflict undoes it, so only the
    // original job remains.
    const std::vector<DownloadSpec> batch{{link(3), {}, QStringLiteral("file"), {}, {}, {}, {}}, other};
    try {
        f->enqueueBatch(batch, std::nullopt, kDefaultQueueName, std::nullopt);
        QFAIL("expected a conflict");
    } catch (const DownloadError& e) {
        QCOMPARE(e.kind(), DownloadError::Kind::requestConflict);
    }
    QCOMPARE(f->jobs().size(), 1);
}

void TestMainRoad::unfinishedSameLinkIsTheSameJob()
{
    Fixture f;
    const QUuid first = f.add(link(1));
    const QUuid request = QUuid::createUuid();
    // A new request id for an unfinished job with the same link returns that job, and the receipt
    // maps the request to it.
    QCOMPARE(f->enqueue(DownloadSpec{link(1), {}, QStringLiteral("file"), {}, {}, {}, request}), first);
    QCOMPARE(f.stored().receipts.value(json::uuidText(request)), first);
    // A finished job with the same link does not count.
    QTRY_COMPARE(f.engine->count(), 1);
    f.engine->succeed(0);
    QTRY_COMPARE(f.job(first).state, JobState::completed);
    // Once the first job is complete, the same link makes a new job whose file name gains the
    // first eight characters of its own id.
    const QUuid second = f.add(link(1));
    QVERIFY(second != first);
    QCOMPARE(f.job(second).title, QStringLiteral("file-1-%1.bin").arg(json::uuidText(second).left(8)));
}

void TestMainRoad::fileNameCollisions()
{
    Fixture f;
    // A dangling symbolic link takes its name like any entry.
    QVERIFY(::symlink("/nonexistent/target", QFile::encodeName(f.downloads + QStringLiteral("/taken.bin")).constData()) == 0);
    const QUuid a = f.add(QStringLiteral("https://example.com/taken.bin"));
    QCOMPARE(f.job(a).title, QStringLiteral("taken-%1.bin").arg(json::uuidText(a).left(8)));
    // Another job's destination is taken too; a name without extension gets no dot.
    f->updatePreferences(DownloadPreferences{1, 4, 0});
    const QUuid b = f.add(QStringLiteral("https://example.com/dir/README"));
    const QUuid c = f.add(QStringLiteral("https://example.com/other/README"));
    QCOMPARE(f.job(b).title, QStringLiteral("README"));
    // b's destination is reserved as well, so c gets the suffix; with no extension no dot is added
    // before it.
    QCOMPARE(f.job(c).title, QStringLiteral("README-%1").arg(json::uuidText(c).left(8)));
}

void TestMainRoad::mediaIntakeStates()
{
    Fixture f;
    // A file already at index.mp4 makes the HLS job's name take the id suffix.
    QVERIFY(QFile(f.downloads + QStringLiteral("/index.mp4")).open(QIODevice::WriteOnly));
    const QUuid hls = f.add(QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("hls"));
    QCOMPARE(f.job(hls).title, QStringLiteral("index-%1.mp4").arg(json::uuidText(hls).left(8)));
    // An HLS job added without a schedule waits paused for a variant choice, but not as paused by
    // hand.
    QCOMPARE(f.job(hls).state, JobState::paused);
    QVERIFY(isTrue(f.job(hls).awaitingSelection));
    QCOMPARE(f.job(hls).manuallyPaused, std::optional<bool>(false));
    // Scheduled an hour ahead, the HLS job stays queued while still awaiting a choice.
    const QUuid later = f.add(QStringLiteral("https://example.com/w/a.m3u8"), QStringLiteral("hls"), f.now().adding(3600));
    QCOMPARE(f.job(later).state, JobState::queued);
    QVERIFY(isTrue(f.job(later).awaitingSelection));
    // DASH needs no choice: it is queued under the plain manifest name.
    const QUuid dash = f.add(QStringLiteral("https://example.com/d/manifest.mpd"), QStringLiteral("dash"), f.now().adding(3600));
    QCOMPARE(f.job(dash).state, JobState::queued);
    QCOMPARE(f.job(dash).awaitingSelection, std::optional<bool>(false));
    QCOMPARE(f.job(dash).title, QStringLiteral("manifest.mp4"));
}

void TestMainRoad::intakeRollsBackOnSaveFailure()
{
    Fixture f;
    f.add(link(1), QStringLiteral("file"), f.now().adding(100));
    f.breakRecords();
    // The add throws the save error and the new job is removed again, leaving one job.
    QVERIFY_THROWS_EXCEPTION(PosixError, f.add(link(2)));
    QCOMPARE(f->jobs().size(), 1);
}

void TestMainRoad::pauseAndResumeLadder()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    // A manual pause sets manuallyPaused, clears autoResume and cancels the call.
    f->pause(id);
    QCOMPARE(f.job(id).state, JobState::paused);
    QVERIFY(isTrue(f.job(id).manuallyPaused));
    QVERIFY(!isTrue(f.job(id).autoResume));
    QVERIFY(f.engine->waitEnded(0));
    QTRY_VERIFY(!f->hasWorker(id));
    // The cancellation outcome does not change the paused state, and the paused state is what was
    // saved.
    QCOMPARE(f.job(id).state, JobState::paused); // the cancelled attempt leaves it paused
    QCOMPARE(f.stored().jobs[0].state, JobState::paused);

    f->resume(id);
    QTRY_COMPARE(f.engine->count(), 2);
    QCOMPARE(f.job(id).state, JobState::running);
    // An HTTP 500 fails the job; resuming a failed job retries it with a third call and clears its
    // error.
    f.engine->fail(1, std::make_exception_ptr(HttpStatusError(500)));
    QTRY_COMPARE(f.job(id).state, JobState::failed);
    f->resume(id); // retry
    QTRY_COMPARE(f.engine->count(), 3);
    QVERIFY(!f.job(id).error);
}

void TestMainRoad::pauseIgnoresFinishedJobs()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    f.engine->succeed(0);
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    const int saves = f->recordSaveCount();
    // Pausing a completed job changes nothing and writes no save.
    f->pause(id);
    QCOMPARE(f.job(id).state, JobState::completed);
    QCOMPARE(f->recordSaveCount(), saves); // nothing saved
}

void TestMainRoad::resumeRefusals()
{
    Fixture f;
    const QUuid hls = f.add(QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("hls"));
    // An HLS job first runs an inspection call; isInspecting reports it.
    QTRY_VERIFY(f->isInspecting(hls));
    f->pause(hls);
    QVERIFY(isTrue(f.job(hls).manuallyPaused));
    // A resume during inspection is ignored and the manual-pause flag stays set.
    f->resume(hls); // still being inspected: nothing happens
    QVERIFY(isTrue(f.job(hls).manuallyPaused));
    QVERIFY(f.engine->waitEnded(0));
    QTRY_VERIFY(!f->isInspecting(hls));
    QCOMPARE(f.job(hls).state, JobState::paused);
    // After the inspection ends, resume clears manuallyPaused but the job stays paused.
    f->resume(hls);
    QCOMPARE(f.job(hls).state, JobState::paused);
    QCOMPARE(f.job(hls).manuallyPaused, std::optional<bool>(false));
}

void TestMainRoad::removeKeepsReceipt()
{
    Fixture f;
    const QUuid request = QUuid::createUuid();
    const DownloadSpec spec{link(1), {}, QStringLiteral("file"), {}, {}, {}, request};
    const QUuid id = f->enqueue(spec);
    QTRY_COMPARE(f.engine->count(), 1);
    f->remove(id);
    QVERIFY(f->jobs().isEmpty());
    QVERIFY(f.engine->waitEnded(0));
    // The receipt survives removal: the same request returns the removed id and adds no job.
    QCOMPARE(f->enqueue(spec), id);
    QVERIFY(f->jobs().isEmpty());
    QCOMPARE(f.stored().receipts.value(json::uuidText(request)), id);
}

void TestMainRoad::moveSwapsMovableJobsOnly()
{
    Fixture f;
    // One slot, so only r runs and the scheduled jobs stay queued.
    f->updatePreferences(DownloadPreferences{1, 4, 0});
    const QUuid a = f.add(link(1), QStringLiteral("file"), f.now().adding(100));
    const QUuid r = f.add(link(2));
    const QUuid b = f.add(link(3), QStringLiteral("file"), f.now().adding(100));
    const QUuid c = f.add(link(4), QStringLiteral("file"), f.now().adding(100));
    QTRY_VERIFY(f->hasWorker(r));
    // Movement skips the running job: b at -1 swaps with a, the nearest movable job before it,
    // giving b, r, a, c.
    QVERIFY(f->canMove(b, -1));
    // a has no movable job before it, c none after it, a step of 2 is refused, and the running job
    // cannot move.
    QVERIFY(!f->canMove(a, -1));
    QVERIFY(!f->canMove(c, 1));
    QVERIFY(!f->canMove(b, 2));
    QVERIFY(!f->canMove(r, 1));
    f->move(b, -1);
    QList<QUuid> order;
    for (const auto& j : f->jobs())
        order.append(j.id);
    QCOMPARE(order, (QList<QUuid>{b, r, a, c}));
    // The new order was saved.
    QCOMPARE(f.stored().jobs[0].id, b);
}

void TestMainRoad::moveSaveFailureRestoresOrder()
{
    Fixture f;
    const QUuid a = f.add(link(1), QStringLiteral("file"), f.now().adding(100));
    const QUuid b = f.add(link(2), QStringLiteral("file"), f.now().adding(100));
    f.breakRecords();
    // The order save fails, so the swap is undone and a stays first, with an error message.
    f->move(b, -1);
    QCOMPARE(f->jobs()[0].id, a);
    QVERIFY(f->errorMessage()->startsWith(QStringLiteral("队列顺序保存失败：")));
}

void TestMainRoad::removeSaveFailureKeepsJob()
{
    Fixture f;
    const QUuid a = f.add(link(1), QStringLiteral("file"), f.now().adding(100));
    const QUuid request = QUuid::createUuid();
    const QUuid b = f->enqueue(DownloadSpec{link(2), {}, QStringLiteral("file"), {}, {}, {}, request});
    // The queue is paused before c is added, so c does not start.
    f->pauseQueue();
    const QUuid c = f.add(link(3), QStringLiteral("file"), f.now().adding(100));
    f.breakRecords();
    // The removal save fails, so b is kept in its place between a and c, with an error message.
    f->remove(b);
    QList<QUuid> order;
    for (const auto& j : f->jobs())
        order.append(j.id);
    QCOMPARE(order, (QList<QUuid>{a, b, c}));
    QVERIFY(f->errorMessage()->startsWith(QStringLiteral("删除任务保存失败，任务已保留：")));
}

void TestMainRoad::openAndReveal()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    // Opening an unfinished job does nothing.
    f->open(f.job(id)); // not finished: nothing happens
    QVERIFY(f.desktop->opened.isEmpty());
    f.engine->succeed(0);
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    f->open(f.job(id));
    f->reveal(f.job(id));
    QCOMPARE(f.desktop->opened, QList<QUrl>{*f.job(id).fileURL});
    QCOMPARE(f.desktop->revealed, QList<QUrl>{*f.job(id).fileURL});
    // A failed open produces the fixed error message.
    f.desktop->openSucceeds = false;
    f->open(f.job(id));
    QCOMPARE(*f->errorMessage(), QStringLiteral("无法打开文件，请在访达中检查。"));

    // The folder replaced by another one: the grant no longer fits, nothing is opened.
    QVERIFY(QDir(f.downloads).removeRecursively());
    QVERIFY(QDir().mkpath(f.downloads));
    f->reveal(f.job(id));
    QCOMPARE(f.desktop->revealed.size(), 1);
    QVERIFY(f->errorMessage()->contains(f.downloads));
    QVERIFY(f->taskDirectoryRecovery());
}

void TestMainRoad::scheduleTimerStartsTheJob()
{
    Fixture f;
    // 0.2 s ahead gives a 200 ms timer, and nothing starts yet.
    const QUuid id = f.add(link(1), QStringLiteral("file"), f.now().adding(0.2));
    QCOMPARE(f->scheduleTimerInterval(), 200);
    QCOMPARE(f.engine->count(), 0);
    // Time passes; nothing but the timer calls the scheduler.
    *f.clock += 1;
    QTRY_COMPARE(f.engine->count(), 1);
    QCOMPARE(f.job(id).state, JobState::running);
}

void TestMainRoad::inspectionsTakeJobSlots()
{
    Fixture f;
    // One slot, which the HLS inspection call takes.
    f->updatePreferences(DownloadPreferences{1, 4, 0});
    const QUuid hls = f.add(QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("hls"));
    QTRY_VERIFY(f->isInspecting(hls));
    QTRY_COMPARE(f.engine->count(), 1);
    QVERIFY(f.engine->call(0)->inspection);
    // The one slot is taken by the inspection: the file waits.
    const QUuid file = f.add(link(1));
    // The file job stays queued even after an explicit schedule pass, without a worker.
    QCOMPARE(f.job(file).state, JobState::queued);
    f->schedule();
    QCOMPARE(f.job(file).state, JobState::queued);
    QVERIFY(!f->hasWorker(file));

    // Both in one pass: the inspection started in the pass counts too.
    Fixture g;
    g->updatePreferences(DownloadPreferences{1, 4, 0});
    // With the queue paused, both jobs are added before any pass runs.
    g->pauseQueue();
    const QUuid hls2 = g.add(QStringLiteral("https://example.com/w/index.m3u8"), QStringLiteral("hls"));
    const QUuid file2 = g.add(link(2));
    // A single pass starts the inspection first and counts it against the one slot, so the file
    // job still waits and one call exists.
    g->start();
    QTRY_VERIFY(g->isInspecting(hls2));
    QCOMPARE(g.job(file2).state, JobState::queued);
    QVERIFY(!g->hasWorker(file2));
    QTRY_COMPARE(g.engine->count(), 1);
}

void TestMainRoad::startingSetsAutoResume()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    // No waiting: add returns with the job already running and autoResume set, both in memory and
    // in the saved records.
    QCOMPARE(f.job(id).autoResume, std::optional<bool>(true));
    QCOMPARE(f.job(id).state, JobState::running);
    QCOMPARE(f.stored().jobs[0].autoResume, std::optional<bool>(true));
    QCOMPARE(f.stored().jobs[0].state, JobState::running);
}

void TestMainRoad::pauseAndResumeSaveOnce()
{
    Fixture f;
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    int saves = f->recordSaveCount();
    f->pause(id);
    // Pause writes exactly one save; the cancelled attempt's end writes another.
    QCOMPARE(f->recordSaveCount(), saves + 1);
    QCOMPARE(f.stored().jobs[0].state, JobState::paused);
    QTRY_VERIFY(!f->hasWorker(id)); // the cancelled attempt's end saves once more
    saves = f->recordSaveCount();

    // Resumed in a paused queue: the command's own save, and no start.
    f->toggleQueue(kDefaultQueueName);
    saves = f->recordSaveCount();
    // Resume writes one save: queued, with manuallyPaused cleared in the records too.
    f->resume(id);
    QCOMPARE(f.job(id).state, JobState::queued);
    QCOMPARE(f->recordSaveCount(), saves + 1);
    QCOMPARE(f.stored().jobs[0].state, JobState::queued);
    QVERIFY(!isTrue(f.stored().jobs[0].manuallyPaused));
}

void TestMainRoad::pausedMediaHeaderRule_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("sameHeaders");
    QTest::addColumn<bool>("sameJob");
    // A paused HLS job is the same job only when the new headers match; a paused file job ignores
    // header differences.
    QTest::newRow("paused HLS, same headers") << "hls" << true << true;
    QTest::newRow("paused HLS, other headers") << "hls" << false << false;
    QTest::newRow("paused file, other headers") << "file" << false << true;
}

void TestMainRoad::pausedMediaHeaderRule()
{
    QFETCH(QString, kind);
    QFETCH(bool, sameHeaders);
    QFETCH(bool, sameJob);
    Fixture f;
    const QString url = kind == QLatin1String("hls") ? QStringLiteral("https://example.com/v/index.m3u8") : link(1);
    const QMap<QString, QString> headers{{QStringLiteral("Referer"), QStringLiteral("https://example.com/a")}};
    const QUuid first = f->enqueue(DownloadSpec{url, {}, kind, {}, {}, headers, {}});
    f->pause(first);
    QCOMPARE(f.job(first).state, JobState::paused);
    const QMap<QString, QString> again = sameHeaders
        ? headers
        : QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://example.com/b")}};
    const QUuid second = f->enqueue(DownloadSpec{url, {}, kind, {}, {}, again, {}});
    QCOMPARE(second == first, sameJob);
    QCOMPARE(f->jobs().size(), sameJob ? 1 : 2);
}

void TestMainRoad::scheduledLinkIsNeverRefreshCandidate_data()
{
    QTest::addColumn<bool>("scheduled");
    QTest::newRow("sent now") << false;
    QTest::newRow("sent with a schedule") << true;
}

void TestMainRoad::scheduledLinkIsNeverRefreshCandidate()
{
    QFETCH(bool, scheduled);
    Fixture f;
    // A paused DASH download of a page, with its media checkpoint.
    const QString page = QStringLiteral("https://video.example.com/watch?v=1");
    // The old job is paused DASH from the page, with a media checkpoint present in its folder.
    DownloadRow old = makeJob(JobState::paused, QStringLiteral("https://cdn.example.com/old/manifest.mpd"));
    old.kind = QStringLiteral("dash");
    old.sourceURL = page;
    old.title = QStringLiteral("manifest.mp4");
    old.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/manifest.mp4"));
    f->replaceJobsForTesting({old});
    QVERIFY(QDir().mkpath(f->jobFolder(old.id)));
    writeFile(f->jobFolder(old.id) + QLatin1Char('/') + kMediaCheckpointFile, "{}");

    // The page sends the stream again under a new link.
    const std::optional<Date> at = scheduled ? std::optional<Date>(f.now().adding(600)) : std::nullopt;
    const QUuid id = f->enqueueBatch({DownloadSpec{QStringLiteral("https://cdn.example.com/new/manifest.mpd"), {},
                                                   QStringLiteral("dash"), page, {}, {}, {}}},
                                     at, kDefaultQueueName, std::nullopt)
                         .first();
    // A new link always makes a new job, whatever the row.
    QVERIFY(id != old.id);
    QCOMPARE(isTrue(f.job(id).awaitingSourceRefresh), !scheduled);
    QCOMPARE(f.job(id).state, scheduled ? JobState::queued : JobState::paused);
}

void TestMainRoad::progressOnlyForRunningJobs()
{
    Fixture f;
    // holdThroughCancel keeps the call open after cancellation, so the worker outlives the pause;
    // the guard below ends it on exit.
    f.engine->holdThroughCancel = true;
    const auto settle = settleOnExit(f);
    const QUuid id = f.add(link(1));
    QTRY_COMPARE(f.engine->count(), 1);
    const auto call = f.engine->call(0);
    call->progress(TransferProgress{10, 100, 5.0, std::nullopt, std::nullopt, TransferPhase::downloading});
    QTRY_COMPARE(f.job(id).received, qint64(10));

    // Paused while its transfer still ends: late progress leaves the row alone.
    f->pause(id);
    // The worker still exists after the pause, so the next report comes from a live call.
    QVERIFY(f->hasWorker(id));
    call->progress(TransferProgress{60, 100, 5.0, std::nullopt, std::nullopt, TransferPhase::downloading});
    // A later progress of another, running job shows the first report was handled by then.
    const QUuid other = f.add(link(2));
    QTRY_COMPARE(f.engine->count(), 2);
    f.engine->call(1)->progress(TransferProgress{7, 9, 1.0, std::nullopt, std::nullopt, TransferPhase::downloading});
    QTRY_COMPARE(f.job(other).received, qint64(7));
    // The paused job kept 10 bytes and a zero speed: the late report was ignored.
    QCOMPARE(f.job(id).received, qint64(10));
    QCOMPARE(f.job(id).speed, 0.0);
    // Ending the held call lets its worker go.
    f.engine->fail(0, std::make_exception_ptr(CancelledError()));
    QTRY_VERIFY(!f->hasWorker(id));
    f.engine->succeed(1);
    QTRY_COMPARE(f.job(other).state, JobState::completed);
}

void TestMainRoad::endingTransferCannotMove()
{
    Fixture f;
    f.engine->holdThroughCancel = true;
    const auto settle = settleOnExit(f);
    const QUuid a = f.add(link(1), QStringLiteral("file"), f.now().adding(100));
    const QUuid r = f.add(link(2));
    QTRY_COMPARE(f.engine->count(), 1);
    f->pause(r);
    // With its call held, the paused job keeps its worker.
    QCOMPARE(f.job(r).state, JobState::paused);
    // Paused, but its transfer has not ended yet: it keeps its place.
    QVERIFY(f->hasWorker(r));
    // While the worker lives, the job cannot move, and a cannot swap down past it; the move is a
    // no-op.
    QVERIFY(!f->canMove(r, -1));
    QVERIFY(!f->canMove(a, 1));
    f->move(r, -1);
    QCOMPARE(f->jobs()[1].id, r);

    // After the call ends and the worker goes, the job moves up to the front.
    f.engine->fail(0, std::make_exception_ptr(CancelledError()));
    QTRY_VERIFY(!f->hasWorker(r));
    QVERIFY(f->canMove(r, -1));
    f->move(r, -1);
    QCOMPARE(f->jobs()[0].id, r);
}

QTEST_GUILESS_MAIN(TestMainRoad)
#include "tst_main_road.moc"
