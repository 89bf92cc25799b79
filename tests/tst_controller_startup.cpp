/*
 * Tests how AppController starts from a support folder. They cover reading preferences and job
 * records, backing up the older bare-array job list, restart rules for each job state, repairing
 * unsound counts and duplicate ids, removing crash leftovers, and keeping one process per support
 * folder. Each test builds files in a QTemporaryDir, constructs a controller over it, then checks
 * its jobs, error message, pause state and the files left on disk. The executable doubles as the
 * lock-holding child process: main checks an environment variable first and, when it is set, runs
 * holdSupportLock instead of the tests. LockHolder starts that child and reads back the outcome
 * line it prints.
 */
#include "controller/app_controller.h"
#include "controller/support_lock.h"
#include "engine/values/json_codec.h"
#include "support/controller_fixture.h"
#include "support/file_tree.h"
#include "support/job_fixtures.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

using namespace tolvern;

namespace {

// Returns a heap-owned controller over `dir` with the default pairing-key provider, download
// presenter and media refresher plus the fixture's testServices. The unique_ptr lets a test end
// the controller's life at a chosen point with reset().
std::unique_ptr<AppController> makeController(const QString& dir)
{
    return std::make_unique<AppController>(dir, false, AppController::defaultPairingKeyProvider(),
                                           AppController::defaultBrowserDownloadPresenter(),
                                           AppController::defaultMediaRefresher(), testServices());
}

// A support folder whose download folder is already authorised, so jobs found there restore.
void authorizeSupport(const QString& support)
{
    // The tests call this before writing jobs.json, so the throwaway controller below never loads
    // the records under test.
    const QString downloads = support + QStringLiteral("/downloads");
    QDir().mkpath(downloads);
    // This controller exists only to record the authorisation and is destroyed at return, before
    // the test builds its own controller over the same folder.
    auto c = makeController(support);
    authorizeFolder(*c, downloads);
}

// The current archive form: an object holding the jobs and an empty receipts map.
QByteArray archiveBytes(const QList<DownloadRow>& jobs)
{
    return JobArchive{jobs, {}}.encode();
}

// The older form: a bare JSON array of job objects with no receipts, which the controller loads
// but backs up on its first save.
QByteArray legacyBytes(const QList<DownloadRow>& jobs)
{
    QJsonArray a;
    for (const auto& j : jobs)
        a.append(j.toJson());
    return json::compact(a);
}

// Compared whole wherever preferences.json is refused, and also expected when a records error
// replaces it.
const QString kSettingsMessage = QStringLiteral("下载设置读取失败，请检查设置后继续队列。");
// Tests match only this prefix because the reason after it varies with the failure.
const QString kRecordsPrefix = QStringLiteral("任务记录恢复失败，已停止自动下载并保留原文件：");

// The child side of the lock tests: takes the support folder's lock, prints the outcome,
// and holds the lock until its standard input closes.
constexpr const char* kLockHolderVariable = "MORVANE_TEST_HOLD_SUPPORT_LOCK";

// Prints the outcome as its integer value so the parent can compare it with the enum. The flush is
// needed because stdout is a pipe here and would otherwise hold the line until exit, leaving the
// parent waiting. The lock is a local, so it is held until this function returns.
int holdSupportLock(const QString& support)
{
    const SupportFolderLock lock = SupportFolderLock::acquire(support);
    std::printf("%d\n", int(lock.outcome()));
    std::fflush(stdout);
    // Only a taken lock is held; any other outcome makes the child exit at once, which is what
    // lets a refused child finish on its own.
    if (lock.outcome() == SupportFolderLock::Outcome::locked) {
        char c;
        // Blocks on stdin; closing the parent's write channel gives EOF and ends the loop, and
        // killing the process ends it without return.
        while (std::fread(&c, 1, 1, stdin) == 1) {
        }
    }
    return 0;
}

// A support folder "Morvane" in `dir`, set up as `setUp` names: "under a file" (its parent
// is a file), "file in place", "dangling link" (in its place), "lock folder" or "lock link"
// (an existing folder whose lock file's name is taken by a folder or by a link to a file).
QString preparedSupport(const QTemporaryDir& dir, const QString& setUp)
{
    // The lock file's path inside the folder is needed by the two "lock" set-ups.
    const QString support = dir.filePath(QStringLiteral("Morvane"));
    const QString lockFile = support + QLatin1Char('/') + SupportFolderLock::kFileName;
    // The returned path's parent is a regular file, so no folder can ever be created at it.
    if (setUp == QLatin1String("under a file")) {
        writeFile(dir.filePath(QStringLiteral("file")), "x");
        return dir.filePath(QStringLiteral("file/Morvane"));
    }
    if (setUp == QLatin1String("file in place"))
        writeFile(support, "x");
    else if (setUp == QLatin1String("dangling link"))
        QFile::link(dir.filePath(QStringLiteral("missing")), support);
    else if (setUp == QLatin1String("lock folder"))
        QDir().mkpath(lockFile);
    else if (setUp == QLatin1String("lock link")) {
        // The folder must exist before a link can be created inside it.
        QDir().mkpath(support);
        // The target's "keep" content lets the lock tests check that taking the lock did not write
        // or truncate through the link.
        writeFile(dir.filePath(QStringLiteral("target")), "keep");
        QFile::link(dir.filePath(QStringLiteral("target")), lockFile);
    }
    // Any other set-up name makes nothing and just returns the path.
    return support;
}

// Runs this same test executable as a child with the lock variable set to `support`, so its main
// goes straight to holdSupportLock. The destructor kills the child, so its lock goes even when a
// check fails early and returns from the test.
struct LockHolder {
    QProcess process;

    explicit LockHolder(const QString& support)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child reads the support path from this variable; it inherits the rest of the
        // environment.
        env.insert(QString::fromLatin1(kLockHolderVariable), support);
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationFilePath(), {});
    }
    // The outcome the child reported.
    int outcome()
    {
        // Each wait allows ten seconds; -1 is returned if the child does not start or prints no
        // line in time.
        if (!process.waitForStarted(10000))
            return -1;
        // A read can deliver part of a line, so the loop waits until a whole line is buffered.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(10000))
                return -1;
        }
        // trimmed drops the newline the child printed after the number.
        return process.readLine().trimmed().toInt();
    }
    ~LockHolder()
    {
        // kill is called whether or not the child already finished, and waitForFinished then
        // collects it.
        process.kill();
        process.waitForFinished(10000);
    }
};

} // namespace

