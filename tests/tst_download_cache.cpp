// Measuring and cleaning the per-job cache folders on real folders, the clean-up's message and
// the shared byte-count text.

#include "controller/byte_format.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "platform/trash.h"
#include "storage/download_cache.h"
#include "storage/file_items.h"
#include "support/file_tree.h"
#include "support/job_fixtures.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <unistd.h>

using namespace tolvern;

namespace {

// Runs body and returns describe()'s text for any std::exception it throws, or an empty string
// when nothing is thrown, so a thrown error can be compared as a plain value; exceptions not
// derived from std::exception pass through.
QString describeThrown(const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        return describe(e);
    }
    return {};
}

} // namespace

// Qt Test slots: each name_data slot adds rows with QTest::newRow, and the matching slot runs once
// per row, reading the columns back with QFETCH.
class TestDownloadCache : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void knownPath_data();
    void knownPath();
    void jobFolder_data();
    void jobFolder();
    void supportFolderItems();
    void supportFolderMustBePlain();
    void unreadableJobFolderIsRetained();
    void onlyWholeUuidNamesAreMoved();
    void movesInAscendingNameOrder();
    void recheckBeforeEachMove_data();
    void recheckBeforeEachMove();
    void unreadableSupportFolderInCleanup();
    void message_data();
    void message();
    void byteCount_data();
    void byteCount();
    void speed_data();
    void speed();
    void realTrash_data();
    void realTrash();
};

// Rows give a relative path, whether it is a folder, and whether DownloadCache::knownPath accepts
// it. The folder flag must match the name's kind, so checkpoint.json as a folder or media-staging
// as a file is rejected.
void TestDownloadCache::knownPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<bool>("known");
    // An empty path splits into an empty list, which is not a known item.
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("checkpoint") << "checkpoint.json" << false << true;
    QTest::newRow("part") << "checkpoint.morvane.part" << false << true;
    QTest::newRow("media checkpoint") << "media-checkpoint.json" << false << true;
    QTest::newRow("checkpoint as folder") << "checkpoint.json" << true << false;
    QTest::newRow("case matters") << "Checkpoint.json" << false << false;
    QTest::newRow("journal") << "source-refresh.json" << false << false;
    QTest::newRow("staging") << "media-staging" << true << true;
    QTest::newRow("staging as file") << "media-staging" << false << false;
    QTest::newRow("track") << "media-staging/track-1" << true << true;
    QTest::newRow("track as file") << "media-staging/track-1" << false << false;
    QTest::newRow("track-x") << "media-staging/track-x" << true << false;
    QTest::newRow("track outside staging") << "other/track-1" << true << false;
    // Part files need at least six digits: "000001.part" and a ten-digit name pass, while
    // "00001.part" fails.
    QTest::newRow("six digits") << "media-staging/track-12/000001.part" << false << true;
    QTest::newRow("more digits") << "media-staging/track-12/1234567890.part" << false << true;
    QTest::newRow("five digits") << "media-staging/track-12/00001.part" << false << false;
    QTest::newRow("part in bad track") << "media-staging/track-x/000001.part" << false << false;
    // At the third level only part files are known, so a folder there is rejected.
    QTest::newRow("folder at depth 3") << "media-staging/track-1/000001.part" << true << false;
    QTest::newRow("result") << "media-staging/result.mp4" << false << true;
    QTest::newRow("merged webm") << "media-staging/merged-2.webm" << false << true;
    QTest::newRow("merged ts") << "media-staging/merged-10.ts" << false << true;
    // Merged files are accepted with .webm, .ts and .mp4 (see the result row) but not .mkv, and
    // they need digits and nothing after the extension.
    QTest::newRow("merged mkv") << "media-staging/merged-2.mkv" << false << false;
    QTest::newRow("merged no digits") << "media-staging/merged-.mp4" << false << false;
    QTest::newRow("merged suffix") << "media-staging/merged-2.mp4.tmp" << false << false;
    // Only ASCII digits count as a track number.
    QTest::newRow("non-ASCII digits") << "media-staging/track-١" << true << false;
    QTest::newRow("four names") << "media-staging/track-1/000001.part/x" << false << false;
    // Whole names only: a trailing line break is not the end of a name.
    QTest::newRow("track with line break") << "media-staging/track-1\n" << true << false;
    QTest::newRow("part with line break") << "media-staging/track-1/000001.part\n" << false << false;
    QTest::newRow("merged with line break") << "media-staging/merged-2.mp4\n" << false << false;
    // The record writer's temporary file, left by a crash while a journal was written.
    const QString temp = QStringLiteral(".jobs-") + idText(QUuid::createUuid()) + QStringLiteral(".tmp");
    QTest::newRow("writer's temporary file") << temp << false << true;
    QTest::newRow("writer's temporary file, lower case") << temp.toLower() << false << true;
    QTest::newRow("writer's temporary folder") << temp << true << false;
    QTest::newRow("writer's temporary file in staging") << "media-staging/" + temp << false << false;
    QTest::newRow("writer's temporary file with line break") << temp + "\n" << false << false;
    // The text between ".jobs-" and ".tmp" must be a UUID, so "x" is rejected.
    QTest::newRow("other temporary file") << ".jobs-x.tmp" << false << false;
}

