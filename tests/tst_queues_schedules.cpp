// Queue and preference commands, schedules and repeats, sleep, wake and network loss.

#include "engine/values/errors.h"
#include "support/controller_fixture.h"

#include <QtTest>

using namespace tolvern;

namespace {

// A running job whose transfer fails for lack of network: paused until the network returns.
QUuid networkPausedJob(ControllerFixture& f)
{
    const QUuid id = f.add(testLink(1));
    // QTRY_COMPARE and QVERIFY end with a plain return on failure, which a function returning
    // QUuid cannot take, so they sit in void lambdas. A failure then ends only the lambda, and
    // each caller must check QTest::currentTestFailed() itself. The engine count reaching 1 means
    // the transfer has started.
    [&] { QTRY_COMPARE(f.engine->count(), 1); }();
    // The network is reported as gone before the failure is delivered, so the controller sees the
    // transport error while offline.
    Q_EMIT FakeSystemEvents::last->pathUpdated(false);
    // Engine call 0 ends with a TransportError whose second argument is true. The lambda below
    // expects the controller to park the job as paused with autoResume set, not to fail it.
    f.engine->fail(0, std::make_exception_ptr(TransportError(QStringLiteral("unreachable"), true)));
    [&] {
        QTRY_COMPARE(f.job(id).state, JobState::paused);
        QVERIFY(isTrue(f.job(id).autoResume));
    }();
    return id;
}

} // namespace

// QtTest runs each private slot as a test function, and each *_data slot supplies the rows for the
// slot of the same name without that suffix.
class TestQueuesSchedules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sleepResumesOnlyAutomaticJobs();
    void wakeSkipsPausedNamedQueue();
    void networkRecoveryIsOneGeneration();
    void folderRecoverySuppressesResumption();
    void pauseAllThenWakeStartsNothing();
    void continueAllRequeuesAndClearsHandPauses();
    void continueAllFailsWhenSettingsCannotBeSaved();
    void namedQueuePauseAndResume();
    void setQueueRules();
    void preferenceBounds_data();
    void preferenceBounds();
    void nextRepeat_data();
    void nextRepeat();
    void repeatCopies();
    void setScheduleAndRepeat();
    void repeatCopyTimeAndPlace_data();
    void repeatCopyTimeAndPlace();
    void pauseAllForgetsNetworkPause();
    void folderRecoveryKeepsAutomaticJobsPaused();
};

void TestQueuesSchedules::sleepResumesOnlyAutomaticJobs()
{
    // Both jobs start; only the one not paused by hand should be marked for automatic resumption
    // by sleep and started again on wake.
    ControllerFixture f;
    const QUuid running = f.add(testLink(1));
    const QUuid byHand = f.add(testLink(2));
    QTRY_COMPARE(f.engine->count(), 2);
    f->pause(byHand);
    // The counter is a static of the fake, shared by every fixture, so it is zeroed here before
    // the count of exactly one prepared sleep is checked.
    FakeSystemEvents::sleepsPrepared = 0;
    Q_EMIT FakeSystemEvents::last->willSleep();
    QVERIFY(f->sleeping());
    QCOMPARE(f.job(running).state, JobState::paused);
    QVERIFY(isTrue(f.job(running).autoResume));
    QCOMPARE(FakeSystemEvents::sleepsPrepared, 1);
    QCOMPARE(f.stored().jobs[0].state, JobState::paused); // saved before sleep is allowed
    // Workers stop asynchronously, hence the QTRY checks. Once the worker is gone, the job must
    // still read paused and not as failed or cancelled.
    QTRY_COMPARE(f.engine->open(), 0);
    QTRY_VERIFY(!f->hasWorker(running));
    QCOMPARE(f.job(running).state, JobState::paused);

    Q_EMIT FakeSystemEvents::last->didWake();
    QVERIFY(!f->sleeping());
    // Wake makes a third engine call. Call 2 carrying the first link shows that the sleep-paused
    // job was restarted and the hand-paused one was not.
    QTRY_COMPARE(f.engine->count(), 3);
    QCOMPARE(f.engine->call(2)->spec.url, testLink(1));
    QCOMPARE(f.job(byHand).state, JobState::paused);
}