// Each private slot is a test run by QTest::qExec; a slot ending in _data supplies the rows for
// the test of the same name.
class TestControllerStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstStart();
    void settingsBounds_data();
    void settingsBounds();
    void legacyArrayIsBackedUpOnce();
    void legacyBackupNameTaken_data();
    void legacyBackupNameTaken();
    void invalidRecordsBlockEverything();
    void restartRule_data();
    void restartRule();
    void persistWritesReceiptsAndStoredForm();
    void launchTwice();
    void queueNames();
    void oneProcessPerSupportFolder();
    void supportLockRefusals_data();
    void supportLockRefusals();
    void supportFolderRemovedWhileRunning_data();
    void supportFolderRemovedWhileRunning();
    void supportFolderCannotBeCreated_data();
    void supportFolderCannotBeCreated();
    void failedLegacyBackupBlocksTheSave();
    void writerLeftoversRemovedAtStart();
    void unsoundByteCountsAtLoad_data();
    void unsoundByteCountsAtLoad();
    void unsoundSegmentCountsAtLoad_data();
    void unsoundSegmentCountsAtLoad();
    void duplicateIdGetsANewOne();
    void linkedJobFolderIsNotWrittenThrough_data();
    void linkedJobFolderIsNotWrittenThrough();
    void recordThatIsNotARegularFile_data();
    void recordThatIsNotARegularFile();
};

// The support path lies two levels under folders that do not exist yet; the controller creates the
// whole chain.
void TestControllerStartup::firstStart()
{
    QTemporaryDir dir;
    const QString support = dir.filePath(QStringLiteral("a/b/Morvane"));
    auto c = makeController(support);
    QVERIFY(c->jobs().isEmpty());
    QVERIFY(!c->hasExistingDirectorySetup());
    QVERIFY(!c->errorMessage());
    QVERIFY(!c->queuePaused());
    // The support folder is created readable by its owner only.
    QCOMPARE(permissionsOf(support), 0700);
    QCOMPARE(c->preferences(), DownloadPreferences());
    QCOMPARE(c->limiter().bytesPerSecond(), 0);
    QVERIFY(!QFile::exists(c->records())); // construction writes nothing but the folder
}

// The rows probe each edge: 0 and 9 concurrent tasks fail while 1 and 8 pass; 32 connections pass
// and 33 fail; a limit of 0, 1024 or 104857600 (100 × 1048576) passes, while 1023, 104857601 and
// -1 fail.
void TestControllerStartup::settingsBounds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("accepted");
    // Builds a complete settings file. Every row includes one paused queue name so that accepted
    // rows can check it is carried over.
    auto prefs = [](int tasks, int conns, qint64 limit) {
        return QStringLiteral(R"({"preferences":{"maxConcurrentTasks":%1,"connectionsPerTask":%2,"bytesPerSecondLimit":%3},"queuePaused":false,"pausedQueues":["夜间"]})")
            .arg(tasks)
            .arg(conns)
            .arg(limit)
            .toUtf8();
    };
    QTest::newRow("defaults") << prefs(3, 4, 0) << true;
    QTest::newRow("8 jobs, 32 connections") << prefs(8, 32, 104857600) << true;
    QTest::newRow("limit 1024") << prefs(1, 1, 1024) << true;
    QTest::newRow("9 jobs") << prefs(9, 4, 0) << false;
    QTest::newRow("0 jobs") << prefs(0, 4, 0) << false;
    QTest::newRow("33 connections") << prefs(3, 33, 0) << false;
    QTest::newRow("limit 1023") << prefs(3, 4, 1023) << false;
    QTest::newRow("limit one above") << prefs(3, 4, 104857601) << false;
    QTest::newRow("negative limit") << prefs(3, 4, -1) << false;
    QTest::newRow("not JSON") << QByteArray("{") << false;
    // Every preference is in bounds here, yet the row is refused because queuePaused is absent.
    QTest::newRow("missing queuePaused") << QByteArray(R"({"preferences":{"maxConcurrentTasks":3,"connectionsPerTask":4,"bytesPerSecondLimit":0}})") << false;
}

void TestControllerStartup::settingsBounds()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    // Only preferences.json is written; there is no jobs file.
    writeFile(dir.filePath(QStringLiteral("preferences.json")), file);
    auto c = makeController(dir.path());
    if (accepted) {
        QVERIFY(!c->errorMessage());
        QVERIFY(!c->queuePaused());
        QCOMPARE(c->pausedQueues(), QSet<QString>{QStringLiteral("夜间")});
        // The limiter takes its rate from the loaded preferences.
        QCOMPARE(c->limiter().bytesPerSecond(), c->preferences().bytesPerSecondLimit);
    } else {
        // On refusal the controller reports the settings message, pauses the queue, falls back to
        // default preferences and drops the paused queues.
        QCOMPARE(c->errorMessage(), std::optional<QString>(kSettingsMessage));
        QVERIFY(c->queuePaused());
        QCOMPARE(c->preferences(), DownloadPreferences());
        QVERIFY(c->pausedQueues().isEmpty());
        // The refused file is left byte for byte, so the user's settings are not overwritten by
        // the defaults.
        QCOMPARE(readFile(dir.filePath(QStringLiteral("preferences.json"))), file);
    }
}

void TestControllerStartup::legacyArrayIsBackedUpOnce()
{
    QTemporaryDir dir;
    DownloadRow job = makeJob(JobState::completed);
    // A request id lets the test check that a receipt is derived for it when the records are
    // rewritten.
    job.requestID = QUuid::createUuid();
    const QByteArray legacy = legacyBytes({job});
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), legacy);

    auto c = makeController(dir.path());
    QCOMPARE(c->jobs().size(), 1);
    // The bare array carries no receipts, so none exist right after loading.
    QVERIFY(c->receipts().isEmpty());
    QVERIFY(!c->errorMessage());
    // The backup is made at the first save, not at load.
    c->persist();
    const QString backup = dir.filePath(QStringLiteral("jobs-before-0.4.json"));
    QCOMPARE(readFile(backup), legacy);
    QCOMPARE(permissionsOf(backup), 0600);
    const JobArchive archive = JobArchive::decode(readFile(c->records()));
    // The rewritten archive maps the job's request id to the job's id.
    QCOMPARE(archive.receipts.value(json::uuidText(*job.requestID)), job.id);

    // A second save writes no further backup.
    QFile::remove(backup);
    c->persist();
    QVERIFY(!QFile::exists(backup));
}

