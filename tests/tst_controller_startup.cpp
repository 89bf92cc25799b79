#include "controller/app_controller.h"
#include "engine/values/json_codec.h"
#include "support/job_fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvern;

namespace {

std::unique_ptr<AppController> makeController(const QString& dir)
{
    return std::make_unique<AppController>(dir, false, AppController::defaultPairingKeyProvider(),
                                           AppController::defaultBrowserDownloadPresenter(),
                                           AppController::defaultMediaRefresher(), testServices());
}

// A support folder whose download folder is already authorised, so jobs found there restore.
void authorizeSupport(const QString& support)
{
    const QString downloads = support + QStringLiteral("/downloads");
    QDir().mkpath(downloads);
    auto c = makeController(support);
    authorizeFolder(*c, downloads);
}

QByteArray archiveBytes(const QList<DownloadRow>& jobs)
{
    return JobArchive{jobs, {}}.encode();
}

QByteArray legacyBytes(const QList<DownloadRow>& jobs)
{
    QJsonArray a;
    for (const auto& j : jobs)
        a.append(j.toJson());
    return json::compact(a);
}

const QString kSettingsMessage = QStringLiteral("下载设置读取失败，请检查设置后继续队列。");
const QString kRecordsPrefix = QStringLiteral("任务记录恢复失败，已停止自动下载并保留原文件：");

} // namespace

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
};

void TestControllerStartup::firstStart()
{
    QTemporaryDir dir;
    const QString support = dir.filePath(QStringLiteral("a/b/Morvane"));
    auto c = makeController(support);
    QVERIFY(c->jobs().isEmpty());
    QVERIFY(!c->hasExistingDirectorySetup());
    QVERIFY(!c->errorMessage());
    QVERIFY(!c->queuePaused());
    QCOMPARE(permissionsOf(support), 0700);
    QCOMPARE(c->preferences(), DownloadPreferences());
    QCOMPARE(c->limiter().bytesPerSecond(), 0);
    QVERIFY(!QFile::exists(c->records())); // construction writes nothing but the folder
}

void TestControllerStartup::settingsBounds_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("accepted");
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
    QTest::newRow("missing queuePaused") << QByteArray(R"({"preferences":{"maxConcurrentTasks":3,"connectionsPerTask":4,"bytesPerSecondLimit":0}})") << false;
}

void TestControllerStartup::settingsBounds()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("preferences.json")), file);
    auto c = makeController(dir.path());
    if (accepted) {
        QVERIFY(!c->errorMessage());
        QVERIFY(!c->queuePaused());
        QCOMPARE(c->pausedQueues(), QSet<QString>{QStringLiteral("夜间")});
        QCOMPARE(c->limiter().bytesPerSecond(), c->preferences().bytesPerSecondLimit);
    } else {
        QCOMPARE(c->errorMessage(), std::optional<QString>(kSettingsMessage));
        QVERIFY(c->queuePaused());
        QCOMPARE(c->preferences(), DownloadPreferences());
        QVERIFY(c->pausedQueues().isEmpty());
        QCOMPARE(readFile(dir.filePath(QStringLiteral("preferences.json"))), file);
    }
}

void TestControllerStartup::legacyArrayIsBackedUpOnce()
{
    QTemporaryDir dir;
    DownloadRow job = makeJob(JobState::completed);
    job.requestID = QUuid::createUuid();
    const QByteArray legacy = legacyBytes({job});
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), legacy);

    auto c = makeController(dir.path());
    QCOMPARE(c->jobs().size(), 1);
    QVERIFY(c->receipts().isEmpty());
    QVERIFY(!c->errorMessage());
    c->persist();
    const QString backup = dir.filePath(QStringLiteral("jobs-before-0.4.json"));
    QCOMPARE(readFile(backup), legacy);
    QCOMPARE(permissionsOf(backup), 0600);
    const JobArchive archive = JobArchive::decode(readFile(c->records()));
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

void TestControllerStartup::legacyBackupNameTaken()
{
    QFETCH(bool, sameBytes);
    QTemporaryDir dir;
    const QByteArray legacy = legacyBytes({makeJob(JobState::failed)});
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), legacy);
    const QString backup = dir.filePath(QStringLiteral("jobs-before-0.4.json"));
    const QByteArray existing = sameBytes ? legacy : QByteArray("[]");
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
        QCOMPARE(extra[0].size(), QStringLiteral("jobs-before-0.4-.json").size() + 36);
        QCOMPARE(readFile(dir.filePath(extra[0])), legacy);
        QCOMPARE(permissionsOf(dir.filePath(extra[0])), 0600);
    }
}