void TestQueuesSchedules::wakeSkipsPausedNamedQueue()
{
    ControllerFixture f;
    // The arguments after the link are the kind, no scheduled date, and the queue name.
    const QUuid night = f.add(testLink(1), QStringLiteral("file"), std::nullopt, QStringLiteral("夜间"));
    QTRY_COMPARE(f.engine->count(), 1);
    Q_EMIT FakeSystemEvents::last->willSleep();
    // The queue is paused while the system sleeps, so wake must leave its job paused even though
    // sleep parked it for resumption.
    f->toggleQueue(QStringLiteral("夜间"));
    Q_EMIT FakeSystemEvents::last->didWake();
    QCOMPARE(f.job(night).state, JobState::paused);
    // Resuming the queue brings it back.
    QTRY_VERIFY(!f->hasWorker(night));
    // Toggling the same name a second time resumes the queue, and its job starts as a second
    // engine call.
    f->toggleQueue(QStringLiteral("夜间"));
    QTRY_COMPARE(f.engine->count(), 2);
}

void TestQueuesSchedules::networkRecoveryIsOneGeneration()
{
    ControllerFixture f;
    const QUuid id = networkPausedJob(f);
    // networkPausedJob reports failure only through the test state, so the test stops here instead
    // of running on with a bad id.
    if (QTest::currentTestFailed())
        return;
    // A second "down" report changes nothing. The generation counts only the return of the
    // network: two "up" reports in a row take it from 0 to 1, not 2.
    Q_EMIT FakeSystemEvents::last->pathUpdated(false);
    QCOMPARE(f->networkGeneration(), 0);
    Q_EMIT FakeSystemEvents::last->pathUpdated(true);
    Q_EMIT FakeSystemEvents::last->pathUpdated(true);
    QCOMPARE(f->networkGeneration(), 1);
    // The recovery restarts the paused job as engine call 2.
    QTRY_COMPARE(f.engine->count(), 2);
    QCOMPARE(f.job(id).state, JobState::running);
}

void TestQueuesSchedules::folderRecoverySuppressesResumption()
{
    ControllerFixture f;
    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);
    // Sleep parks the running job with autoResume set; the worker must be gone before the folder
    // is removed.
    Q_EMIT FakeSystemEvents::last->willSleep();
    QTRY_VERIFY(!f->hasWorker(id));
    // The folder vanishes; the next start needs a recovery.
    QVERIFY(QDir(f.downloads).removeRecursively());
    // f.start() builds a new controller from the stored records. Because the downloads folder is
    // missing, it reports that a folder recovery is needed.
    f.start();
    QVERIFY(f->directoryRecoveryRequired());
    // After launch, wake and a network recovery both arrive while the recovery is still pending;
    // neither may resume the parked job.
    f->launch();
    Q_EMIT FakeSystemEvents::last->didWake();
    Q_EMIT FakeSystemEvents::last->pathUpdated(false);
    Q_EMIT FakeSystemEvents::last->pathUpdated(true);
    QCOMPARE(f.job(id).state, JobState::paused);
    // "Continue all" is refused with the recovery message, and the engine count stays 1, so no
    // transfer starts.
    f->start();
    QCOMPARE(*f->errorMessage(), f->directoryRecoveryMessage());
    QCOMPARE(f.engine->count(), 1);
}

void TestQueuesSchedules::pauseAllThenWakeStartsNothing()
{
    ControllerFixture f;
    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);
    // "Pause all" leaves the job paused with neither autoResume nor manuallyPaused set, so no
    // automatic path brings it back.
    f->pauseQueue();
    QVERIFY(f->queuePaused());
    QCOMPARE(f.job(id).state, JobState::paused);
    QVERIFY(!isTrue(f.job(id).autoResume));
    QVERIFY(!isTrue(f.job(id).manuallyPaused));
    QTRY_VERIFY(!f->hasWorker(id));
    Q_EMIT FakeSystemEvents::last->didWake();
    Q_EMIT FakeSystemEvents::last->pathUpdated(false);
    Q_EMIT FakeSystemEvents::last->pathUpdated(true);
    QCOMPARE(f.job(id).state, JobState::paused);
    // Neither wake nor the network's return made a second engine call.
    QCOMPARE(f.engine->count(), 1);
    // The paused state survives a restart.
    f.start();
    QVERIFY(f->queuePaused());
}