void TestControllerStartup::legacyBackupNameTaken_data()
{
    QTest::addColumn<bool>("sameBytes");
    QTest::newRow("identical backup exists") << true;
    QTest::newRow("different backup exists") << false;
}

// The backup name is already taken. With identical bytes the existing file counts as the backup,
// and its permissions are still brought to 0600. With different bytes that file is kept unchanged,
// and the legacy bytes go to a second name with a 36-character suffix.
void TestControllerStartup::legacyBackupNameTaken()
{
    QFETCH(bool, sameBytes);
    QTemporaryDir dir;
    const QByteArray legacy = legacyBytes({makeJob(JobState::failed)});
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), legacy);
    const QString backup = dir.filePath(QStringLiteral("jobs-before-0.4.json"));
    const QByteArray existing = sameBytes ? legacy : QByteArray("[]");
    // writeFile gives no particular permissions, so the 0600 checks show the controller setting
    // them.
    writeFile(backup, existing);

    auto c = makeController(dir.path());
    c->persist();
    QCOMPARE(readFile(backup), existing);
    const QStringList extra = QDir(dir.path()).entryList({QStringLiteral("jobs-before-0.4-*.json")});
    if (sameBytes) {
        QVERIFY(extra.isEmpty());
        QCOMPARE(permissionsOf(backup), 0600);
    } else {
        QCOMPARE(extra.size(), 1);
        // 36 is the length of a hyphenated UUID in text (8-4-4-4-12 plus four hyphens). An example
        // name is "jobs-before-0.4-" followed by those 36 characters and ".json".
        QCOMPARE(extra[0].size(), QStringLiteral("jobs-before-0.4-.json").size() + 36);
        QCOMPARE(readFile(dir.filePath(extra[0])), legacy);
        QCOMPARE(permissionsOf(dir.filePath(extra[0])), 0600);
    }
}

// Both files are unreadable here; the records failure wins over the settings failure.
void TestControllerStartup::invalidRecordsBlockEverything()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("preferences.json")), "{bad");
    // A job row holding only an id "x" cannot be decoded, so recovery of the records is blocked.
    const QByteArray broken = R"({"jobs":[{"id":"x"}],"receipts":{}})";
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), broken);
    auto c = makeController(dir.path());
    QVERIFY(c->recordRecoveryBlocked());
    QVERIFY(c->queuePaused());
    QVERIFY(c->jobs().isEmpty());
    QVERIFY(c->errorMessage()->startsWith(kRecordsPrefix));
    QVERIFY(!c->errorMessage()->contains(kSettingsMessage)); // replaced, not joined

    // While recovery is blocked every save throws. saveReportingError turns that failure into the
    // message below instead.
    QVERIFY_THROWS_EXCEPTION(DownloadError, c->persist());
    c->saveReportingError();
    QCOMPARE(*c->errorMessage(), QStringLiteral("任务记录保存失败：原记录恢复未完成，未覆盖任务文件。"));
    // The broken file is left in place for the user to recover from.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("jobs.json"))), broken);
}

// The rows encode these rules. A running job is requeued only with autoResume true and not paused
// by hand; otherwise it becomes paused. A queued job stays queued with autoResume true or a
// schedule, and otherwise becomes paused. A paused job is requeued only with autoResume true and
// not paused by hand. Completed and failed jobs are unchanged.
void TestControllerStartup::restartRule_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("autoResume");   // -1 absent, 0 false, 1 true
    QTest::addColumn<int>("manuallyPaused");
    QTest::addColumn<bool>("scheduled");
    QTest::addColumn<int>("expected");
    // States are stored in int columns, so the enum values are converted here and back in the
    // test.
    const int Q = int(JobState::queued), R = int(JobState::running), P = int(JobState::paused),
              C = int(JobState::completed), F = int(JobState::failed);
    QTest::newRow("running, auto") << R << 1 << -1 << false << Q;
    QTest::newRow("running, no auto") << R << -1 << -1 << false << P;
    QTest::newRow("running, auto, by hand") << R << 1 << 1 << false << P;
    QTest::newRow("queued never started") << Q << -1 << -1 << false << P;
    QTest::newRow("queued, auto") << Q << 1 << 0 << false << Q;
    QTest::newRow("queued with schedule") << Q << -1 << -1 << true << Q;
    QTest::newRow("paused, auto, by hand") << P << 1 << 1 << false << P;
    QTest::newRow("paused, auto") << P << 1 << -1 << false << Q;
    QTest::newRow("paused, no auto") << P << 0 << -1 << false << P;
    QTest::newRow("completed") << C << 1 << -1 << false << C;
    QTest::newRow("failed") << F << 1 << -1 << false << F;
}

void TestControllerStartup::restartRule()
{
    QFETCH(int, state);
    QFETCH(int, autoResume);
    QFETCH(int, manuallyPaused);
    QFETCH(bool, scheduled);
    QFETCH(int, expected);
    // Maps the column encoding: -1 to an absent flag, 1 to true and 0 to false.
    auto flag = [](int v) { return v < 0 ? std::nullopt : std::optional<bool>(v == 1); };
    DownloadRow job = makeJob(JobState(state));
    job.autoResume = flag(autoResume);
    job.manuallyPaused = flag(manuallyPaused);
    if (scheduled)
        job.scheduledAt = Date::now().adding(3600);
    job.speed = 777; // a stale speed in a file written by an older version
    QTemporaryDir dir;
    QJsonObject record = job.toJson();
    // The speed is also put into the JSON directly, so the file holds it whatever toJson writes.
    record.insert(QStringLiteral("speed"), 777);
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")),
              json::compact(QJsonObject{{QStringLiteral("jobs"), QJsonArray{record}}, {QStringLiteral("receipts"), QJsonObject()}}));

    auto c = makeController(dir.path());
    QCOMPARE(int(c->jobs()[0].state), expected);
    // The speed is cleared for running jobs, for queued jobs without a schedule, and for paused
    // jobs with autoResume true, whatever state they end in. For example "paused, auto, by hand"
    // stays paused yet has speed 0, while "queued with schedule" and "completed" keep 777.
    const bool reset = state == int(JobState::running) || (state == int(JobState::queued) && !scheduled)
        || (state == int(JobState::paused) && autoResume == 1);
    QCOMPARE(c->jobs()[0].speed, reset ? 0.0 : 777.0);
}