void TestControllerStartup::invalidRecordsBlockEverything()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("preferences.json")), "{bad");
    const QByteArray broken = R"({"jobs":[{"id":"x"}],"receipts":{}})";
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), broken);
    auto c = makeController(dir.path());
    QVERIFY(c->recordRecoveryBlocked());
    QVERIFY(c->queuePaused());
    QVERIFY(c->jobs().isEmpty());
    QVERIFY(c->errorMessage()->startsWith(kRecordsPrefix));
    QVERIFY(!c->errorMessage()->contains(kSettingsMessage)); // replaced, not joined

    QVERIFY_THROWS_EXCEPTION(DownloadError, c->persist());
    c->saveReportingError();
    QCOMPARE(*c->errorMessage(), QStringLiteral("任务记录保存失败：原记录恢复未完成，未覆盖任务文件。"));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("jobs.json"))), broken);
}

void TestControllerStartup::restartRule_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("autoResume");   // -1 absent, 0 false, 1 true
    QTest::addColumn<int>("manuallyPaused");
    QTest::addColumn<bool>("scheduled");
    QTest::addColumn<int>("expected");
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
    auto flag = [](int v) { return v < 0 ? std::nullopt : std::optional<bool>(v == 1); };
    DownloadRow job = makeJob(JobState(state));
    job.autoResume = flag(autoResume);
    job.manuallyPaused = flag(manuallyPaused);
    if (scheduled)
        job.scheduledAt = Date::now().adding(3600);
    job.speed = 777; // a stale speed in a file written by an older version
    QTemporaryDir dir;
    QJsonObject record = job.toJson();
    record.insert(QStringLiteral("speed"), 777);
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")),
              json::compact(QJsonObject{{QStringLiteral("jobs"), QJsonArray{record}}, {QStringLiteral("receipts"), QJsonObject()}}));

    auto c = makeController(dir.path());
    QCOMPARE(int(c->jobs()[0].state), expected);
    const bool reset = state == int(JobState::running) || (state == int(JobState::queued) && !scheduled)
        || (state == int(JobState::paused) && autoResume == 1);
    QCOMPARE(c->jobs()[0].speed, reset ? 0.0 : 777.0);
}

void TestControllerStartup::persistWritesReceiptsAndStoredForm()
{
    QTemporaryDir dir;
    DownloadRow a = makeJob(JobState::paused);
    a.requestID = QUuid::createUuid();
    a.headers = QMap<QString, QString>{{QStringLiteral("Cookie"), QStringLiteral("s")}};
    DownloadRow b = makeJob(JobState::completed);
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({a, b}));
    auto c = makeController(dir.path());
    c->persist();
    const QByteArray bytes = readFile(c->records());
    QVERIFY(!bytes.contains("Cookie"));
    const JobArchive archive = JobArchive::decode(bytes);
    QCOMPARE(archive.jobs[0].id, a.id);
    QCOMPARE(archive.jobs[1].id, b.id);
    QCOMPARE(archive.receipts.value(json::uuidText(*a.requestID)), a.id);
    QCOMPARE(permissionsOf(c->records()), 0600);

    c->saveSettings(DownloadPreferences{2, 8, 2048}, true);
    const ControlSettings s = ControlSettings::decode(readFile(c->settingsFile()));
    QCOMPARE(s.preferences, (DownloadPreferences{2, 8, 2048}));
    QVERIFY(s.queuePaused);
    QVERIFY(readFile(c->settingsFile()).contains("\"pausedQueues\":[]"));
    QCOMPARE(permissionsOf(c->settingsFile()), 0600);
}

void TestControllerStartup::launchTwice()
{
    QTemporaryDir dir;
    FakeSystemEvents::starts = 0;
    auto c = makeController(dir.path());
    QVERIFY(!c->booted());
    c->launch();
    c->launch();
    QVERIFY(c->booted());
    QCOMPARE(FakeSystemEvents::starts, 1);
    c.reset();
}

void TestControllerStartup::queueNames()
{
    QTemporaryDir dir;
    DownloadRow b = makeJob(JobState::completed);
    b.queueName = QStringLiteral("b");
    DownloadRow a = makeJob(JobState::completed);
    a.queueName = QStringLiteral("a");
    authorizeSupport(dir.path());
    writeFile(dir.filePath(QStringLiteral("jobs.json")), archiveBytes({b, a, makeJob(JobState::failed)}));
    auto c = makeController(dir.path());
    QCOMPARE(c->queueNames(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("默认")}));
    QVERIFY(c->hasExistingDirectorySetup());
}

QTEST_GUILESS_MAIN(TestControllerStartup)
#include "tst_controller_startup.moc"
