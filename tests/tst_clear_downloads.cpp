// Clearing all downloads: every task ends before anything is deleted, a job that cannot be
// cleared safely stays for a retry, and only a completed job's file is deleted.

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "support/controller_fixture.h"
#include "support/file_tree.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace tolvern;

using Fixture = ControllerFixture;

class TestClearDownloads : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void runningTransferStopsBeforeDeletion();
    void jobThatCannotBeClearedStays_data();
    void jobThatCannotBeClearedStays();
    void unfinishedJobKeepsTheFileAtItsDestination();
    void fileOnlyDeletedInsideAGrantedFolder_data();
    void fileOnlyDeletedInsideAGrantedFolder();
    void fileKnownByItsModificationTime_data();
    void fileKnownByItsModificationTime();
    void failedFirstSaveDeletesNothing();
    void refusedWhileOtherWorkRuns();
};

void TestClearDownloads::runningTransferStopsBeforeDeletion()
{
    Fixture f;
    // With this flag, the fake transfer does not end when it is cancelled; it ends only when the
    // test calls succeed below.
    f.engine->holdThroughCancel = true; // a transfer slow to stop
    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.engine->count(), 1);
    const QString work = f->jobFolder(id);
    writeFile(work + "/checkpoint.json", "{}");
    const QString target = f.job(id).fileURL->toLocalFile();

    QSignalSpy clearing(f.controller.get(), &AppController::clearingDownloadsChanged);
    f->clearAllDownloads();
    f->clearAllDownloads(); // ignored while the first runs
    QCOMPARE(clearing.count(), 1);
    QVERIFY(f->clearingDownloads());
    // Clearing first pauses the job as if by hand, with auto-resume off, so nothing can start it
    // again while the clear waits.
    QCOMPARE(f.job(id).state, JobState::paused);
    QVERIFY(isTrue(f.job(id).manuallyPaused));
    QVERIFY(!isTrue(f.job(id).autoResume));

    // The main thread goes on while the task is still running; nothing is deleted yet.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QVERIFY(f->clearingDownloads());
    QVERIFY(QFileInfo(work + "/checkpoint.json").isFile());
    QCOMPARE(f->jobs().size(), 1);

    // Only when the held transfer ends does the clear go on to remove the job, its work folder and
    // its stored record.
    f.engine->succeed(0);
    QTRY_VERIFY(!f->clearingDownloads());
    QVERIFY(f.engine->call(0)->stopRequested);
    QCOMPARE(clearing.count(), 2);
    QVERIFY(f->jobs().isEmpty());
    QVERIFY(!QFileInfo::exists(work));
    QVERIFY(!f->errorMessage());
    QVERIFY(f.stored().jobs.isEmpty());
    // The count stays 1, so no new transfer was started for the paused job during the clear.
    QCOMPARE(f.engine->count(), 1);
    // The late success no longer belongs to a job: what it wrote is left to the user.
    QVERIFY(QFileInfo(target).isFile());
}

void TestClearDownloads::jobThatCannotBeClearedStays_data()
{
    QTest::addColumn<QString>("replacement");
    QTest::newRow("folder") << "folder";
    QTest::newRow("symbolic link") << "link";
}