void TestControllerStartup::persistWritesReceiptsAndStoredForm()
{
    QTemporaryDir dir;
    DownloadRow a = makeJob(JobState::paused);
    a.requestID = QUuid::createUuid();
    // A Cookie header is set so the test can check that headers are not written to disk.
    a.headers = QMap<QString, QString>{{QStringLiteral("Cookie"), QStringLiteral("s")}};
    DownloadRow b = makeJob(JobState::completed);
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({a, b}));
    auto c = makeController(dir.path());
    c->persist();
    const QByteArray bytes = readFile(c->records());
    // No header name or value reaches the saved records.
    QVERIFY(!bytes.contains("Cookie"));
    const JobArchive archive = JobArchive::decode(bytes);
    // Jobs are saved in their loaded order.
    QCOMPARE(archive.jobs[0].id, a.id);
    QCOMPARE(archive.jobs[1].id, b.id);
    QCOMPARE(archive.receipts.value(json::uuidText(*a.requestID)), a.id);
    QCOMPARE(permissionsOf(c->records()), 0600);

    // Saves preferences of 2 tasks, 8 connections and 2048 bytes per second, with the queue
    // paused.
    c->saveSettings(DownloadPreferences{2, 8, 2048}, true);
    const ControlSettings s = ControlSettings::decode(readFile(c->settingsFile()));
    QCOMPARE(s.preferences, (DownloadPreferences{2, 8, 2048}));
    QVERIFY(s.queuePaused);
    // The paused-queue list is written even when empty.
    QVERIFY(readFile(c->settingsFile()).contains("\"pausedQueues\":[]"));
    QCOMPARE(permissionsOf(c->settingsFile()), 0600);
}

void TestControllerStartup::launchTwice()
{
    QTemporaryDir dir;
    // The counter is static and shared by all tests, so it is reset before counting this
    // controller's starts.
    FakeSystemEvents::starts = 0;
    auto c = makeController(dir.path());
    QVERIFY(!c->booted());
    c->launch();
    // A second launch is a no-op: the system events are still started once.
    c->launch();
    QVERIFY(c->booted());
    QCOMPARE(FakeSystemEvents::starts, 1);
    c.reset();
}

void TestControllerStartup::queueNames()
{
    QTemporaryDir dir;
    // The stored order is b, then a, then a failed job with no queue name set here.
    DownloadRow b = makeJob(JobState::completed);
    b.queueName = QStringLiteral("b");
    DownloadRow a = makeJob(JobState::completed);
    a.queueName = QStringLiteral("a");
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({b, a, makeJob(JobState::failed)}));
    auto c = makeController(dir.path());
    // Queue names come back as a before b, followed by the name the unnamed job falls under.
    QCOMPARE(c->queueNames(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("默认")}));
    // True here, where authorizeSupport authorised a download folder; firstStart shows false
    // without it.
    QVERIFY(c->hasExistingDirectorySetup());
}

// A second process on the same support folder is refused for as long as the first lives,
// however the first one ends; the folder's lock never blocks a later start.
void TestControllerStartup::oneProcessPerSupportFolder()
{
    QTemporaryDir dir;
    // Neither folder exists yet; the first child creates both.
    const QString support = dir.filePath(QStringLiteral("new/Morvane"));
    const int locked = int(SupportFolderLock::Outcome::locked);
    const int held = int(SupportFolderLock::Outcome::heldElsewhere);

    {
        LockHolder first(support);
        QCOMPARE(first.outcome(), locked);
        QCOMPARE(permissionsOf(support), 0700);
        // Refused inside this process while the child holds the folder, so the lock works across
        // processes.
        const SupportFolderLock second = SupportFolderLock::acquire(support);
        QCOMPARE(int(second.outcome()), held);
        QVERIFY(!second.admits());
        QVERIFY(second.refusal().startsWith(QStringLiteral("Morvane 已在运行：")));
        QVERIFY(second.refusal().contains(support));

        // A child of a second start is refused as well; the first one keeps the folder.
        LockHolder third(support);
        // This child was refused, so it exits by itself without waiting on stdin.
        QCOMPARE(third.outcome(), held);
        QVERIFY(third.process.waitForFinished(10000));

        // The first one ends normally: the folder is free.
        first.process.closeWriteChannel();
        QVERIFY(first.process.waitForFinished(10000));
        // This lock lives until the end of the block, and the child started next is refused while
        // it lives.
        const SupportFolderLock next = SupportFolderLock::acquire(support);
        QCOMPARE(int(next.outcome()), locked);
        QVERIFY(next.admits());
        QVERIFY(next.refusal().isEmpty());

        // This process holds it now; a child is refused until the lock goes.
        LockHolder child(support);
        QCOMPARE(child.outcome(), held);
    }

    // Killed while holding the folder: the lock goes with the process.
    LockHolder killed(support);
    QCOMPARE(killed.outcome(), locked);
    // The temporary's refused lock holds nothing, so the child keeps the folder.
    QCOMPARE(int(SupportFolderLock::acquire(support).outcome()), held);
    // A kill gives the child no chance to release the lock itself.
    killed.process.kill();
    QVERIFY(killed.process.waitForFinished(10000));
    // This temporary's lock is released again at the end of the statement.
    QCOMPARE(int(SupportFolderLock::acquire(support).outcome()), locked);
    // The regular lock file remains after every holder has gone, yet the acquisition above still
    // succeeded.
    QVERIFY(QFileInfo(support + QLatin1Char('/') + SupportFolderLock::kFileName).isFile());
}

void TestControllerStartup::supportLockRefusals_data()
{
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<int>("outcome");
    // A folder that cannot exist gives noFolder; a lock name taken by a folder or by a link gives
    // failed.
    QTest::newRow("folder under a file") << "under a file" << int(SupportFolderLock::Outcome::noFolder);
    QTest::newRow("lock name taken by a folder") << "lock folder" << int(SupportFolderLock::Outcome::failed);
    QTest::newRow("lock name taken by a link") << "lock link" << int(SupportFolderLock::Outcome::failed);
}