void TestDownloadCache::knownPath()
{
    QFETCH(QString, path);
    QFETCH(bool, directory);
    QFETCH(bool, known);
    // SkipEmptyParts drops empty names, so "" gives an empty list; the line-break rows keep '\n'
    // inside the last name.
    QCOMPARE(DownloadCache::knownPath(path.split(QLatin1Char('/'), Qt::SkipEmptyParts), directory), known);
}

// Each row describes one job folder (makeTree entries; expected sizes add the numbers after the
// colons), its protection, the bucket it should land in and its counted bytes. Worked example,
// "media": 5 + 7 + 11 + 13 = 36, and the empty track-2 folder adds 0.
void TestDownloadCache::jobFolder_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("isProtected");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("empty") << QStringList{} << false << "reclaimable" << qint64(0);
    QTest::newRow("checkpoints") << QStringList{"checkpoint.json:3", "checkpoint.morvane.part:40"} << false
                                 << "reclaimable" << qint64(43);
    // The journal's 500 bytes are not counted: only the known items' 3 + 40 = 43, yet its presence
    // moves the folder to retained.
    QTest::newRow("journal") << QStringList{"checkpoint.json:3", "checkpoint.morvane.part:40", "source-refresh.json:500"}
                             << false << "retained" << qint64(43);
    QTest::newRow("media") << QStringList{"media-checkpoint.json:5", "media-staging/track-1/000001.part:7",
                                          "media-staging/track-2/", "media-staging/merged-2.webm:11",
                                          "media-staging/result.mp4:13"}
                           << false << "reclaimable" << qint64(36);
    // The valid part's 7 bytes count; the five-digit part's 9 do not, and it makes the folder
    // retained.
    QTest::newRow("five-digit part") << QStringList{"media-staging/track-1/000001.part:7", "media-staging/track-1/00001.part:9"}
                                     << false << "retained" << qint64(7);
    QTest::newRow("track-x not entered") << QStringList{"checkpoint.json:3", "media-staging/track-x/000001.part:50"}
                                         << false << "retained" << qint64(3);
    QTest::newRow("merged mkv") << QStringList{"media-staging/merged-2.mkv:8"} << false << "retained" << qint64(0);
    QTest::newRow("folder at depth 3") << QStringList{"media-staging/track-1/sub/"} << false << "retained" << qint64(0);
    QTest::newRow("known name as folder") << QStringList{"checkpoint.json/"} << false << "retained" << qint64(0);
    // A link is neither followed nor counted; it only makes the folder retained.
    QTest::newRow("link inside") << QStringList{"checkpoint.json:3", "checkpoint.morvane.part -> /etc/hostname"} << false
                                 << "retained" << qint64(3);
    QTest::newRow("dangling link inside") << QStringList{"media-staging -> /nonexistent"} << false << "retained"
                                          << qint64(0);
    QTest::newRow("hidden file") << QStringList{".DS_Store:1"} << false << "retained" << qint64(0);
    // The writer's leftover file is a known item, so 3 + 20 = 23 stays reclaimable.
    QTest::newRow("writer's leftover") << QStringList{"checkpoint.json:3", ".jobs-" + idText(json::newUuid()) + ".tmp:20"}
                                       << false << "reclaimable" << qint64(23);
    // Here the leftover's 20 bytes count while the journal's 5 do not, and the journal makes the
    // folder retained.
    QTest::newRow("journal and writer's leftover")
        << QStringList{"source-refresh.json:5", ".jobs-" + idText(json::newUuid()) + ".tmp:20"} << false << "retained"
        << qint64(20);
    // Protection wins over an unknown file: the bucket is protected, not retained, and only the
    // known 3 bytes count.
    QTest::newRow("protected with unknown") << QStringList{"checkpoint.json:3", "notes.txt:100"} << true << "protected"
                                            << qint64(3);
    QTest::newRow("protected empty") << QStringList{} << true << "protected" << qint64(0);
}

