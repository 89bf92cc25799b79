// The controller's side of cache maintenance: background measurement, protection of what
// still belongs to something, clean-up with the protected ids read before each move, and
// shutting down while either runs.

#include "controller/app_controller.h"
#include "controller/byte_format.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "support/controller_fixture.h"
#include "support/file_tree.h"
#include "support/recording_mover.h"

#include <QDir>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>
#include <mutex>

using namespace tolvern;

using Fixture = ControllerFixture;

namespace {

// An orphan folder in the support folder holding one checkpoint of `bytes` bytes.
QUuid makeOrphan(Fixture& f, int bytes, QUuid id = json::newUuid())
{
    makeTree(f.support + QLatin1Char('/') + idText(id), {QStringLiteral("checkpoint.json:%1").arg(bytes)});
    return id;
}

} // namespace

class TestCacheController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refreshMeasuresInTheBackground();
    void placesInsideTheSupportFolderProtect();
    void trashMovesThenMeasuresAgain();
    void trashReportsFailedMoves();
    void protectedIdsAreReadBeforeEachMove();
    void refusedWhileRecordsAreBlocked();
    void emptyCandidatesChangeNothing();
    void quittingWhileCacheWorkRunsReturns();
};

void TestCacheController::refreshMeasuresInTheBackground()
{
    Fixture f;
    // Pausing the queue keeps the added job from running, so its folder holds only the files the
    // test writes next.
    f->pauseQueue();
    const QUuid job = f.add(testLink(1));
    // Only checkpoint.json is counted: protectedBytes below is 7, not 107, so the job folder's
    // notes.txt adds nothing to the measure.
    makeTree(f->jobFolder(job), {"checkpoint.json:7", "notes.txt:100"});
    const QUuid orphan = makeOrphan(f, 5);
    const QUuid kept = json::newUuid();
    // A folder with a source-refresh.json beside its checkpoint is kept rather than offered for
    // clean-up: its 3 bytes go to retainedBytes, it counts once in retainedDirectoryCount, and it
    // never appears in orphanIDs.
    makeTree(f.support + "/" + idText(kept), {"checkpoint.json:3", "source-refresh.json:50"});

    QSignalSpy busy(f.controller.get(), &AppController::cacheBusyChanged);
    f->refreshDownloadCache();
    f->refreshDownloadCache(); // ignored while the first runs
    QVERIFY(f->cacheBusy());
    // One signal only: the repeated refresh neither restarts the scan nor toggles the busy flag a
    // second time.
    QCOMPARE(busy.count(), 1);
    QTRY_VERIFY(!f->cacheBusy());
    QCOMPARE(busy.count(), 2);

    const DownloadCacheSnapshot* s = f->cacheSnapshot();
    QVERIFY(s);
    QCOMPARE(s->protectedBytes, 7);
    QCOMPARE(s->reclaimableBytes, 5);
    QCOMPARE(s->retainedBytes, 3);
    // Worked total: 7 protected + 5 reclaimable + 3 retained = 15.
    QCOMPARE(s->totalBytes, 15);
    QCOMPARE(s->orphanIDs, QSet<QUuid>{orphan});
    QCOMPARE(s->retainedDirectoryCount, 1);
    QVERIFY(!f->cacheError());
    QVERIFY(!f->cacheMessage());
}

// A job's file, or a granted folder, inside another id's folder protects that id.
void TestCacheController::placesInsideTheSupportFolderProtect()
{
    Fixture f;
    const QUuid withFile = makeOrphan(f, 11);
    const QUuid withGrant = makeOrphan(f, 13);
    const QUuid orphan = makeOrphan(f, 17);

    // The controller is dropped so that jobs.json can be rewritten and then read again by the next
    // start.
    f.controller.reset();
    DownloadRow row = makeJob(JobState::completed);
    // The path leaves withFile's folder by ".." and comes back into it; the folder must still
    // count as that job's, so it is protected and not an orphan.
    row.fileURL = QUrl::fromLocalFile(f.support + "/" + idText(withFile) + "/../" + idText(withFile) + "/film.mp4");
    writeFile(f.support + "/jobs.json", JobArchive{{row}, {}}.encode());
    f.start();
    const QString granted = f.support + "/" + idText(withGrant);
    authorizeFolder(*f.controller, granted);
    authorizeFolder(*f.controller, f.downloads); // the default moves on; the grant stays
    QVERIFY(f->directoryBookmarks().contains(granted));

    f->refreshDownloadCache();
    QTRY_VERIFY(!f->cacheBusy());
    const DownloadCacheSnapshot* s = f->cacheSnapshot();
    QVERIFY(s);
    QCOMPARE(s->orphanIDs, QSet<QUuid>{orphan});
    // 11 bytes protected by the job's file plus 13 protected by the grant gives 24; only the
    // 17-byte orphan is reclaimable.
    QCOMPARE(s->protectedBytes, 24);
    QCOMPARE(s->reclaimableBytes, 17);
}