// Three completed jobs; the second one's file was replaced by the user.
void TestClearDownloads::jobThatCannotBeClearedStays()
{
    QFETCH(QString, replacement);
    Fixture f;
    // autoSucceed lets every job complete on its own, so each one has a downloaded file to clear.
    f.engine->autoSucceed = true;
    QTemporaryDir outside;
    writeFile(outside.filePath("target.txt"), "keep");

    std::vector<DownloadSpec> specs;
    QList<QUuid> requests;
    for (int i = 0; i < 3; ++i) {
        requests.append(json::newUuid());
        // Each spec carries its own request id, so the test can check below that only the kept
        // job's receipt survives.
        specs.push_back(DownloadSpec{testLink(i), {}, QStringLiteral("file"), {}, {}, {}, requests[i]});
    }
    const QList<QUuid> ids = f->enqueueBatch(specs, std::nullopt, kDefaultQueueName, std::nullopt);
    for (const QUuid& id : ids)
        QTRY_COMPARE(f.job(id).state, JobState::completed);
    QStringList files;
    for (const QUuid& id : ids)
        files.append(f.job(id).fileURL->toLocalFile());
    // The second file is removed and something of another type is put in its place, so the
    // recorded file no longer matches what is on disk.
    QVERIFY(QFile::remove(files[1]));
    if (replacement == "folder")
        makeTree(files[1], {"mine.txt"});
    else
        QVERIFY(QFile::link(outside.filePath("target.txt"), files[1]));
    const QString title = f.job(ids[1]).title;

    f->clearAllDownloads();
    QTRY_VERIFY(!f->clearingDownloads());

    const QString reason = QStringLiteral("文件类型已变化；为避免误删，已保留该任务。");
    // Only the replaced job remains, now failed with the reason. Its siblings were still cleared,
    // so one refusal does not stop the rest.
    QCOMPARE(f->jobs().size(), 1);
    QCOMPARE(f->jobs()[0].id, ids[1]);
    QCOMPARE(f->jobs()[0].state, JobState::failed);
    QCOMPARE(*f->jobs()[0].error, QStringLiteral("清空失败：") + reason);
    QCOMPARE(*f->errorMessage(), QStringLiteral("部分任务未清空，已保留供重试。\n") + title + QStringLiteral("：") + reason
                                     + QStringLiteral("\n共 1 个文件无法确认是下载所得，已原样保留。"));
    // Receipts are cut down to the kept job's request id, both in memory and in the stored
    // records.
    const QMap<QString, QUuid> receipts{{json::uuidText(requests[1]), ids[1]}};
    QCOMPARE(f->receipts(), receipts);
    QCOMPARE(f.stored().jobs.size(), 1);
    QCOMPARE(f.stored().receipts, receipts);

    QVERIFY(!QFileInfo::exists(files[0]));
    QVERIFY(!QFileInfo::exists(files[2]));
    QVERIFY(!QFileInfo::exists(f->jobFolder(ids[0])));
    QVERIFY(!QFileInfo::exists(f->jobFolder(ids[2])));
    // The kept job keeps its work folder too, so it can be retried.
    QVERIFY(QFileInfo(f->jobFolder(ids[1])).isDir());
    if (replacement == "folder")
        QVERIFY(QFileInfo(files[1] + "/mine.txt").isFile());
    else
        QVERIFY(QFileInfo(files[1]).isSymLink());
    // The link was neither followed nor used to delete anything: its target still reads "keep".
    QCOMPARE(readFile(outside.filePath("target.txt")), QByteArray("keep"));
}

// A file the user put at an unfinished job's destination is the user's; the job's data lives
// in its work folder, whose links are removed, never followed.
void TestClearDownloads::unfinishedJobKeepsTheFileAtItsDestination()
{
    Fixture f;
    QTemporaryDir outside;
    writeFile(outside.filePath("keep.txt"), "keep");
    f->pauseQueue();
    const QUuid started = f.add(testLink(1));
    // This job never ran, so the clear has to cope with a job that has no work folder at all.
    const QUuid fresh = f.add(testLink(2)); // never ran: no work folder
    const QString target = f.job(started).fileURL->toLocalFile();
    writeFile(target, "mine");
    // Work-folder entries that are links to a folder and a file outside must be removed as links;
    // their targets must survive.
    makeTree(f->jobFolder(started), {"checkpoint.json", "media-staging/track-1 -> " + outside.path(),
                                     "notes -> " + outside.filePath("keep.txt")});
    QVERIFY(!QFileInfo::exists(f->jobFolder(fresh)));

    f->clearAllDownloads();
    // With no transfer running, the clear finishes within the call.
    QVERIFY(!f->clearingDownloads());
    QVERIFY(f->jobs().isEmpty());
    QVERIFY(f->receipts().isEmpty());
    QVERIFY(!f->errorMessage());
    // The user's file at the unfinished job's destination is not deleted.
    QCOMPARE(readFile(target), QByteArray("mine"));
    QVERIFY(!QFileInfo::exists(f->jobFolder(started)));
    QCOMPARE(readFile(outside.filePath("keep.txt")), QByteArray("keep"));
    QVERIFY(f.stored().jobs.isEmpty());
}