void TestDownloadCache::jobFolder()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, isProtected);
    QFETCH(QString, bucket);
    QFETCH(qint64, bytes);

    // Every row also gets a second folder with a 1000-byte checkpoint, so totals always include
    // 1000 and that id is always an orphan. For "checkpoints", total is 43 + 1000 = 1043 and so is
    // reclaimable.
    QTemporaryDir dir;
    const QUuid id = json::newUuid();
    const QUuid other = json::newUuid(); // a plain orphan beside it
    makeTree(dir.filePath(idText(id)), entries);
    makeTree(dir.filePath(idText(other)), {"checkpoint.json:1000"});

    // The folder under test is protected only when the row asks for it.
    const QSet<QUuid> protectedIDs = isProtected ? QSet<QUuid>{id} : QSet<QUuid>{};
    const DownloadCacheSnapshot s = DownloadCache::scan(dir.path(), protectedIDs);
    QVERIFY(s.errors.isEmpty());
    QCOMPARE(s.totalBytes, bytes + 1000);
    QCOMPARE(s.protectedBytes, bucket == "protected" ? bytes : 0);
    QCOMPARE(s.retainedBytes, bucket == "retained" ? bytes : 0);
    QCOMPARE(s.reclaimableBytes, (bucket == "reclaimable" ? bytes : 0) + 1000);
    // Only retained folders are counted here; the protected rows expect 0 even with an unknown
    // file inside.
    QCOMPARE(s.retainedDirectoryCount, bucket == "retained" ? 1 : 0);
    QSet<QUuid> orphans{other};
    if (bucket == "reclaimable")
        orphans.insert(id);
    QCOMPARE(s.orphanIDs, orphans);
}

// An empty support folder totals 0. The second tree mixes top-level items of which only two are
// job folders: the orphan (4 bytes) and the lower-case-named folder (2 bytes), giving 6. The rest
// add nothing to any count: plain files, braces, a .bak suffix, a surrounding line break or space,
// a file with a UUID name, and a UUID-named link to a folder outside (whose 70 bytes stay
// uncounted).
void TestDownloadCache::supportFolderItems()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    QCOMPARE(DownloadCache::scan(dir.path(), {}).totalBytes, 0);

    const QUuid linked = json::newUuid();
    const QUuid file = json::newUuid();
    const QUuid orphan = json::newUuid();
    const QUuid lower = json::newUuid();
    makeTree(outside.path(), {"checkpoint.json:70"});
    makeTree(dir.path(), {"jobs.json:5", ".jobs-" + idText(json::newUuid()) + ".tmp:5",
                          "{" + idText(json::newUuid()) + "}/checkpoint.json:5", idText(file) + ":5",
                          idText(json::newUuid()) + ".bak/checkpoint.json", idText(linked) + " -> " + outside.path(),
                          idText(json::newUuid()) + "\n/checkpoint.json:6", " " + idText(json::newUuid()) + "/checkpoint.json:6",
                          idText(orphan) + "/checkpoint.json:4", idText(lower).toLower() + "/checkpoint.json:2"});

    const DownloadCacheSnapshot s = DownloadCache::scan(dir.path(), {});
    QCOMPARE(s.totalBytes, 6);
    QCOMPARE(s.reclaimableBytes, 6);
    // The lower-case folder name still maps to the same QUuid.
    QCOMPARE(s.orphanIDs, (QSet<QUuid>{orphan, lower}));
    QCOMPARE(s.retainedDirectoryCount, 0);
    QVERIFY(s.errors.isEmpty());
}