// A support folder that cannot exist lets the start go on (the controller then blocks its
// records and says why); a lock that cannot be taken in an existing folder does not.
void TestControllerStartup::supportLockRefusals()
{
    QFETCH(QString, setUp);
    QFETCH(int, outcome);
    QTemporaryDir dir;
    const QString support = preparedSupport(dir, setUp);
    const SupportFolderLock lock = SupportFolderLock::acquire(support);
    QCOMPARE(int(lock.outcome()), outcome);
    if (lock.outcome() == SupportFolderLock::Outcome::noFolder) {
        // noFolder still admits the start; the controller then reports the problem itself.
        QVERIFY(lock.admits());
    } else {
        QVERIFY(!lock.admits());
        QVERIFY(lock.refusal().contains(support));
    }
    // The lock attempt did not write or truncate through the link to its target.
    if (setUp == QLatin1String("lock link"))
        QCOMPARE(readFile(dir.filePath(QStringLiteral("target"))), QByteArray("keep"));
}

void TestControllerStartup::supportFolderRemovedWhileRunning_data()
{
    QTest::addColumn<bool>("secondCopy");
    QTest::newRow("the folder made anew by the next save") << false;
    QTest::newRow("another copy took the new folder") << true;
}

// The support folder is removed under a running copy. Its next save takes the lock again on
// a new file; when another copy (a child process) started there meanwhile, it writes nothing
// more into that copy's folder, keeps its jobs in memory and says that Morvane is running.
void TestControllerStartup::supportFolderRemovedWhileRunning()
{
    QFETCH(bool, secondCopy);
    QTemporaryDir dir;
    const QString support = dir.filePath(QStringLiteral("Morvane"));
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    // This process takes the lock and hands it to the controller through services, so the
    // controller can take it again when it saves. The lock is declared before the controller and
    // so outlives it.
    SupportFolderLock lock = SupportFolderLock::acquire(support);
    QCOMPARE(int(lock.outcome()), int(SupportFolderLock::Outcome::locked));
    ControllerServices services = testServices();
    services.supportLock = &lock;
    AppController c(support, false, AppController::defaultPairingKeyProvider(),
                    AppController::defaultBrowserDownloadPresenter(), AppController::defaultMediaRefresher(), services);
    authorizeFolder(c, downloads);
    // The queue is paused, so enqueued jobs are only saved and never start downloading.
    c.pauseQueue();
    auto spec = [](const QString& name) {
        // Only the URL, name and "file" fields are filled; the rest are left empty.
        return DownloadSpec{QStringLiteral("https://example.com/") + name, name, QStringLiteral("file"), {}, {}, {}, {}};
    };
    // Enqueueing saves the records into the locked folder.
    const QUuid first = c.enqueue(spec(QStringLiteral("a.bin")));

    // Removes the folder together with its lock file while the controller still runs.
    QVERIFY(QDir(support).removeRecursively());
    if (!secondCopy) {
        // This save recreates the folder and writes both jobs. The refused child below then shows
        // the controller took the lock again on the new lock file.
        c.enqueue(spec(QStringLiteral("b.bin")));
        QCOMPARE(JobArchive::decode(readFile(c.records())).jobs.size(), 2);
        QVERIFY(!c.errorMessage());
        LockHolder later(support);
        QCOMPARE(later.outcome(), int(SupportFolderLock::Outcome::heldElsewhere));
        return;
    }
    // The child creates and locks the new folder first, then the test writes that copy's own
    // records into it.
    LockHolder other(support);
    QCOMPARE(other.outcome(), int(SupportFolderLock::Outcome::locked));
    const QByteArray othersRecords = R"({"jobs":[],"receipts":{}})";
    writeFile(support + QStringLiteral("/jobs.json"), othersRecords);

    // The save is refused and throws. Only the first job stays in memory, since the refused
    // enqueue is not kept.
    QVERIFY_THROWS_EXCEPTION(DownloadError, c.enqueue(spec(QStringLiteral("b.bin"))));
    const QString running = QStringLiteral("Morvane 已在运行：另一个 Morvane 正在使用支持目录 %1，请切换到已打开的窗口。").arg(support);
    QCOMPARE(c.errorMessage().value_or(QString()), running);
    QVERIFY(c.recordRecoveryBlocked());
    QVERIFY(c.queuePaused());
    QCOMPARE(c.jobs().size(), 1);
    QCOMPARE(c.jobs()[0].id, first);
    // Later commands write nothing there either and keep saying why.
    c.clearErrorMessage();
    c.pause(first);
    QCOMPARE(c.errorMessage().value_or(QString()), running);
    // Settings saves are refused as well. The other copy's records stay unchanged and no
    // preferences file appears.
    QVERIFY_THROWS_EXCEPTION(std::exception, c.saveSettings(c.preferences(), false));
    QCOMPARE(readFile(support + QStringLiteral("/jobs.json")), othersRecords);
    QVERIFY(!QFile::exists(support + QStringLiteral("/preferences.json")));
}

void TestControllerStartup::supportFolderCannotBeCreated_data()
{
    QTest::addColumn<QString>("setUp");
    QTest::newRow("under a file") << "under a file";
    QTest::newRow("a file in its place") << "file in place";
    QTest::newRow("a dangling link in its place") << "dangling link";
}

// The records cannot be kept: the start says so and blocks every save and automatic start.
void TestControllerStartup::supportFolderCannotBeCreated()
{
    QFETCH(QString, setUp);
    QTemporaryDir dir;
    const QString support = preparedSupport(dir, setUp);
    // Construction does not throw; it blocks the records and explains why.
    auto c = makeController(support);
    QVERIFY(c->recordRecoveryBlocked());
    QVERIFY(c->queuePaused());
    QVERIFY(c->errorMessage());
    QVERIFY2(c->errorMessage()->startsWith(kRecordsPrefix), qPrintable(*c->errorMessage()));
    // Longer than the prefix, so a reason follows it.
    QVERIFY2(c->errorMessage()->size() > kRecordsPrefix.size(), qPrintable(*c->errorMessage()));
    QVERIFY_THROWS_EXCEPTION(DownloadError, c->persist());
    // launch runs, but no schedule timer is armed while records are blocked.
    c->launch();
    QVERIFY(!c->scheduleTimerArmed());
    // The file or link in the folder's place is not replaced by a folder.
    QVERIFY(!QFileInfo(support).isDir());
}