void TestCacheController::trashMovesThenMeasuresAgain()
{
    Fixture f;
    f->pauseQueue();
    const QUuid job = f.add(testLink(1));
    makeTree(f->jobFolder(job), {"checkpoint.json:7"});
    // Sorted ids let the expected order of moves be written down: they are passed as ids[1] then
    // ids[0], yet the mover sees ids[0] first.
    const QList<QUuid> ids = sortedIds(2);
    makeOrphan(f, 600, ids[0]);
    makeOrphan(f, 900, ids[1]);
    f->refreshDownloadCache();
    QTRY_VERIFY(!f->cacheBusy());
    QCOMPARE(f->cacheSnapshot()->orphanIDs, (QSet<QUuid>{ids[0], ids[1]}));

    RecordingMover mover;
    // The job's own folder and an id without a folder come along and are kept.
    f->trashDownloadCache({ids[1], job, ids[0], json::newUuid()}, mover.mover());
    // The clean-up runs in the background, so busy is set and no message exists until it ends.
    QVERIFY(f->cacheBusy());
    QVERIFY(!f->cacheMessage());
    QTRY_VERIFY(!f->cacheBusy());

    QCOMPARE(mover.names(), (QStringList{idText(ids[0]), idText(ids[1])}));
    // 1500 is 600 + 900 for the two moved folders; the kept count of 2 is the job's own id and the
    // id that has no folder.
    QCOMPARE(*f->cacheMessage(), QStringLiteral("已将 2 个孤立目录移到废纸篓，移走缓存大小 ") + formatByteCount(1500)
                                     + QStringLiteral("。 2 个目录已受保护、已变化或已不存在，已保留。"));
    // The clean-up measures again after moving, so the snapshot no longer lists the moved ids
    // while the job's 7 bytes stay protected.
    QVERIFY(f->cacheSnapshot()->orphanIDs.isEmpty());
    QCOMPARE(f->cacheSnapshot()->protectedBytes, 7);
    QVERIFY(QFileInfo(f->jobFolder(job) + "/checkpoint.json").isFile());
    QVERIFY(!f->cacheError());
}

void TestCacheController::trashReportsFailedMoves()
{
    Fixture f;
    const QUuid orphan = makeOrphan(f, 5);
    // Every move throws, so the clean-up has to report the failure instead of counting the folder
    // as removed.
    f->trashDownloadCache({orphan}, [](const QString&) { throw DownloadError::message(QStringLiteral("废纸篓已满")); });
    QTRY_VERIFY(!f->cacheBusy());
    QCOMPARE(*f->cacheMessage(),
             QStringLiteral("没有缓存移到废纸篓。 1 个目录未清理，请检查访问权限或废纸篓状态后刷新重试。"));
    // The mover's own message appears after the fixed prefix, so the user sees why the move
    // failed.
    QCOMPARE(*f->cacheError(), QStringLiteral("目录未移到废纸篓：废纸篓已满"));
    // The failed folder stays on disk and is still offered as an orphan by the next measure.
    QCOMPARE(f->cacheSnapshot()->orphanIDs, QSet<QUuid>{orphan});
    QVERIFY(QFileInfo(f.support + "/" + idText(orphan)).isDir());
}

// An id that becomes protected while the clean-up runs (here a folder grant given on the
// main thread after the first move) is not moved.
void TestCacheController::protectedIdsAreReadBeforeEachMove()
{
    Fixture f;
    const QList<QUuid> ids = sortedIds(2);
    makeOrphan(f, 5, ids[0]);
    makeOrphan(f, 5, ids[1]);
    AppController* controller = f.controller.get();
    const QString second = f.support + "/" + idText(ids[1]);

    RecordingMover recording;
    TrashMover inner = recording.mover();
    // After each move, the grant runs on the controller's thread through a blocking queued call,
    // so it is in place before the worker reads the protected ids for the next id. The QTRY loop
    // below keeps the main thread handling events so this call can finish.
    f->trashDownloadCache({ids[0], ids[1]}, [&, inner](const QString& path) {
        inner(path);
        QMetaObject::invokeMethod(
            controller, [&] { authorizeFolder(*controller, second); }, Qt::BlockingQueuedConnection);
    });
    QTRY_VERIFY(!f->cacheBusy());
    QCOMPARE(recording.names(), QStringList{idText(ids[0])});
    QVERIFY(QFileInfo(second + "/checkpoint.json").isFile());
    QCOMPARE(*f->cacheMessage(), QStringLiteral("已将 1 个孤立目录移到废纸篓，移走缓存大小 ") + formatByteCount(5)
                                     + QStringLiteral("。 1 个目录已受保护、已变化或已不存在，已保留。"));
}