// A support path that is a symbolic link makes scan throw with the fixed message compared here,
// even though the link leads to a folder with a job in it; a missing path throws a message that
// names the path.
void TestDownloadCache::supportFolderMustBePlain()
{
    QTemporaryDir dir;
    makeTree(dir.filePath("real"), {idText(json::newUuid()) + "/checkpoint.json"});
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("support")));
    QCOMPARE(describeThrown([&] { DownloadCache::scan(dir.filePath("support"), {}); }),
             QStringLiteral("缓存位置不是普通目录；请检查 Morvane 支持目录，不能扫描符号链接。"));

    const QString missing = describeThrown([&] { DownloadCache::scan(dir.filePath("missing"), {}); });
    QVERIFY2(missing.contains(dir.filePath("missing")), qPrintable(missing));
}

// A job folder holding an item that cannot be examined (its path is longer than the system
// allows, which stops root as well): the folder is kept, reported, and the scan goes on.
void TestDownloadCache::unreadableJobFolderIsRetained()
{
    QTemporaryDir dir;
    QString support = dir.path();
    // Appends components of up to 200 'd' characters until the path is exactly 3850 long: each
    // step adds '/' plus min(200, 3850 - length - 1) characters, so the last step lands on 3850.
    // The 250-character name added below then takes the file's full path past Linux's 4096-byte
    // PATH_MAX.
    while (support.size() < 3850)
        support += QLatin1Char('/') + QString(std::min<qsizetype>(200, 3850 - support.size() - 1), QLatin1Char('d'));
    const QUuid broken = json::newUuid();
    const QUuid orphan = json::newUuid();
    makeTree(support + "/" + idText(broken), {"checkpoint.json:3"});
    makeTree(support + "/" + idText(orphan), {"checkpoint.json:4"});
    const QString brokenFolder = support + "/" + idText(broken);
    // Opening the folder first and creating the file with openat keeps every path handed to the
    // system under the limit; only the whole path of the new file is too long.
    const int fd = ::open(QFile::encodeName(brokenFolder).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(fd >= 0);
    const int item = ::openat(fd, QByteArray(250, 'f').constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(item >= 0);
    ::close(item);
    ::close(fd);
    // Removes the broken folder on every exit, including an early return from a failed QVERIFY.
    auto cleanup = qScopeGuard([&] { deleteDownloadItem(brokenFolder); });

    // The broken folder is passed as protected, yet it ends up retained with 0 protected bytes and
    // its 3 bytes uncounted; the total of 4 comes from the orphan alone, and one error is
    // reported.
    const DownloadCacheSnapshot s = DownloadCache::scan(support, {broken});
    QCOMPARE(s.totalBytes, 4);
    QCOMPARE(s.protectedBytes, 0);
    QCOMPARE(s.orphanIDs, QSet<QUuid>{orphan});
    QCOMPARE(s.retainedDirectoryCount, 1);
    QCOMPARE(s.errors.size(), 1);
    QVERIFY2(s.errors[0].startsWith(QStringLiteral("缓存目录读取失败，已保留；请检查访问权限后刷新：")),
             qPrintable(s.errors[0]));
}

// A folder whose name is a UUID with anything around it is never a job folder, so it is
// never moved, even when its id is a candidate.
void TestDownloadCache::onlyWholeUuidNamesAreMoved()
{
    QTemporaryDir dir;
    const QUuid id = json::newUuid();
    // One folder name ends in a line break and the other in a space, so neither is a whole UUID.
    makeTree(dir.path(), {idText(id) + "\n/checkpoint.json:1", idText(id) + " /checkpoint.json:1"});
    QStringList moved;
    // The arguments are the support folder, the candidate ids, a function returning the ids
    // protected now, and a mover called with each folder's path. The id without a whole-name
    // folder counts as one skip, and the mover is never called.
    const DownloadCacheCleanup c = DownloadCache::trashOrphans(
        dir.path(), {id}, [] { return QSet<QUuid>{}; }, [&](const QString& path) { moved.append(path); });
    QVERIFY(moved.isEmpty());
    QCOMPARE(c.movedCount, 0);
    QCOMPARE(c.skippedCount, 1);
    QVERIFY(c.errors.isEmpty());
}

void TestDownloadCache::movesInAscendingNameOrder()
{
    QTemporaryDir dir;
    const QList<QUuid> ids = sortedIds(3);
    for (int i = 0; i < 3; ++i)
        makeTree(dir.filePath(idText(ids[i])), {QStringLiteral("checkpoint.json:%1").arg(i + 1)});
    const QUuid absent = json::newUuid();

    // Given in descending order, plus one without a folder.
    const QSet<QUuid> candidates{ids[2], ids[0], ids[1], absent};
    QStringList moved;
    int asked = 0;
    const DownloadCacheCleanup c = DownloadCache::trashOrphans(
        dir.path(), candidates, [&] { ++asked; return QSet<QUuid>{}; },
        [&](const QString& path) {
            moved.append(QFileInfo(path).fileName());
            // The mover stands in for the Trash by deleting the folder.
            QVERIFY(QDir(path).removeRecursively());
        });
    QCOMPARE(moved, (QStringList{idText(ids[0]), idText(ids[1]), idText(ids[2])}));
    // The protection function is asked once per existing folder, three times; the absent id is
    // never asked about and becomes the single skip.
    QCOMPARE(asked, 3);
    QCOMPARE(c.movedCount, 3);
    QCOMPARE(c.movedBytes, 6);
    QCOMPARE(c.skippedCount, 1);
    QVERIFY(c.errors.isEmpty());
}

// Each row names a change to the middle folder B, the expected skip count and an expected error
// prefix. Changes made before the listing give a quiet skip; changes that happen after it, or a
// failing move, give an error and no skip.
void TestDownloadCache::recheckBeforeEachMove_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QString>("error");
    QTest::newRow("gone before listing") << "gone" << 1 << "";
    QTest::newRow("gained an unknown file") << "journal" << 1 << "";
    QTest::newRow("gained a link") << "link" << 1 << "";
    QTest::newRow("became protected") << "protected" << 1 << "";
    QTest::newRow("gone after listing") << "gone later" << 0 << "目录未移到废纸篓：";
    QTest::newRow("replaced by a link after listing") << "link later" << 0 << "目录未移到废纸篓：项目不是普通目录：";
    QTest::newRow("move fails") << "mover fails" << 0 << "目录未移到废纸篓：废纸篓已满";
}

// Three candidates A < B < C; B changes, A and C are moved whatever happens to B.
void TestDownloadCache::recheckBeforeEachMove()
{
    QFETCH(QString, change);
    QFETCH(int, skipped);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QList<QUuid> ids = sortedIds(3);
    for (const QUuid& id : ids)
        makeTree(dir.filePath(idText(id)), {"checkpoint.json:5"});
    // The "gone", "journal" and "link" changes are applied before trashOrphans is called.
    const QString b = dir.filePath(idText(ids[1]));
    if (change == "gone")
        QVERIFY(QDir(b).removeRecursively());
    if (change == "journal")
        writeFile(b + "/source-refresh.json", "{}");
    if (change == "link")
        QVERIFY(QFile::link(dir.path(), b + "/media-staging"));

    QStringList moved;
    const DownloadCacheCleanup c = DownloadCache::trashOrphans(
        dir.path(), {ids[0], ids[1], ids[2]},
        [&] { return change == "protected" && !moved.isEmpty() ? QSet<QUuid>{ids[1]} : QSet<QUuid>{}; },
        [&](const QString& path) {
            // Fails only B's move, by throwing; the error text is carried into the result and C is
            // still moved.
            if (change == "mover fails" && path == b)
                throw DownloadError::message(QStringLiteral("废纸篓已满"));
            moved.append(path);
            QVERIFY(QDir(path).removeRecursively());
            // Removing B, or replacing it with a link, inside A's move happens after the listing,
            // just before B's turn.
            if (change == "gone later")
                QDir(b).removeRecursively();
            if (change == "link later" && QDir(b).removeRecursively())
                QVERIFY(QFile::link(dir.path(), b));
        });

    // A and C are moved in name order with 5 + 5 = 10 bytes in every row.
    QCOMPARE(moved, (QStringList{dir.filePath(idText(ids[0])), dir.filePath(idText(ids[2]))}));
    QCOMPARE(c.movedCount, 2);
    QCOMPARE(c.movedBytes, 10);
    QCOMPARE(c.skippedCount, skipped);
    if (error.isEmpty()) {
        QVERIFY(c.errors.isEmpty());
    } else {
        QCOMPARE(c.errors.size(), 1);
        QVERIFY2(c.errors[0].startsWith(error), qPrintable(c.errors[0]));
    }
    // In these rows B keeps its contents.
    if (change == "journal" || change == "protected" || change == "mover fails")
        QVERIFY(QFileInfo(b + "/checkpoint.json").isFile());
    if (change == "link")
        QVERIFY(QFileInfo(dir.path()).isDir());
}

// The support path is first a link to a real folder, then a missing path. Each gives one error, no
// moves and no skips, and the message reports one folder not cleaned, so every error counts as one
// folder.
void TestDownloadCache::unreadableSupportFolderInCleanup()
{
    QTemporaryDir dir;
    const QUuid id = json::newUuid();
    makeTree(dir.filePath("real/" + idText(id)), {"checkpoint.json"});
    QVERIFY(QFile::link(dir.filePath("real"), dir.filePath("support")));
    int moves = 0;
    auto mover = [&](const QString&) { ++moves; };

    for (const QString& support : {dir.filePath("support"), dir.filePath("missing")}) {
        const DownloadCacheCleanup c =
            DownloadCache::trashOrphans(support, {id}, [] { return QSet<QUuid>{}; }, mover);
        QCOMPARE(c.movedCount, 0);
        QCOMPARE(c.skippedCount, 0);
        QCOMPARE(c.errors.size(), 1);
        QVERIFY2(c.errors[0].startsWith(QStringLiteral("缓存位置读取失败；请检查访问权限后刷新重试：")),
                 qPrintable(c.errors[0]));
        QCOMPARE(c.message(),
                 QStringLiteral("没有缓存移到废纸篓。 1 个目录未清理，请检查访问权限或废纸篓状态后刷新重试。"));
    }
    QCOMPARE(moves, 0);
}

// Rows set the counts directly. Worked example: 3 moved with 1500000 bytes reads "1.5 MB" via
// formatByteCount; skip and error sentences are added only when their counts are nonzero, each
// after a space, and with nothing moved the first sentence is the fixed "no cache moved" text.
void TestDownloadCache::message_data()
{
    QTest::addColumn<int>("moved");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("errors");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << 0 << qint64(0) << 0 << 0 << "没有缓存移到废纸篓。";
    QTest::newRow("three and one skipped")
        << 3 << qint64(1500000) << 1 << 0
        << "已将 3 个孤立目录移到废纸篓，移走缓存大小 1.5 MB。 1 个目录已受保护、已变化或已不存在，已保留。";
    QTest::newRow("one empty folder") << 1 << qint64(0) << 0 << 0 << "已将 1 个孤立目录移到废纸篓，移走缓存大小 0 字节。";
    QTest::newRow("skipped only") << 0 << qint64(0) << 2 << 0
                                  << "没有缓存移到废纸篓。 2 个目录已受保护、已变化或已不存在，已保留。";
    QTest::newRow("all three parts")
        << 2 << qint64(2000) << 1 << 2
        << "已将 2 个孤立目录移到废纸篓，移走缓存大小 2 KB。 1 个目录已受保护、已变化或已不存在，已保留。"
           " 2 个目录未清理，请检查访问权限或废纸篓状态后刷新重试。";
}

void TestDownloadCache::message()
{
    QFETCH(int, moved);
    QFETCH(qint64, bytes);
    QFETCH(int, skipped);
    QFETCH(int, errors);
    QFETCH(QString, text);
    DownloadCacheCleanup c;
    c.movedCount = moved;
    c.movedBytes = bytes;
    c.skippedCount = skipped;
    // Only the number of errors matters to the message, not their text.
    for (int i = 0; i < errors; ++i)
        c.errors.append(QStringLiteral("目录未移到废纸篓：x"));
    QCOMPARE(c.message(), text);
}

// Units step by 1000. Below 1000 the count is plain bytes; KB shows no decimals (1499 gives 1,
// 1500 gives 2), MB one decimal (1.05 gives 1.1), and GB and above two decimals, with trailing
// zeros dropped (2000000000 gives "2 GB").
void TestDownloadCache::byteCount_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 字节";
    QTest::newRow("999") << qint64(999) << "999 字节";
    QTest::newRow("1000") << qint64(1000) << "1 KB";
    QTest::newRow("1499") << qint64(1499) << "1 KB";
    QTest::newRow("1500") << qint64(1500) << "2 KB";
    QTest::newRow("999499") << qint64(999499) << "999 KB";
    // 999.999 KB rounds to 1000 KB, which is shown as 1 MB instead.
    QTest::newRow("999999 goes up") << qint64(999999) << "1 MB";
    QTest::newRow("1.5 MB") << qint64(1500000) << "1.5 MB";
    QTest::newRow("1.05 MB") << qint64(1050000) << "1.1 MB";
    QTest::newRow("GB") << qint64(1234567890) << "1.23 GB";
    QTest::newRow("GB round") << qint64(2000000000) << "2 GB";
    QTest::newRow("GB one digit") << qint64(2500000000) << "2.5 GB";
    QTest::newRow("TB") << qint64(3210000000000) << "3.21 TB";
    // The largest qint64, about 9.223e18, reads as 9.22 EB.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "9.22 EB";
    QTest::newRow("negative") << qint64(-1500000) << "-1.5 MB";
}