// The older job list cannot be backed up: the save is refused with a message, the old file
// stays as it was, and the next save tries the backup again.
void TestControllerStartup::failedLegacyBackupBlocksTheSave()
{
    QTemporaryDir dir;
    DownloadRow job = makeJob(JobState::paused);
    const QByteArray legacy = legacyBytes({job});
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), legacy);
    const QString backup = dir.filePath(QStringLiteral("jobs-before-0.4.json"));
    // A folder at the backup's name makes writing the backup fail.
    QVERIFY(QDir().mkpath(backup)); // cannot be read as a file

    auto c = makeController(dir.path());
    QCOMPARE(c->jobs().size(), 1);
    // Loading succeeds because the backup is only attempted at save time.
    QVERIFY(!c->errorMessage());
    // The backup failure surfaces as FormatError, and jobs.json is not rewritten.
    QVERIFY_THROWS_EXCEPTION(FormatError, c->persist());
    c->saveReportingError();
    QVERIFY(c->errorMessage());
    QVERIFY2(c->errorMessage()->startsWith(QStringLiteral("任务记录保存失败：")), qPrintable(*c->errorMessage()));
    c->clearErrorMessage();
    // A schedule change saves too; that save fails, so the change is undone in memory.
    c->setSchedule(job.id, Date::now().adding(3600));
    QVERIFY(c->errorMessage());
    QVERIFY2(c->errorMessage()->startsWith(QStringLiteral("计划保存失败：")), qPrintable(*c->errorMessage()));
    QVERIFY(!c->jobs()[0].scheduledAt); // rolled back
    QCOMPARE(readFile(dir.filePath(QStringLiteral("jobs.json"))), legacy);
    QVERIFY(QFileInfo(backup).isDir());

    // With the obstruction gone, the next save writes the backup and then the archive.
    QVERIFY(QDir(backup).removeRecursively());
    c->persist();
    QCOMPARE(readFile(backup), legacy);
    QCOMPARE(JobArchive::decode(readFile(dir.filePath(QStringLiteral("jobs.json")))).jobs.size(), 1);
}

// Temporary files that a crash left while a record or a journal was being replaced go at the
// next start; nothing else is touched and no link is followed.
void TestControllerStartup::writerLeftoversRemovedAtStart()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString support = dir.path();
    // The writer's leftover names are ".jobs-<uuid>.tmp". A lower-case uuid variant is removed as
    // well, while a non-uuid name, a folder and a link with a matching name are kept.
    const QString leftover = QStringLiteral(".jobs-") + idText(QUuid::createUuid()) + QStringLiteral(".tmp");
    const QString lowerLeftover = QStringLiteral(".jobs-") + idText(QUuid::createUuid()).toLower() + QStringLiteral(".tmp");
    const QString kept = QStringLiteral(".jobs-") + idText(QUuid::createUuid()) + QStringLiteral(".tmp");
    const QString job = idText(QUuid::createUuid());
    const QString linkedJob = idText(QUuid::createUuid());
    // The same name exists outside the support folder, so following a link would remove it there.
    makeTree(outside.path(), {leftover + QStringLiteral(":4")});
    // In these specs a trailing slash makes a folder and " -> " a link, as the checks below bear
    // out. The job folder holds a leftover beside its checkpoint and journal, and a link named
    // like a job id points outside.
    makeTree(support, {leftover + QStringLiteral(":4"), lowerLeftover + QStringLiteral(":4"),
                       QStringLiteral(".jobs-notauuid.tmp:4"), kept + QStringLiteral("/"),
                       QStringLiteral(".jobs-") + idText(QUuid::createUuid()) + QStringLiteral(".tmp -> ") + outside.filePath(leftover),
                       job + QStringLiteral("/checkpoint.json:3"), job + QStringLiteral("/") + leftover + QStringLiteral(":9"),
                       job + QStringLiteral("/source-refresh.json:5"), linkedJob + QStringLiteral(" -> ") + outside.path(),
                       QStringLiteral("other/") + leftover + QStringLiteral(":2")});

    auto c = makeController(support);
    QVERIFY(!c->errorMessage());
    const QStringList top = QDir(support).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QVERIFY(!top.contains(leftover));
    QVERIFY(!top.contains(lowerLeftover));
    QVERIFY(top.contains(QStringLiteral(".jobs-notauuid.tmp")));
    QVERIFY(top.contains(kept)); // a folder of that name is not the writer's
    // The three kept ".jobs-" entries are the non-uuid file, the folder and the link.
    QCOMPARE(top.filter(QStringLiteral(".jobs-")).size(), 3); // the link stays too
    // The leftover inside a job folder is removed, while the checkpoint and link-refresh journal
    // stay.
    QCOMPARE(QDir(support + QLatin1Char('/') + job).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("checkpoint.json"), QStringLiteral("source-refresh.json")}));
    QVERIFY(QFile::exists(outside.filePath(leftover)));
    // A folder not named like a job is not searched.
    QVERIFY(QFile::exists(support + QStringLiteral("/other/") + leftover));
}

// Rules from the rows: a negative received count becomes 0; a negative total becomes 0 (unknown);
// a total below received becomes 0 and received is kept. For example received 200 with total 100
// loads as 200 and 0.
void TestControllerStartup::unsoundByteCountsAtLoad_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("soundReceived");
    QTest::addColumn<qint64>("soundTotal");
    QTest::newRow("sound") << qint64(50) << qint64(100) << qint64(50) << qint64(100);
    QTest::newRow("total unknown") << qint64(50) << qint64(0) << qint64(50) << qint64(0);
    QTest::newRow("negative received") << qint64(-50) << qint64(100) << qint64(0) << qint64(100);
    QTest::newRow("negative total") << qint64(50) << qint64(-1) << qint64(50) << qint64(0);
    QTest::newRow("both negative") << qint64(-5) << qint64(-5) << qint64(0) << qint64(0);
    QTest::newRow("total below received") << qint64(200) << qint64(100) << qint64(200) << qint64(0);
}

// Byte counts that cannot be are made sound as the records are read; nothing else changes.
void TestControllerStartup::unsoundByteCountsAtLoad()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(qint64, soundReceived);
    QFETCH(qint64, soundTotal);
    QTemporaryDir dir;
    authorizeSupport(dir.path());
    DownloadRow job = makeFullJob();
    job.kind = QStringLiteral("hls");
    job.received = received;
    job.total = total;
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({job}));

    auto c = makeController(dir.path());
    QVERIFY(!c->errorMessage());
    job.received = soundReceived;
    job.total = soundTotal;
    // sameFields compares every field, so only the two counts may differ from what was saved.
    QVERIFY(c->jobs()[0].sameFields(job));
}