void TestQueuesSchedules::continueAllRequeuesAndClearsHandPauses()
{
    ControllerFixture f;
    const QUuid a = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);
    // Job a is running when everything is paused. Job b is added afterwards and also paused by
    // hand, and an HLS job is added while the queue is held.
    f->pauseQueue();
    const QUuid b = f.add(testLink(2));
    f->pause(b);
    const QUuid hls = f.add(QStringLiteral("https://example.com/v.m3u8"), QStringLiteral("hls"));
    QTRY_VERIFY(!f->hasWorker(a));
    // f->start() is "continue all": it lifts the queue-wide pause and clears b's hand pause, so a
    // and b both run.
    f->start();
    QVERIFY(!f->queuePaused());
    QVERIFY(!isTrue(f.job(b).manuallyPaused));
    QCOMPARE(f.job(hls).state, JobState::paused); // waits for its variant choice
    QTRY_COMPARE(f.engine->count(), 4);            // the first transfer, two more and one inspection
    QVERIFY(f.job(a).state == JobState::running && f.job(b).state == JobState::running);
}

void TestQueuesSchedules::continueAllFailsWhenSettingsCannotBeSaved()
{
    ControllerFixture f;
    // The queue is paused first so that "continue all" has a setting to save.
    f->pauseQueue();
    // The settings file is replaced by a non-empty folder of the same name, so every later save of
    // the settings fails.
    QFile::remove(f->settingsFile());
    QVERIFY(QDir().mkpath(f->settingsFile() + QStringLiteral("/x")));
    // The save fails, so the queue stays paused in memory and the error text carries the failure's
    // reason after a fixed prefix.
    f->start();
    QVERIFY(f->queuePaused());
    QVERIFY(f->errorMessage()->startsWith(QStringLiteral("队列设置保存失败：")));
    // Pausing a named queue fails the same way. The name is not kept in memory, and the message is
    // a fixed text with no reason appended.
    f->toggleQueue(QStringLiteral("a"));
    QVERIFY(f->pausedQueues().isEmpty());
    QCOMPARE(*f->errorMessage(), QStringLiteral("队列设置保存失败。"));
}

void TestQueuesSchedules::namedQueuePauseAndResume()
{
    ControllerFixture f;
    const QUuid a = f.add(testLink(1)); // no queue name given: "默认"
    const QUuid held = f.add(testLink(2));
    QTRY_COMPARE(f.engine->count(), 2);
    f->pause(held);
    // Pausing the default queue stops a's worker and returns a to queued rather than paused. The
    // held job stays paused by hand.
    f->toggleQueue(kDefaultQueueName);
    QCOMPARE(f.job(a).state, JobState::queued);
    QTRY_VERIFY(!f->hasWorker(a));
    QCOMPARE(f.engine->count(), 2);
    f->toggleQueue(kDefaultQueueName);
    // Resuming the queue restarts only a, as the third engine call; held is not touched.
    QTRY_COMPARE(f.engine->count(), 3);
    QCOMPARE(f.job(held).state, JobState::paused);
    // Queue toggles change no job count: the store still holds exactly the two added jobs.
    QVERIFY(f.stored().jobs.size() == 2);
}

void TestQueuesSchedules::setQueueRules()
{
    ControllerFixture f;
    // The job is scheduled 600 s ahead, so it is still waiting and its queue can be changed.
    const QUuid waiting = f.add(testLink(1), QStringLiteral("file"), f.now().adding(600));
    // A name of 41 characters is refused with the length error.
    f->setQueue(waiting, QString(41, QChar(u'名')));
    QCOMPARE(*f->errorMessage(), QStringLiteral("队列名称请输入 1 到 40 个普通字符。"));
    // Surrounding spaces are trimmed before the name is kept, both in memory and in the stored
    // records.
    f->setQueue(waiting, QStringLiteral("  工作 "));
    QCOMPARE(*f.job(waiting).queueName, QStringLiteral("工作"));
    QCOMPARE(*f.stored().jobs[0].queueName, QStringLiteral("工作"));
    const QUuid running = f.add(testLink(2));
    QTRY_VERIFY(f->hasWorker(running));
    // A job with a live worker keeps its queue; the request is ignored and it stays in the default
    // queue.
    f->setQueue(running, QStringLiteral("工作"));
    QCOMPARE(*f.job(running).queueName, kDefaultQueueName);
    // Once record saving is broken, the change is rolled back: the job keeps its old queue and the
    // save error is shown.
    f.breakRecords();
    f->setQueue(waiting, QStringLiteral("别的"));
    QCOMPARE(*f.job(waiting).queueName, QStringLiteral("工作"));
    QCOMPARE(*f->errorMessage(), QStringLiteral("队列保存失败。"));
}