void TestDownloadCache::byteCount()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(formatByteCount(bytes), text);
}

// formatSpeed returns an optional; value_or turns "no text" into the empty string these rows
// expect. 1500000.7 follows the byte-count rules with a per-second suffix; zero, negative, NaN,
// infinity and 2^63 (one past the largest qint64) give no text.
void TestDownloadCache::speed_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("text");
    QTest::newRow("1.5 MB/s") << 1500000.7 << "1.5 MB/秒";
    QTest::newRow("bytes") << 512.0 << "512 字节/秒";
    QTest::newRow("zero") << 0.0 << "";
    QTest::newRow("negative") << -5.0 << "";
    QTest::newRow("nan") << std::nan("") << "";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "";
    QTest::newRow("2^63") << 9223372036854775808.0 << "";
}

void TestDownloadCache::speed()
{
    QFETCH(double, speed);
    QFETCH(QString, text);
    QCOMPARE(formatSpeed(speed).value_or(QString()), text);
}

// Rows give what is placed where the Trash should be and the expected reason, in which DATA stands
// for the home's data folder.
void TestDownloadCache::realTrash_data()
{
    QTest::addColumn<QString>("trash"); // what is in the Trash's place beforehand
    QTest::addColumn<QString>("reason"); // why nothing moved; empty when the folder moves
    // Nothing is prepared, so the move must create what it needs and succeed.
    QTest::newRow("no data folder yet") << "" << "";
    QTest::newRow("Trash is a file") << "file" << "废纸篓不可用：“DATA/Trash”不是文件夹";
    QTest::newRow("Trash a link to a disk not mounted") << "dangling link"
                                                         << "废纸篓不可用：无法访问“DATA/Trash”（文件或文件夹不存在）";
    QTest::newRow("its files folder a file") << "files a file" << "废纸篓不可用：“DATA/Trash/files”不是文件夹";
}