void TestClearDownloads::fileOnlyDeletedInsideAGrantedFolder_data()
{
    QTest::addColumn<QString>("path"); // of a completed job's file, in the test's folder
    QTest::addColumn<bool>("deleted");
    QTest::newRow("in the granted folder") << "downloads/report.pdf" << true;
    QTest::newRow("in a folder inside it") << "downloads/deep/report.pdf" << true;
    QTest::newRow("out of it by ..") << "downloads/../victim/important.txt" << false;
    QTest::newRow("in no granted folder") << "victim/important.txt" << false;
    QTest::newRow("through a link inside it") << "downloads/linked/important.txt" << false;
}

// Records of an older version know nothing of the file but its path: it goes only when that
// path, walked from a granted folder without "..", leads to a regular file inside it.
void TestClearDownloads::fileOnlyDeletedInsideAGrantedFolder()
{
    QFETCH(QString, path);
    QFETCH(bool, deleted);
    Fixture f(false);
    // "downloads/linked" is a link to the victim folder, which makes a path through it look as if
    // it were inside the downloads folder.
    makeTree(f.dir.path(), {"victim/important.txt", "downloads/report.pdf", "downloads/deep/report.pdf",
                            "downloads/linked -> " + f.dir.filePath("victim")});
    DownloadRow job = makeJob(JobState::completed);
    job.fileURL = QUrl::fromLocalFile(f.dir.path() + QLatin1Char('/') + path);
    // The job is set directly and carries only a path, with no file identity, just like an older
    // record.
    f->replaceJobsForTesting({job});

    f->clearAllDownloads();
    QVERIFY(!f->clearingDownloads());
    // Deleted rows lose their file; every other row leaves the file exactly where it was.
    QCOMPARE(QFileInfo::exists(f.dir.filePath(path)), !deleted);
    // Whatever the row, the victim's file keeps its full content, including the ".." and link rows
    // that name it.
    QCOMPARE(readFile(f.dir.filePath("victim/important.txt")).size(), 10);
    if (deleted) {
        QVERIFY(f->jobs().isEmpty());
        QVERIFY(!f->errorMessage());
        return;
    }
    const QString reason = QStringLiteral("文件不在已授权的下载目录中；为避免误删，已保留该任务。");
    QCOMPARE(f->jobs().size(), 1);
    // A refused job becomes failed with the reason, and the summary counts it among the files kept
    // as they were.
    QCOMPARE(f.job(job.id).state, JobState::failed);
    QCOMPARE(*f.job(job.id).error, QStringLiteral("清空失败：") + reason);
    QCOMPARE(*f->errorMessage(), QStringLiteral("部分任务未清空，已保留供重试。\n") + job.title + QStringLiteral("：")
                                     + reason + QStringLiteral("\n共 1 个文件无法确认是下载所得，已原样保留。"));
}

void TestClearDownloads::fileKnownByItsModificationTime_data()
{
    QTest::addColumn<QString>("recorded"); // the modification time the record holds
    QTest::addColumn<bool>("deleted");
    QTest::newRow("the file's own") << "own" << true;
    QTest::newRow("another one") << "other" << false;
    QTest::newRow("none (older record)") << "none" << true;
}