void TestQueuesSchedules::preferenceBounds_data()
{
    QTest::addColumn<int>("tasks");
    QTest::addColumn<int>("connections");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("accepted");
    // Accepted rows go up to 8 tasks and 32 connections. The limit is 0 for none, or a value from
    // 1024 to 104857600 bytes per second (100 MiB). The refused rows sit one step past each bound.
    QTest::newRow("no limit") << 8 << 32 << qint64(0) << true;
    QTest::newRow("1024") << 1 << 1 << qint64(1024) << true;
    QTest::newRow("max limit") << 3 << 4 << qint64(104857600) << true;
    QTest::newRow("9 jobs") << 9 << 4 << qint64(0) << false;
    QTest::newRow("33 connections") << 3 << 33 << qint64(0) << false;
    QTest::newRow("1023") << 3 << 4 << qint64(1023) << false;
    QTest::newRow("one above max") << 3 << 4 << qint64(104857601) << false;
}

void TestQueuesSchedules::preferenceBounds()
{
    QFETCH(int, tasks);
    QFETCH(int, connections);
    QFETCH(qint64, limit);
    QFETCH(bool, accepted);
    ControllerFixture f;
    const DownloadPreferences wanted{tasks, connections, limit};
    // updatePreferences returns the refusal text, or nothing when it accepts.
    const std::optional<QString> refusal = f->updatePreferences(wanted);
    if (accepted) {
        QVERIFY(!refusal);
        QCOMPARE(f->preferences(), wanted);
        QVERIFY(!f->errorMessage());
        // An accepted limit reaches the transfer limiter at once, and the next two lines check
        // that it also survives a restart.
        QCOMPARE(f->limiter().bytesPerSecond(), limit);
        f.start();
        QCOMPARE(f->preferences(), wanted);
    } else {
        // A refusal leaves the default preferences in place and writes no settings file.
        QCOMPARE(f->preferences(), DownloadPreferences());
        QVERIFY(refusal && refusal->startsWith(QStringLiteral("下载设置保存失败：")));
        // The caller learns the refusal from the result; the alert's copy may be cleared.
        QCOMPARE(f->errorMessage(), refusal);
        QVERIFY(!QFile::exists(f->settingsFile()));
    }
}

void TestQueuesSchedules::nextRepeat_data()
{
    QTest::addColumn<double>("base");
    QTest::addColumn<double>("now");
    QTest::addColumn<double>("expected");
    // With one day as the period, each row expects the smallest base + k·day with k ≥ 1 that lies
    // strictly after now. For "three days late" (base 08:00, now 08:01 three days on), k = 4 gives
    // 08:00 on day four.
    const double day = 86400;
    QTest::newRow("late the same day") << 8 * 3600.0 << 10.5 * 3600 << 8 * 3600.0 + day;
    QTest::newRow("three days late") << 8 * 3600.0 << 8 * 3600.0 + 3 * day + 60 << 8 * 3600.0 + 4 * day;
    // A base still ahead of now gives base + one day (3 days here), not the base itself. A base
    // equal to now also moves one period on.
    QTest::newRow("base ahead") << 2 * day << day << 3 * day;
    QTest::newRow("exactly on time") << day << day << 2 * day;
}

void TestQueuesSchedules::nextRepeat()
{
    QFETCH(double, base);
    QFETCH(double, now);
    QFETCH(double, expected);
    // The free function is named with :: because the test slot of the same name would hide it.
    QCOMPARE(::nextRepeat(Date{base}, 86400, Date{now}).seconds, expected);
}