void TestCacheController::refusedWhileRecordsAreBlocked()
{
    Fixture f(false);
    const QUuid orphan = makeOrphan(f, 5);
    f.controller.reset();
    // Records that cannot be parsed block recovery, and cache work must then be refused.
    writeFile(f.support + "/jobs.json", "not json");
    f.start();
    QVERIFY(f->recordRecoveryBlocked());

    const QString text = QStringLiteral("任务记录恢复失败，已停止缓存统计和清理；请先恢复原任务记录，再重试。");
    f->refreshDownloadCache();
    // The refusal happens at once: no scan starts, busy is never set, and no snapshot is produced.
    QVERIFY(!f->cacheBusy());
    QVERIFY(!f->cacheSnapshot());
    QCOMPARE(*f->cacheError(), text);

    int moves = 0;
    // Neither the refresh nor the clean-up may touch the disk while recovery is blocked, so the
    // mover must never be called.
    f->trashDownloadCache({orphan}, [&](const QString&) { ++moves; });
    QVERIFY(!f->cacheBusy());
    QCOMPARE(*f->cacheError(), text);
    QVERIFY(!f->cacheMessage());
    QCOMPARE(moves, 0);
}

void TestCacheController::emptyCandidatesChangeNothing()
{
    Fixture f;
    QSignalSpy busy(f.controller.get(), &AppController::cacheBusyChanged);
    QSignalSpy error(f.controller.get(), &AppController::cacheErrorChanged);
    QSignalSpy message(f.controller.get(), &AppController::cacheMessageChanged);
    // An empty id list returns before anything starts, so none of the three signals fires.
    f->trashDownloadCache({}, [](const QString&) {});
    QCOMPARE(busy.count() + error.count() + message.count(), 0);

    // Nor does a clean-up asked for while a refresh runs.
    const QUuid orphan = makeOrphan(f, 5);
    f->refreshDownloadCache();
    int moves = 0;
    // This clean-up is asked for while the refresh still runs; the single busy signal and zero
    // moves show it was dropped, not queued.
    f->trashDownloadCache({orphan}, [&](const QString&) { ++moves; });
    QCOMPARE(busy.count(), 1);
    QTRY_VERIFY(!f->cacheBusy());
    QVERIFY(!f->cacheMessage());
    QCOMPARE(moves, 0);
}

// The controller goes away while the clean-up waits for the main thread's protected ids, and
// while a scan runs: neither blocks the shutdown, and nothing further is moved.
void TestCacheController::quittingWhileCacheWorkRunsReturns()
{
    Fixture f;
    const QList<QUuid> ids = sortedIds(2);
    makeOrphan(f, 5, ids[0]);
    makeOrphan(f, 5, ids[1]);
    auto entered = std::make_shared<QSemaphore>();
    auto go = std::make_shared<QSemaphore>();
    auto moves = std::make_shared<std::atomic<int>>(0);
    // The shared pointers let the mover outlive the test's stack frame if the worker thread is
    // still running it.
    f->trashDownloadCache({ids[0], ids[1]}, [entered, go, moves](const QString& path) {
        ++*moves;
        entered->release();
        // The timeout bounds the wait so the worker cannot hang forever if the release never
        // comes.
        go->tryAcquire(1, 20000);
        QDir(path).removeRecursively();
    });
    QTRY_COMPARE(entered->available(), 1);
    go->release();
    // The first move is finished by now, and the worker is headed for the protected-id read for
    // ids[1]; destroying the controller must return rather than wait for that read.
    f.controller.reset();
    QCOMPARE(moves->load(), 1);
    // ids[1] is still on disk, so the clean-up stopped after the single move.
    QVERIFY(QFileInfo(f.support + "/" + idText(ids[1]) + "/checkpoint.json").isFile());

    f.start();
    f->refreshDownloadCache();
    // The controller is destroyed right after the scan starts, and the folder must be left
    // untouched.
    f.controller.reset();
    QVERIFY(QFileInfo(f.support + "/" + idText(ids[1])).isDir());
}

QTEST_GUILESS_MAIN(TestCacheController)
#include "tst_cache_controller.moc"