// Where the file system records no birth time, device, inode and size alone cannot tell a
// download from a document saved at its place that got the freed inode number and has the
// same size: the modification time recorded with them does.
void TestClearDownloads::fileKnownByItsModificationTime()
{
    QFETCH(QString, recorded);
    QFETCH(bool, deleted);
    Fixture f(false);
    const QString file = f.downloads + QStringLiteral("/report.pdf");
    writeFile(file, "0123456789");
    // stat supplies the real device, inode and modification time, so the recorded identity can
    // match the file exactly.
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    // Times are recorded as "seconds.nanoseconds"; for example, 1700000000 and 5 give
    // "1700000000.5".
    const auto timeText = [](qint64 seconds, long nanoseconds) {
        return QStringLiteral("%1.%2").arg(seconds).arg(nanoseconds);
    };
    // Device and inode are stored as decimal text, and the size of 10 matches the ten bytes
    // written above.
    QJsonObject identity{{QStringLiteral("device"), QString::number(quint64(st.st_dev))},
                         {QStringLiteral("inode"), QString::number(quint64(st.st_ino))},
                         {QStringLiteral("size"), 10}};
    if (recorded == QLatin1String("own"))
        identity.insert(QStringLiteral("modified"), timeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    else if (recorded == QLatin1String("other"))
        identity.insert(QStringLiteral("modified"), timeText(st.st_mtim.tv_sec - 60, st.st_mtim.tv_nsec));
    DownloadRow job = makeJob(JobState::completed);
    job.fileURL = QUrl::fromLocalFile(file);
    QJsonObject row = job.toJson();
    row.insert(QStringLiteral("fileIdentity"), identity);
    // The record is written as raw JSON so that the fileIdentity object can be added to the row;
    // start then loads it.
    writeFile(f.support + QStringLiteral("/jobs.json"),
              json::compact(QJsonObject{{QStringLiteral("jobs"), QJsonArray{row}}, {QStringLiteral("receipts"), QJsonObject{}}}));
    f.start();
    QCOMPARE(f->jobs().size(), 1);

    f->clearAllDownloads();
    QVERIFY(!f->clearingDownloads());
    QCOMPARE(QFileInfo::exists(file), !deleted);
    if (deleted) {
        QVERIFY(f->jobs().isEmpty());
        QVERIFY(!f->errorMessage());
        return;
    }
    const QString reason = QStringLiteral("文件已被替换或改动，不是本任务下载的那个文件；为避免误删，已保留该任务。");
    QCOMPARE(*f.job(job.id).error, QStringLiteral("清空失败：") + reason);
    QCOMPARE(readFile(file), QByteArray("0123456789"));
}

void TestClearDownloads::failedFirstSaveDeletesNothing()
{
    Fixture f;
    f.engine->autoSucceed = true;
    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.job(id).state, JobState::completed);
    const QString file = f.job(id).fileURL->toLocalFile();
    // breakRecords makes the next save fail. The clear saves the new state before deleting
    // anything, so a failed save must leave everything in place.
    f.breakRecords();

    f->clearAllDownloads();
    QTRY_VERIFY(!f->clearingDownloads());
    QVERIFY2(f->errorMessage()->startsWith(QStringLiteral("任务状态保存失败，未删除文件：")),
             qPrintable(*f->errorMessage()));
    QCOMPARE(f->jobs().size(), 1);
    // The job stays completed rather than failed, because nothing about it was changed.
    QCOMPARE(f.job(id).state, JobState::completed);
    QVERIFY(QFileInfo(file).isFile());
    QVERIFY(QFileInfo(f->jobFolder(id)).isDir());
}

void TestClearDownloads::refusedWhileOtherWorkRuns()
{
    Fixture f;
    QSignalSpy clearing(f.controller.get(), &AppController::clearingDownloadsChanged);
    // With no jobs, the clear does nothing: no signal and no error.
    f->clearAllDownloads(); // nothing to clear
    QCOMPARE(clearing.count(), 0);
    QVERIFY(!f->errorMessage());

    f->pauseQueue();
    const QUuid id = f.add(testLink(1));
    makeTree(f->jobFolder(id), {"checkpoint.json"});
    f->refreshDownloadCache();
    // A cache refresh is running, so the clear is refused with a message instead of waiting.
    f->clearAllDownloads();
    QCOMPARE(*f->errorMessage(), QStringLiteral("任务记录恢复或文件处理尚未完成，请稍后再清空。"));
    QCOMPARE(clearing.count(), 0);
    // After the refresh ends, the same clear is allowed.
    QTRY_VERIFY(!f->cacheBusy());
    QVERIFY(f->cacheSnapshot());

    // Clearing drops the measurement, which no longer describes anything.
    f->clearAllDownloads();
    QVERIFY(f->jobs().isEmpty());
    QVERIFY(!f->cacheSnapshot());
    QVERIFY(!QFileInfo::exists(f->jobFolder(id)));
}

QTEST_GUILESS_MAIN(TestClearDownloads)
#include "tst_clear_downloads.moc"