void TestQueuesSchedules::repeatCopies()
{
    ControllerFixture f;
    // The request carries a cookie and a Referer header, so the test can check which headers a
    // repeat copy keeps.
    DownloadSpec spec{QStringLiteral("https://example.com/report.csv"), {}, QStringLiteral("file"), {}, {},
                      QMap<QString, QString>{{QStringLiteral("cookie"), QStringLiteral("s")}, {QStringLiteral("Referer"), QStringLiteral("r")}},
                      QUuid::createUuid()};
    // The job is enqueued with a weekly rule and a date 100 s in the past, so it is due at once.
    const QUuid first = f->enqueueBatch({spec}, f.now().adding(-100), kDefaultQueueName, QStringLiteral("weekly")).first();
    QTRY_COMPARE(f.engine->count(), 1);
    // Success of the first transfer creates the repeat copy as a second job.
    f.engine->succeed(0);
    QTRY_COMPARE(f->jobs().size(), 2);
    const DownloadRow copy = f->jobs()[1];
    // The copy's title is the original stem, a dash, the first 8 characters of the copy's own id
    // text, then the extension.
    QCOMPARE(copy.title, QStringLiteral("report-%1.csv").arg(json::uuidText(copy.id).left(8)));
    QCOMPARE(*copy.repeatFilename, QStringLiteral("report.csv"));
    // The copy is due one week (604800 s) after the original's scheduled date, not one week after
    // the finish.
    QCOMPARE(copy.scheduledAt->seconds, f.now().adding(-100 + 604800).seconds);
    QCOMPARE(copy.state, JobState::queued);
    QVERIFY(!copy.requestID);
    // The copy keeps Referer but drops the cookie header, and it has no requestID.
    QCOMPARE(copy.headers->keys(), QStringList{QStringLiteral("Referer")});
    QCOMPARE(f.job(first).state, JobState::completed);

    // The second generation derives from the first name: the suffix never doubles.
    *f.clock += 604800;
    f->schedule();
    QTRY_COMPARE(f.engine->count(), 2);
    f.engine->succeed(1);
    QTRY_COMPARE(f->jobs().size(), 3);
    const DownloadRow second = f->jobs()[2];
    QCOMPARE(second.title, QStringLiteral("report-%1.csv").arg(json::uuidText(second.id).left(8)));
}

void TestQueuesSchedules::setScheduleAndRepeat()
{
    ControllerFixture f;
    // A link with no extension, scheduled 600 s ahead, so it is not yet running.
    const QUuid id = f.add(QStringLiteral("https://example.com/noext"), QStringLiteral("file"), f.now().adding(600));
    // "hourly" is not accepted: the job keeps no repeat rule, while "daily" below is stored.
    f->setRepeat(id, QStringLiteral("hourly"));
    QVERIFY(!f.job(id).repeatRule);
    f->setRepeat(id, QStringLiteral("daily"));
    QCOMPARE(*f.job(id).repeatRule, QStringLiteral("daily"));
    // Clearing the date also clears the repeat rule, and the job becomes due at once.
    f->setSchedule(id, std::nullopt);
    QVERIFY(!f.job(id).scheduledAt && !f.job(id).repeatRule);
    QTRY_COMPARE(f.engine->count(), 1); // no date: due now
    // A running job ignores a new date and keeps none.
    f->setSchedule(id, f.now().adding(10));
    QVERIFY(!f.job(id).scheduledAt); // running jobs keep theirs
    f->pause(id);
    QTRY_VERIFY(!f->hasWorker(id));
    // On a paused job with no date, setting a weekly rule schedules it 3600 s from now.
    f->setRepeat(id, QStringLiteral("weekly"));
    QCOMPARE(f.job(id).scheduledAt->seconds, f.now().adding(3600).seconds);
    // An infinite date is refused with an error.
    f->setSchedule(id, Date{std::numeric_limits<double>::infinity()});
    QCOMPARE(*f->errorMessage(), QStringLiteral("计划时间无效。"));
    // Once record saving is broken, the date stays at the previous now + 3600 and the save error
    // is shown.
    f.breakRecords();
    f->setSchedule(id, f.now().adding(50));
    QCOMPARE(f.job(id).scheduledAt->seconds, f.now().adding(3600).seconds);
    QVERIFY(f->errorMessage()->startsWith(QStringLiteral("计划保存失败：")));
}

void TestQueuesSchedules::repeatCopyTimeAndPlace_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<bool>("dated");
    QTest::addColumn<double>("period");
    QTest::newRow("daily, dated") << "daily" << true << 86400.0;
    QTest::newRow("weekly, dated") << "weekly" << true << 604800.0;
    QTest::newRow("daily, no date") << "daily" << false << 86400.0;
    QTest::newRow("weekly, no date") << "weekly" << false << 604800.0;
}