// The real Trash, kept inside a temporary home. A Trash that cannot be used moves nothing:
// the folder stays where it was and says why, and nothing lands in the working folder.
void TestDownloadCache::realTrash()
{
    QFETCH(QString, trash);
    QFETCH(QString, reason);
    TrashHome home;
    // The Trash keeps the freedesktop.org layout of files and info folders, which the checks below
    // rely on.
    const QString place = home.data + QStringLiteral("/Trash");
    if (trash == QLatin1String("file")) {
        makeTree(home.data, {"Trash"});
    } else if (trash == QLatin1String("dangling link")) {
        QVERIFY(QDir().mkpath(home.data));
        // The link points at a path that is never created.
        QVERIFY(QFile::link(home.home.filePath("unmounted/disk"), place));
    } else if (trash == QLatin1String("files a file")) {
        // The Trash itself is a folder, but its files entry is a plain file while info is a
        // folder.
        makeTree(place, {"files", "info/"});
    }
    const QString support = home.home.filePath("support");
    const QUuid id = json::newUuid();
    const QString folder = support + "/" + idText(id);
    // 5 + 6 = 11 bytes, the movedBytes expected on success.
    makeTree(folder, {"checkpoint.json:5", "media-staging/track-1/000001.part:6"});
    const DownloadCacheCleanup c = DownloadCache::trashOrphans(
        support, {id}, [] { return QSet<QUuid>{}; }, [](const QString& path) { moveToTrash(path); });
    // Nothing named files or info may appear in the home's cwd folder, whether or not the move
    // worked.
    QVERIFY(!QFileInfo::exists(home.home.filePath("cwd/files")));
    QVERIFY(!QFileInfo::exists(home.home.filePath("cwd/info")));
    if (!reason.isEmpty()) {
        // Exactly one error: the fixed prefix plus the reason with DATA replaced by the real data
        // path. The folder and its contents stay untouched.
        QCOMPARE(c.errors, QStringList{QStringLiteral("目录未移到废纸篓：") + QString(reason).replace("DATA", home.data)});
        QCOMPARE(c.movedCount, 0);
        QVERIFY(QFileInfo(folder + "/media-staging/track-1/000001.part").isFile());
        QCOMPARE(readFile(folder + "/checkpoint.json").size(), 5);
        return;
    }
    QVERIFY2(c.errors.isEmpty(), qPrintable(c.errors.join('\n')));
    QCOMPARE(c.movedCount, 1);
    QCOMPARE(c.movedBytes, 11);
    QVERIFY(!QFileInfo::exists(folder));
    // The moved folder keeps its inner tree under the Trash's files folder.
    QVERIFY(QFileInfo(home.trashedFile(idText(id)) + "/media-staging/track-1/000001.part").isFile());
    const QByteArray info = readFile(home.trashInfo(idText(id)));
    // The info record must carry the Path= key that the Trash format uses for the original
    // location.
    QVERIFY2(info.contains("Path="), info.constData());
}

QTEST_GUILESS_MAIN(TestDownloadCache)
#include "tst_download_cache.moc"