// Rules from the rows: a negative completed count becomes 0. A negative total, or one below the
// completed count, is dropped when segments were completed and becomes 0 when none were. For
// example (1, -2) loads as (1, none) and (0, -2) as (0, 0). Counts that are absent stay absent.
void TestControllerStartup::unsoundSegmentCountsAtLoad_data()
{
    // An invalid QVariant stands for a count the record does not hold.
    QTest::addColumn<QVariant>("completed");
    QTest::addColumn<QVariant>("total");
    QTest::addColumn<QVariant>("soundCompleted");
    QTest::addColumn<QVariant>("soundTotal");
    const QVariant none;
    QTest::newRow("sound") << QVariant(3) << QVariant(10) << QVariant(3) << QVariant(10);
    QTest::newRow("all completed") << QVariant(10) << QVariant(10) << QVariant(10) << QVariant(10);
    QTest::newRow("negative completed") << QVariant(-3) << QVariant(2) << QVariant(0) << QVariant(2);
    QTest::newRow("total below completed") << QVariant(5) << QVariant(2) << QVariant(5) << none;
    QTest::newRow("negative total") << QVariant(1) << QVariant(-2) << QVariant(1) << none;
    QTest::newRow("negative total, none completed") << QVariant(0) << QVariant(-2) << QVariant(0) << QVariant(0);
    QTest::newRow("both negative") << QVariant(-4) << QVariant(-1) << QVariant(0) << QVariant(0);
    QTest::newRow("no total") << QVariant(4) << none << QVariant(4) << none;
    QTest::newRow("only a total") << none << QVariant(7) << none << QVariant(7);
    QTest::newRow("only a negative completed count") << QVariant(-1) << none << QVariant(0) << none;
}

// Segment counts are made sound as the records are read, as byte counts are; nothing else
// changes.
void TestControllerStartup::unsoundSegmentCountsAtLoad()
{
    QFETCH(QVariant, completed);
    QFETCH(QVariant, total);
    QFETCH(QVariant, soundCompleted);
    QFETCH(QVariant, soundTotal);
    // Turns the column's QVariant into the optional count the job stores.
    const auto count = [](const QVariant& v) { return v.isValid() ? std::optional<int>(v.toInt()) : std::nullopt; };
    QTemporaryDir dir;
    authorizeSupport(dir.path());
    DownloadRow job = makeFullJob();
    job.kind = QStringLiteral("hls");
    job.completedSegments = count(completed);
    job.totalSegments = count(total);
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({job}));

    auto c = makeController(dir.path());
    QVERIFY(!c->errorMessage());
    job.completedSegments = count(soundCompleted);
    job.totalSegments = count(soundTotal);
    QVERIFY(c->jobs()[0].sameFields(job));
}

// Rows of "jobs.json" share an id: the first keeps it; each later one gets an id of its own,
// takes its request's receipt along and starts over in a folder of its own, by itself when it
// resumes on its own, else when the user continues it. The user is told once, and so.
void TestControllerStartup::duplicateIdGetsANewOne()
{
    // The three rows share one id. The completed one keeps it and the two queued ones are
    // renumbered. Both request receipts point at the shared id. The waiting job resumes on its
    // own, while the idle one has no autoResume and so loads paused.
    ControllerFixture f(false);
    DownloadRow done = makeJob(JobState::completed);
    done.requestID = QUuid::createUuid();
    done.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/a.bin"));
    DownloadRow waiting = makeJob(JobState::queued, QStringLiteral("https://example.com/b.bin"));
    waiting.id = done.id;
    waiting.title = QStringLiteral("b.bin");
    waiting.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/b.bin"));
    waiting.requestID = QUuid::createUuid();
    waiting.received = 500;
    waiting.total = 1000;
    waiting.autoResume = true;
    DownloadRow idle = makeJob(JobState::queued, QStringLiteral("https://example.com/c.bin"));
    idle.id = done.id;
    idle.title = QStringLiteral("c.bin");
    idle.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/c.bin"));
    idle.received = 200;
    idle.total = 1000;
    const QJsonObject receipts{{json::uuidText(*done.requestID), json::uuidText(done.id)},
                               {json::uuidText(*waiting.requestID), json::uuidText(done.id)}};
    writeFile(f.support + QStringLiteral("/jobs.json"),
              json::compact(QJsonObject{{QStringLiteral("jobs"), QJsonArray{done.toJson(), waiting.toJson(), idle.toJson()}},
                                        {QStringLiteral("receipts"), receipts}}));
    // A checkpoint under the shared id's folder; renumbered jobs must not resume from it.
    makeTree(f->jobFolder(done.id), {"checkpoint.json"});

    f.start();
    QCOMPARE(f->jobs().size(), 3);
    QCOMPARE(f->jobs()[0].id, done.id);
    QCOMPARE(f->jobs()[0].state, JobState::completed);
    const QUuid renumbered = f->jobs()[1].id;
    QVERIFY(renumbered != done.id && !renumbered.isNull());
    QCOMPARE(f->jobs()[1].title, waiting.title);
    // Renumbered jobs start over, so their byte counts are cleared.
    QCOMPARE(f->jobs()[1].received, 0);
    QCOMPARE(f->jobs()[1].total, 0);
    const QUuid idleNow = f->jobs()[2].id;
    QVERIFY(idleNow != done.id && idleNow != renumbered && !idleNow.isNull());
    QCOMPARE(f->jobs()[2].state, JobState::paused);
    QCOMPARE(f->jobs()[2].received, 0);
    const QMap<QString, QUuid> expected{{json::uuidText(*done.requestID), done.id},
                                        {json::uuidText(*waiting.requestID), renumbered}};
    // The waiting job's receipt now points at its new id; the completed job's receipt is
    // unchanged.
    QCOMPARE(f->receipts(), expected);
    QCOMPARE(*f->errorMessage(),
             QStringLiteral("任务记录中有 2 个任务与其他任务的编号相同，已改用新编号；其中未完成的任务将从头下载，已暂停的任务需手动继续。"));
    // The repair is saved during the start, so the stored receipts already match.
    QCOMPARE(f.stored().receipts, expected);

    // A second start finds no duplicates, reports nothing and keeps the new ids.
    f.start();
    QVERIFY(!f->errorMessage());
    QCOMPARE(f->jobs()[1].id, renumbered);

    f->launch();
    QTRY_COMPARE(f.engine->count(), 1);
    // The resumed job's checkpoint lives in its own new folder.
    QCOMPARE(f.engine->call(0)->checkpoint, f->jobFolder(renumbered) + QStringLiteral("/checkpoint.json"));
    QCOMPARE(f.job(done.id).state, JobState::completed);
    QCOMPARE(f.job(renumbered).state, JobState::running);
    QCOMPARE(f.job(idleNow).state, JobState::paused); // until the user continues it
    f->resume(idleNow);
    QTRY_COMPARE(f.engine->count(), 2);
    // Once the user continues it, the idle job also runs from its own folder.
    QCOMPARE(f.engine->call(1)->checkpoint, f->jobFolder(idleNow) + QStringLiteral("/checkpoint.json"));
}