void TestQueuesSchedules::repeatCopyTimeAndPlace()
{
    QFETCH(QString, rule);
    QFETCH(bool, dated);
    QFETCH(double, period);
    ControllerFixture f;
    // A repeating job without a date exists only in older records; it repeats from its finish.
    DownloadRow row = makeJob(JobState::queued, testLink(1));
    row.title = QStringLiteral("report.csv");
    row.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/report.csv"));
    row.repeatRule = rule;
    const Date base = f.now().adding(-100);
    // Only dated rows get a date, set 100 s in the past so the job is due at once.
    if (dated)
        row.scheduledAt = base;
    // The row is installed straight into the controller, and schedule() starts it as engine call
    // 0.
    f->replaceJobsForTesting({row});
    f->schedule();
    QTRY_COMPARE(f.engine->count(), 1);
    *f.clock += 30; // finished a little later than it started
    f.engine->succeed(0);
    QTRY_COMPARE(f->jobs().size(), 2);
    const DownloadRow copy = f->jobs()[1];
    // A dated copy is due one period after the original date; an undated one is due one period
    // after the finish. For example, daily and dated gives now − 100 − 30 + 86400 against the
    // advanced clock.
    QCOMPARE(copy.scheduledAt->seconds, (dated ? base : f.now()).seconds + period);
    // The copy is placed beside the first download under its own name.
    QCOMPARE(copy.title, QStringLiteral("report-%1.csv").arg(json::uuidText(copy.id).left(8)));
    // The copy's target file sits in the downloads folder under the copy's title, and the stored
    // record holds the same URL.
    QCOMPARE(copy.fileURL, std::optional<QUrl>(QUrl::fromLocalFile(f.downloads + QLatin1Char('/') + copy.title)));
    QCOMPARE(f.stored().jobs[1].fileURL, copy.fileURL);

    // When it runs, it is fetched to that place.
    *f.clock = copy.scheduledAt->seconds;
    f->schedule();
    QTRY_COMPARE(f.engine->count(), 2);
    QCOMPARE(f.engine->call(1)->to, copy.fileURL->toLocalFile());
}

void TestQueuesSchedules::pauseAllForgetsNetworkPause()
{
    ControllerFixture f;
    const QUuid id = networkPausedJob(f);
    if (QTest::currentTestFailed())
        return;

    // "Pause all" also holds a job that waits for the network.
    f->pauseQueue();
    // "Pause all" clears autoResume in memory and in the stored record, so the network's return no
    // longer restarts the job.
    QVERIFY(!isTrue(f.job(id).autoResume));
    QVERIFY(!isTrue(f.stored().jobs[0].autoResume));
    Q_EMIT FakeSystemEvents::last->pathUpdated(true);
    QCOMPARE(f.job(id).state, JobState::paused);
    // Not even "continue all" later counts it as waiting for the network.
    f.start();
    QCOMPARE(f.job(id).state, JobState::paused);
    // After the restart the job stays paused, and the engine count is still the one call from
    // before the failure.
    QCOMPARE(f.engine->count(), 1);
}

void TestQueuesSchedules::folderRecoveryKeepsAutomaticJobsPaused()
{
    ControllerFixture f;
    // With the downloads folder gone, the rebuilt controller needs a folder recovery, and launch
    // runs while that recovery is pending.
    QVERIFY(QDir(f.downloads).removeRecursively());
    f.start();
    QVERIFY(f->directoryRecoveryRequired());
    f->launch();
    // A job paused for sleep or the network (as a link refresh can leave one meanwhile).
    DownloadRow row = makeJob(JobState::paused, testLink(1));
    row.autoResume = true;
    row.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/a.bin"));
    // The paused row has autoResume set and a target inside the missing folder.
    f->replaceJobsForTesting({row});

    // Wake, the network's return and an explicit resumeAutomaticJobs all leave the job paused with
    // autoResume still set, and no engine call is made.
    Q_EMIT FakeSystemEvents::last->didWake();
    QCOMPARE(f->jobs()[0].state, JobState::paused);
    Q_EMIT FakeSystemEvents::last->pathUpdated(false);
    Q_EMIT FakeSystemEvents::last->pathUpdated(true);
    QCOMPARE(f->jobs()[0].state, JobState::paused);
    f->resumeAutomaticJobs();
    QCOMPARE(f->jobs()[0].state, JobState::paused);
    QVERIFY(isTrue(f->jobs()[0].autoResume));
    QCOMPARE(f.engine->count(), 0);
}

// QTEST_GUILESS_MAIN runs the test object under a QCoreApplication, so no GUI is created.
QTEST_GUILESS_MAIN(TestQueuesSchedules)
#include "tst_queues_schedules.moc"