void TestControllerStartup::linkedJobFolderIsNotWrittenThrough_data()
{
    // The link replaces the job folder before the start, before the first download attempt, or
    // before a source refresh.
    QTest::addColumn<QString>("when"); // the link appears
    QTest::newRow("before the start") << "start";
    QTest::newRow("before an attempt") << "attempt";
    QTest::newRow("before a link refresh") << "refresh";
}

// A job folder replaced by a link to another folder: the link goes, what it points to stays
// as it is, and the job starts over in a real folder of its own.
void TestControllerStartup::linkedJobFolderIsNotWrittenThrough()
{
    QFETCH(QString, when);
    ControllerFixture f(false);
    const QString outside = f.dir.filePath(QStringLiteral("outside"));
    makeTree(outside, {"checkpoint.json"});
    DownloadRow job = makeJob(JobState::paused);
    job.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/a.bin"));
    job.received = 300;
    job.total = 1000;
    // With autoResume false the job stays paused at start, which a source refresh needs.
    job.autoResume = when != QLatin1String("refresh"); // a refresh needs a job that stays paused
    writeFile(f.support + QStringLiteral("/jobs.json"), archiveBytes({job}));
    const QString folder = f->jobFolder(job.id);
    // Replaces the job's folder path with a link to the outside folder.
    const auto link = [&] { QVERIFY(QFile::link(outside, folder)); };

    if (when == QLatin1String("start"))
        link();
    f.start();
    if (when != QLatin1String("start")) {
        // Before the link appears the job still has its saved progress.
        QCOMPARE(f.job(job.id).received, 300);
        link();
    }
    if (when == QLatin1String("refresh")) {
        // The refresh also replaces the link and clears progress, without any download attempt.
        f->replaceSource(job.id, job.url + QStringLiteral("?fresh=1"));
        QCOMPARE(f.job(job.id).url, job.url + QStringLiteral("?fresh=1"));
    } else {
        f->launch();
        QTRY_COMPARE(f.engine->count(), 1);
        // The attempt's checkpoint path is the job's own folder, which is now real.
        QCOMPARE(f.engine->call(0)->checkpoint, folder + QStringLiteral("/checkpoint.json"));
    }
    QVERIFY(!QFileInfo(folder).isSymLink());
    // The job starts over from zero bytes, as the link's checkpoint is not trusted.
    QCOMPARE(f.job(job.id).received, 0);
    QCOMPARE(f.job(job.id).total, 0);
    // The outside folder still holds only its checkpoint, and that file keeps its 10 bytes, so
    // nothing was written through the link.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("checkpoint.json")});
    QCOMPARE(readFile(outside + QStringLiteral("/checkpoint.json")).size(), 10);
}

void TestControllerStartup::recordThatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("file");    // in the support folder; JOB stands for the job's folder
    QTest::addColumn<QString>("outcome"); // what an undecodable file of that name leads to
    // Each row names a file and what an undecodable file of that name leads to: blocked records,
    // refused settings, or recovery of the download folder.
    QTest::newRow("jobs.json") << "jobs.json" << "records blocked";
    QTest::newRow("preferences.json") << "preferences.json" << "settings refused";
    QTest::newRow("directory-access.json") << "directory-access.json" << "folder recovery";
    QTest::newRow("folder-authorizations.json") << "folder-authorizations.json" << "folder recovery";
    QTest::newRow("download-folder.bookmark") << "download-folder.bookmark" << "folder recovery";
    QTest::newRow("link-refresh journal") << "JOB/source-refresh.json" << "records blocked";
}

// A record file replaced by a FIFO (which would hold a reader in open() for good) neither stops
// the start nor is read: it is taken as that file is when it cannot be decoded, and stays.
void TestControllerStartup::recordThatIsNotARegularFile()
{
    QFETCH(QString, file);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    authorizeSupport(dir.path());
    DownloadRow job = makeJob(JobState::paused);
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({job}));
    // The row's JOB part becomes the job's id, giving the job's link-refresh journal path.
    file.replace(QStringLiteral("JOB"), json::uuidText(job.id));
    const QString path = dir.filePath(file);
    // Clears the way for the FIFO: the parent folder must exist and any file at the name must go.
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    if (file.endsWith(QLatin1String("folder-authorizations.json")) || file.endsWith(QLatin1String(".bookmark")))
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("directory-access.json")))); // the older files count
    // The test requires that the start never be released from open() on this FIFO by a writer.
    const FifoWatch fifo(path);
    QVERIFY(fifo.made());

    auto c = makeController(dir.path());
    QVERIFY2(!fifo.releasedAReader(), "the start waited in open() for a writer");
    QVERIFY(c->errorMessage());
    if (outcome == QLatin1String("records blocked")) {
        QVERIFY(c->recordRecoveryBlocked());
        QVERIFY(c->queuePaused());
        // The message names the path and says it is not a regular file.
        QCOMPARE(*c->errorMessage(), kRecordsPrefix + QStringLiteral("“%1”不是普通文件，未作为记录读取。").arg(path));
    } else if (outcome == QLatin1String("settings refused")) {
        QCOMPARE(*c->errorMessage(), kSettingsMessage);
        QVERIFY(c->queuePaused());
        QCOMPARE(c->preferences(), DownloadPreferences());
    } else {
        QVERIFY(c->directoryRecoveryRequired());
        QVERIFY(!c->originalDirectory());
        // The folder-recovery cases report the controller's own recovery message.
        QCOMPARE(*c->errorMessage(), c->directoryRecoveryMessage());
    }
    struct stat st;
    // lstat inspects the path itself, so this shows the FIFO is still there and was not replaced.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
}

int main(int argc, char** argv)
{
    // The child role is chosen before QCoreApplication exists, so the child runs no tests and only
    // holds the lock.
    if (const QByteArray support = qgetenv(kLockHolderVariable); !support.isEmpty())
        return holdSupportLock(QFile::decodeName(support));
    QCoreApplication app(argc, argv);
    TestControllerStartup test;
    // Lets the test framework locate source files relative to this file.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_controller_startup.moc"
