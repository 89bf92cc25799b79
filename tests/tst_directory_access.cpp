/*
 * Tests how the controller stores, restores, recovers and checks folder grants, using a temporary
 * root that holds the folders "dl", "other", "job" and a plain file, plus a scripted picker, a
 * grant layer with per-case faults, and a test engine and desktop. Each test writes the support
 * files it needs (jobs.json, directory-access.json or older grant files), builds an AppController
 * on that folder, then checks its directory, recovery flags, bookmark map, error message and a
 * snapshot of the support folder. setUp builds the shared Setup/Jobs states for the table-driven
 * cases. cleanup destroys the controller before the grant layer is asked whether every access was
 * stopped. Other tests drive the real PosixFolderGrants encoding, the rights check in a forked
 * child, and the real file dialog.
 */
#include "controller/app_controller.h"
#include "controller/records.h"
#include "engine/values/errors.h"
#include "engine/records/record_writer.h"
#include "platform/folder_grants.h"
#include "storage/directory_access.h"
#include "support/fake_engine.h"
#include "support/fake_folder_grants.h"
#include "support/job_fixtures.h"
#include "views/dialog_folder_picker.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvern;

namespace {

// The state the controller starts in.
enum class Setup {
    // Nothing is written: no jobs.json and no directory-access.json, so the controller starts with
    // no directory and no recovery.
    fresh,          // no folder files, no jobs
    // The store selects "dl" and holds a grant that still resolves, so the controller restores
    // "dl" as its directory.
    restored,       // "dl" restored as the default folder
    // The store selects "dl", but setUp replaces that folder after its grant is taken, so the
    // grant resolves stale and recovery starts with "dl" as the known original.
    pendingKnown,   // the grant of "dl" is stale: recovery of the original
    // The store keeps both grants but has a null selected path, so recovery starts with no
    // original to offer.
    pendingUnknown, // the store has no selected folder: recovery with a new default
};
// unfinished writes a paused row and a completed row; finished writes a completed row and a failed
// row; none writes no jobs.json at all.
enum class Jobs { none, unfinished, finished };

// Marker in the error column, not a real message: the thrown text must equal
// directoryRecoveryMessage(), which the controller builds at run time.
const QString kRecoveryText = QStringLiteral("<recovery message>");
// Marker for errors whose text comes from the operating system: the test only requires that
// something was thrown.
const QString kPlatformError = QStringLiteral("<platform error>");
// Expected exact text, so any change to the controller's wording must be made here too; the rows
// for an unwritable folder, an unreadable folder and a plain file all expect this one message.
const QString kUnreadable = QStringLiteral("原目录无法读写，请检查文件夹权限或连接原来的磁盘后重试。");
// Expected when the grant just created for the picked folder does not resolve back to it, either
// stale or resolving to another path.
const QString kVerifyFailed = QStringLiteral("所选目录授权验证失败，请重新选择原目录。");
// Expected when a folder other than the one under repair is picked, for the original default
// folder and for a job's folder alike.
const QString kOtherThanTarget = QStringLiteral("请选择显示的原目录；恢复授权不能更换下载位置。");
// Expected whenever a new default is asked for while it is not allowed: original known, no
// recovery at all, or a job folder being repaired at the same time.
const QString kOriginalKnown = QStringLiteral("已知原目录时请重新授权原目录，不能借恢复更换下载位置。");
// Expected when the default folder would change to a different folder while any job is unfinished.
const QString kUnfinishedJobs = QStringLiteral("先完成或移除未结束的任务，再更改保存位置。");
// Expected from the rights check that runs when access to a folder starts; also used as the suffix
// of a clear failure.
const QString kNoRights = QStringLiteral("原下载目录无法读写。");
// Expected when authorisation is asked for while a transfer is still running.
const QString kBusy = QStringLiteral("请先暂停正在下载或处理的任务，再恢复目录授权。");

// Builds the expected refusal for a job folder whose grant is stale, missing or malformed; the
// full folder path sits in the middle, e.g. path("job") for the stale "job" grant.
QString taskRecoveryText(const QString& path)
{
    return QStringLiteral("此任务的保存目录授权需要恢复。请点击“重新授权原目录”，选择：") + path
        + QStringLiteral("。文件和断点已保留。");
}

// Every entry of a folder (not recursive) with the bytes of its files.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    // QMap keeps keys sorted, so two snapshots compare equal only when they have the same names
    // and the same bytes.
    QMap<QString, QByteArray> out;
    const QDir dir(folder);
    // Hidden and System are included so that a temporary file left behind by a failed write, such
    // as a ".jobs-" file, counts as a change.
    for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // A folder shows up as a marker, not as its contents, so creating or removing a folder is
        // seen but what it holds is not compared.
        if (info.isDir())
            out.insert(info.fileName(), QByteArrayLiteral("<folder>"));
        else
            out.insert(info.fileName(), readWholeFile(info.absoluteFilePath()));
    }
    return out;
}

} // namespace

// Needed before the enums can be used as QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Jobs)

class TestDirectoryAccess : public QObject {
    Q_OBJECT

private:
    // Recreated in init for each test function and each data row, so the folders and grants of one
    // case never reach the next.
    std::unique_ptr<QTemporaryDir> m_root;
    // Shared with the controller through ControllerServices; the test keeps its own handle so it
    // can inject faults and count open accesses after construction.
    std::shared_ptr<FakeFolderGrants> m_grants;
    // Shared the same way; each test sets its answer or respond hook and then reads the requests
    // it recorded.
    std::shared_ptr<ScriptedFolderPicker> m_picker;
    // Replaced by each makeController call; resetting it and building a new one stands for a
    // restart of the app on the same files.
    std::unique_ptr<AppController> m_controller;

    // Joins the name onto the root without cleaning it, so path("./dl") and path("dl/") keep their
    // text; the "other text" rows rely on this to pass the same folder under different spellings.
    QString path(const QString& name) const { return m_root->path() + QLatin1Char('/') + name; }
    QUrl url(const QString& name) const { return QUrl::fromLocalFile(path(name)); }
    QString support() const { return path(QStringLiteral("support")); }
    // The file writeAccess writes and storedAccess decodes, so checks see exactly what the next
    // start would read.
    QString accessFile() const { return support() + QStringLiteral("/directory-access.json"); }

    // These initialisers run once, at construction; init replaces both before each case so counts
    // and recorded calls start from zero.
    std::shared_ptr<FakeEngine> m_engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeDesktopShell> m_desktop = std::make_shared<FakeDesktopShell>();

    // Each call builds a new controller that reads whatever files exist in the support folder at
    // that moment, which is how the tests simulate a restart.
    std::unique_ptr<AppController> makeController()
    {
        ControllerServices services = testServices();
        services.folderGrants = m_grants;
        services.folderPicker = m_picker;
        services.engine = m_engine;
        services.desktop = m_desktop;
        return std::make_unique<AppController>(support(), false, AppController::defaultPairingKeyProvider(),
                                               AppController::defaultBrowserDownloadPresenter(),
                                               AppController::defaultMediaRefresher(), services);
    }

    // Every row saves into "dl/a.bin", so jobs made here share the "dl" folder and its grant;
    // autoResume is set only when asked for and otherwise keeps the row's default.
    DownloadRow job(JobState state, bool autoResume = false)
    {
        DownloadRow row;
        row.id = QUuid::createUuid();
        row.title = QStringLiteral("a.bin");
        row.url = QStringLiteral("http://127.0.0.1:9/a.bin");
        row.kind = QStringLiteral("file");
        row.state = state;
        row.fileURL = QUrl::fromLocalFile(path(QStringLiteral("dl/a.bin")));
        if (autoResume)
            row.autoResume = true;
        return row;
    }

    // Writes rows in the job archive encoding to jobs.json, creating the support folder first
    // since a fresh root has none.
    void writeJobs(const QList<DownloadRow>& rows)
    {
        makeDirectories(support());
        writeJobRecords(JobArchive{rows, {}}.encode(), support() + QStringLiteral("/jobs.json"));
    }

    // Writes raw bytes, so tests can plant truncated JSON, foreign data or older file formats
    // under any name.
    void writeSupportFile(const QString& name, const QByteArray& bytes)
    {
        makeDirectories(support());
        writeJobRecords(bytes, support() + QLatin1Char('/') + name);
    }

    // A null selected path writes a store with no selected folder, the state behind
    // Setup::pendingUnknown.
    void writeAccess(const std::optional<QString>& selected, const QMap<QString, QByteArray>& marks)
    {
        DirectoryAccess access;
        access.selectedPath = selected;
        access.bookmarks = marks;
        writeSupportFile(QStringLiteral("directory-access.json"), access.encode());
    }

    // Uses the real grant layer, so the grant captures the folder's identity at the moment it is
    // taken; replacing the folder later makes it stale.
    QByteArray grantFor(const QString& name) { return PosixFolderGrants().createGrant(path(name)); }

    // Puts a new folder at the path; the old one is kept aside so its inode cannot be reused.
    void replaceFolder(const QString& name)
    {
        // Renaming keeps the old directory alive, so the new folder cannot be handed the freed
        // inode and the old grant is sure to resolve stale.
        QVERIFY(QDir().rename(path(name), path(name + QStringLiteral("-old"))));
        QVERIFY(QDir().mkdir(path(name)));
    }

    // Reads the file rather than the controller, so a check on it proves the change was written
    // and not only held in memory.
    DirectoryAccess storedAccess() { return DirectoryAccess::decode(readWholeFile(accessFile())); }

    // Order matters: jobs.json and the store are written first, the folders are replaced after
    // their grants are taken, and only then is the controller built to read it all.
    void setUp(Setup setup, Jobs jobs)
    {
        QList<DownloadRow> rows;
        if (jobs == Jobs::unfinished)
            rows = {job(JobState::paused), job(JobState::completed)};
        else if (jobs == Jobs::finished)
            rows = {job(JobState::completed), job(JobState::failed)};
        // Jobs::none writes no jobs.json at all rather than an empty archive.
        if (!rows.isEmpty())
            writeJobs(rows);

        if (setup != Setup::fresh) {
            // Every set-up also holds a grant for the job folder "job" that has gone stale.
            const QMap<QString, QByteArray> marks{{path(QStringLiteral("dl")), grantFor(QStringLiteral("dl"))},
                                                  {path(QStringLiteral("job")), grantFor(QStringLiteral("job"))}};
            // pendingUnknown keeps both grants but drops the selected path; the other non-fresh
            // setups select "dl".
            if (setup == Setup::pendingUnknown)
                writeAccess(std::nullopt, marks);
            else
                writeAccess(path(QStringLiteral("dl")), marks);
            // Every non-fresh setup leaves the "job" grant stale while "dl" still resolves, so
            // job-folder repair can be tested beside a healthy default.
            replaceFolder(QStringLiteral("job"));
            // Only pendingKnown breaks "dl" as well, turning its selected grant stale and starting
            // recovery of that original.
            if (setup == Setup::pendingKnown)
                replaceFolder(QStringLiteral("dl"));
        }
        m_controller = makeController();
        // These checks guard the setup itself; a QCOMPARE failure here returns only from setUp, so
        // callers test currentTestFailed before going on.
        const bool pending = setup == Setup::pendingKnown || setup == Setup::pendingUnknown;
        QCOMPARE(m_controller->directoryRecoveryRequired(), pending);
        // The original is known exactly when the store names a selected path: restored and
        // pendingKnown.
        QCOMPARE(m_controller->originalDirectory().has_value(), setup == Setup::restored || setup == Setup::pendingKnown);
    }

private Q_SLOTS:
    void init()
    {
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        // The three folders every case expects to exist.
        for (const char* name : {"dl", "other", "job"})
            QVERIFY(QDir().mkdir(path(QString::fromLatin1(name))));
        // Opening for writing creates the empty regular file used by the rows that pick a file
        // instead of a folder.
        QFile file(path(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Fresh doubles for every case, so fault sets, access counts and recorded picker requests
        // do not carry over.
        m_grants = std::make_shared<FakeFolderGrants>();
        m_picker = std::make_shared<ScriptedFolderPicker>();
        m_engine = std::make_shared<FakeEngine>();
        m_desktop = std::make_shared<FakeDesktopShell>();
    }

    void cleanup()
    {
        // The controller goes first so any scoped access it still holds is released before the
        // count is read.
        m_controller.reset();
        // Every operation stops the access it started.
        QCOMPARE(m_grants->openAccessCount(), 0);
        // Besides the count, the grant layer must report no imbalance between starts and stops of
        // access.
        QVERIFY(!m_grants->unbalanced());
        // The root goes last, once nothing refers to its folders.
        m_root.reset();
    }

    // ---- the grant layer

    void grantResolves()
    {
        // The real grant layer, so grants here are the actual stored bytes.
        PosixFolderGrants grants;
        const QByteArray a = grants.createGrant(path(QStringLiteral("dl")));
        // The bytes do not depend on how the path is written: a trailing slash or a "./" step
        // gives the same grant as the plain path.
        QCOMPARE(grants.createGrant(path(QStringLiteral("dl/"))), a);
        QCOMPARE(grants.createGrant(path(QStringLiteral("./dl"))), a);
        const GrantResolution r = grants.resolveGrant(a);
        // Resolving gives back the plain path, with no trailing slash.
        QCOMPARE(r.path, path(QStringLiteral("dl")));
        QVERIFY(!r.stale);

        // Identity is inode plus birth time where the file system records one (a drive attached
        // again may come back under another device number), otherwise device and inode.
        auto edited = [&](const QString& key, const QJsonValue& value) {
            // Rewrites a single field of the grant's JSON object and re-encodes it compactly;
            // passing Undefined removes the field.
            QJsonObject o = QJsonDocument::fromJson(a).object();
            if (value.isUndefined())
                o.remove(key);
            else
                o.insert(key, value);
            return QJsonDocument(o).toJson(QJsonDocument::Compact);
        };
        const QJsonObject fields = QJsonDocument::fromJson(a).object();
        // Inode and device are stored as decimal strings, so they are read with
        // toString().toULongLong() before being changed by one.
        const quint64 ino = fields.value(QStringLiteral("ino")).toString().toULongLong();
        const quint64 dev = fields.value(QStringLiteral("dev")).toString().toULongLong();
        // Without a birth time the check falls back to device and inode, which still match, so the
        // grant stays fresh.
        QVERIFY(!grants.resolveGrant(edited(QStringLiteral("btime"), QJsonValue::Undefined)).stale);
        // A different inode is always another folder.
        QVERIFY(grants.resolveGrant(edited(QStringLiteral("ino"), QString::number(ino + 1))).stale);
        const QByteArray otherDevice = edited(QStringLiteral("dev"), QString::number(dev + 1));
        // Whether the file system recorded a birth time decides which fields make up identity.
        if (fields.contains(QStringLiteral("btime"))) {
            // With a birth time, a changed device number alone does not make the grant stale.
            QVERIFY(!grants.resolveGrant(otherDevice).stale);
            // A birth time that differs from the recorded one makes it stale.
            QVERIFY(grants.resolveGrant(edited(QStringLiteral("btime"), QStringLiteral("1.0"))).stale);
            // With the birth time gone and the device changed, only device and inode are left, and
            // the device no longer matches.
            QJsonObject withoutBirth = QJsonDocument::fromJson(otherDevice).object();
            withoutBirth.remove(QStringLiteral("btime"));
            QVERIFY(grants.resolveGrant(QJsonDocument(withoutBirth).toJson(QJsonDocument::Compact)).stale);
        } else {
            // Without a birth time the device is part of identity, so changing it is enough to
            // make the grant stale.
            QVERIFY(grants.resolveGrant(otherDevice).stale);
        }

        // A folder that took the old one's place is another folder.
        replaceFolder(QStringLiteral("dl"));
        // The path still exists but its inode differs, so the old grant is stale.
        QVERIFY(grants.resolveGrant(a).stale);
        // A grant taken of the new folder resolves fresh.
        QVERIFY(!grants.resolveGrant(grants.createGrant(path(QStringLiteral("dl")))).stale);
    }

    void grantFailures_data()
    {
        // change chooses how the folder is broken after the grant is taken; code is the errno the
        // PosixError must carry.
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("code");
        QTest::newRow("folder removed") << "remove" << ENOENT;
        // A file put where the folder was gives ENOTDIR rather than a stale result.
        QTest::newRow("file at the path") << "file" << ENOTDIR;
        // With the parent removed too, the error is still ENOENT.
        QTest::newRow("parent removed") << "parent" << ENOENT;
    }
    void grantFailures()
    {
        QFETCH(QString, change);
        QFETCH(int, code);
        PosixFolderGrants grants;
        // Nested, so the last row can remove the parent together with the folder.
        QVERIFY(QDir().mkpath(path(QStringLiteral("p/q"))));
        const QByteArray grant = grants.createGrant(path(QStringLiteral("p/q")));
        if (change == QLatin1String("remove")) {
            QVERIFY(QDir().rmdir(path(QStringLiteral("p/q"))));
        } else if (change == QLatin1String("file")) {
            QVERIFY(QDir().rmdir(path(QStringLiteral("p/q"))));
            QFile f(path(QStringLiteral("p/q")));
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir(path(QStringLiteral("p"))).removeRecursively());
        }
        // Resolving must throw PosixError; a normal return hits QFAIL, and any other exception
        // type escapes and fails the test.
        try {
            grants.resolveGrant(grant);
            QFAIL("resolved");
        } catch (const PosixError& e) {
            QCOMPARE(e.code(), code);
        }
    }

    void malformedGrant_data()
    {
        // Each row is grant data that must be refused with a FormatError rather than resolved or
        // failed with a system error.
        QTest::addColumn<QByteArray>("data");
        // Valid fields for the rows that break only the path or the birth time, so each row
        // differs from a good grant in one point.
        const QByteArray tail = ",\"dev\":\"1\",\"ino\":\"2\",\"version\":1}";
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("bookmark\x01\x02");
        QTest::newRow("array") << QByteArray("[1]");
        QTest::newRow("no version") << QByteArray("{\"path\":\"/tmp\",\"dev\":\"1\",\"ino\":\"2\"}");
        // A version higher than the supported one is refused, not read.
        QTest::newRow("newer version") << QByteArray("{\"path\":\"/tmp\",\"dev\":\"1\",\"ino\":\"2\",\"version\":2}");
        QTest::newRow("relative path") << QByteArray("{\"path\":\"tmp\"") + tail;
        // An absolute path that still holds a ".." step is refused rather than cleaned.
        QTest::newRow("dot-dot") << QByteArray("{\"path\":\"/tmp/../tmp\"") + tail;
        // The JSON escape places a NUL character inside the path text.
        QTest::newRow("NUL in path") << QByteArray("{\"path\":\"/tmp\\u0000x\"") + tail;
        QTest::newRow("path not text") << QByteArray("{\"path\":7") + tail;
        QTest::newRow("inode not a number") << QByteArray("{\"path\":\"/tmp\",\"dev\":\"1\",\"ino\":\"x2\",\"version\":1}");
        // The inode must be a string; the same value as a JSON number is refused.
        QTest::newRow("inode a JSON number") << QByteArray("{\"path\":\"/tmp\",\"dev\":\"1\",\"ino\":2,\"version\":1}");
        QTest::newRow("bad birth time") << QByteArray("{\"btime\":\"yesterday\",\"path\":\"/tmp\"") + tail;
        // The same valid object placed behind 70000 bytes of spaces is still refused, so length
        // alone is enough for refusal.
        QTest::newRow("huge") << QByteArray(70000, ' ') + QByteArray("{\"path\":\"/tmp\"") + tail;
    }
    void malformedGrant()
    {
        QFETCH(QByteArray, data);
        PosixFolderGrants grants;
        try {
            grants.resolveGrant(data);
            QFAIL("resolved");
        } catch (const FormatError& e) {
            // Every malformed input gives this one fixed description.
            QCOMPARE(e.description(), QStringLiteral("书签数据无效。"));
        }
    }

    // Checks rights on real folders through the real grant layer.
    void accessInfo()
    {
        PosixFolderGrants grants;
        const FolderAccessInfo dir = grants.accessInfo(path(QStringLiteral("dl")));
        QVERIFY(dir.isDirectory && dir.isReadable && dir.isWritable);
        // A regular file is reported as not a directory rather than throwing.
        QVERIFY(!grants.accessInfo(path(QStringLiteral("file"))).isDirectory);
        QVERIFY_THROWS_EXCEPTION(PosixError, grants.accessInfo(path(QStringLiteral("missing"))));
        // A bare relative name throws from both accessInfo and createGrant.
        QVERIFY_THROWS_EXCEPTION(PosixError, grants.accessInfo(QStringLiteral("dl")));
        QVERIFY_THROWS_EXCEPTION(PosixError, grants.createGrant(QStringLiteral("dl")));
        // A grant cannot be made for a file.
        QVERIFY_THROWS_EXCEPTION(PosixError, grants.createGrant(path(QStringLiteral("file"))));

        // Permissions do not bind root (CI); the fake layer covers those refusals there.
        if (::geteuid() == 0)
            return;
        // Owner read and execute only: listable and searchable but not writable.
        QVERIFY(QFile::setPermissions(path(QStringLiteral("dl")), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const FolderAccessInfo locked = grants.accessInfo(path(QStringLiteral("dl")));
        QVERIFY(locked.isReadable && !locked.isWritable);
        // Read and write without execute: the folder cannot be searched, and it is then reported
        // neither readable nor writable.
        QVERIFY(QFile::setPermissions(path(QStringLiteral("dl")), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const FolderAccessInfo unsearchable = grants.accessInfo(path(QStringLiteral("dl")));
        QVERIFY(!unsearchable.isReadable && !unsearchable.isWritable);
        // Full owner rights again so the temporary root can be removed.
        QVERIFY(QFile::setPermissions(path(QStringLiteral("dl")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    // Shows that each started access is stopped exactly once, whether the object is moved,
    // move-assigned or released twice.
    void scopedAccessBalances()
    {
        auto grants = std::make_shared<PosixFolderGrants>();
        {
            // Constructing an access starts it.
            ScopedFolderAccess a(grants, QStringLiteral("/x"));
            QVERIFY(a.started());
            // A move hands the access over: the source no longer counts as started and the count
            // stays at one.
            ScopedFolderAccess b(std::move(a));
            QVERIFY(!a.started());
            QCOMPARE(grants->openAccessCount(), 1);
            // c starts a second access; move-assigning b into it stops c's own, so the count is
            // back to one.
            ScopedFolderAccess c(grants, QStringLiteral("/y"));
            c = std::move(b);
            QCOMPARE(grants->openAccessCount(), 1);
            // The second release does nothing, so the count drops by one, not two.
            c.release();
            c.release();
            QCOMPARE(grants->openAccessCount(), 0);
        }
        // Leaving the scope stops nothing more, since every object was already released or moved
        // from.
        QCOMPARE(grants->openAccessCount(), 0);
    }

    // ---- restore at start

    void restoreAtStart_data()
    {
        // files chooses which support files are planted; recovery, original and directory are the
        // expected state, empty meaning none; keys are the expected bookmark keys as names under
        // the root.
        QTest::addColumn<QString>("files");
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QStringList>("keys");

        QTest::newRow("first start") << "none" << false << "" << "" << QStringList{};
        // Jobs with no folder files at all mean the folder they used is unknown, so recovery is
        // required with no original.
        QTest::newRow("jobs without folder files") << "jobs" << true << "" << "" << QStringList{};
        QTest::newRow("store") << "store" << false << "dl" << "dl" << QStringList{"dl", "other"};
        QTest::newRow("store without selected folder") << "store no selection" << true << "" << ""
                                                       << QStringList{"dl", "other"};
        // A store that is not valid JSON is treated like a missing one: recovery, no original and
        // no keys.
        QTest::newRow("store not JSON") << "store garbage" << true << "" << "" << QStringList{};
        QTest::newRow("store without the selected grant") << "store no grant" << true << "" << ""
                                                          << QStringList{"other"};
        // A relative selected path is not trusted: recovery is required, yet its key stays in the
        // map as written.
        QTest::newRow("store with a relative selected path") << "store relative" << true << "" << ""
                                                             << QStringList{"dl"};
        // A valid store wins over older files beside it, even when those are broken.
        QTest::newRow("store beside older files") << "store and older" << false << "dl" << "dl"
                                                  << QStringList{"dl", "other"};
        QTest::newRow("older files, one match") << "older one" << false << "dl" << "dl" << QStringList{"dl", "other"};
        // Two older keys that spell the same folder both point at the one bookmark; restoring adds
        // the plain key "dl" beside "./dl" and "dl/".
        QTest::newRow("older files, two matches") << "older two" << false << "dl" << "dl"
                                                  << QStringList{"./dl", "dl", "dl/"};
        QTest::newRow("older bookmark alone") << "older bookmark" << false << "dl" << "dl" << QStringList{"dl"};
        // The older map names "dl", but the bookmark file matches none of its grants, so "dl"
        // becomes the original to recover while no directory is set.
        QTest::newRow("older foreign bookmark") << "older foreign" << true << "dl" << "" << QStringList{"dl"};
        QTest::newRow("older map without bookmark") << "older map" << true << "" << "" << QStringList{"dl"};
        // The selected text "dl/" is kept for the original, while the directory is the cleaned
        // "dl" and both keys end up in the map.
        QTest::newRow("selected path in other text") << "store slash" << false << "dl/" << "dl"
                                                     << QStringList{"dl", "dl/"};
    }
    void restoreAtStart()
    {
        QFETCH(QString, files);
        QFETCH(bool, recovery);
        QFETCH(QString, original);
        QFETCH(QString, directory);
        QFETCH(QStringList, keys);

        const QByteArray dl = grantFor(QStringLiteral("dl"));
        const QByteArray other = grantFor(QStringLiteral("other"));
        const QString p = path(QStringLiteral("dl"));
        const QString o = path(QStringLiteral("other"));
        // Writes the older format: a JSON object from folder path to the base64 text of its grant.
        auto writeOlderMap = [&](const QJsonObject& map) {
            writeSupportFile(QStringLiteral("folder-authorizations.json"), QJsonDocument(map).toJson());
        };
        auto b64 = [](const QByteArray& b) { return QString::fromLatin1(b.toBase64()); };

        if (files == QLatin1String("jobs")) {
            writeJobs({job(JobState::completed)});
        } else if (files == QLatin1String("store")) {
            writeAccess(p, {{p, dl}, {o, other}});
        } else if (files == QLatin1String("store no selection")) {
            writeAccess(std::nullopt, {{p, dl}, {o, other}});
        } else if (files == QLatin1String("store garbage")) {
            // Truncated JSON, cut off right after the key.
            writeSupportFile(QStringLiteral("directory-access.json"), "{\"bookmarks\":");
        } else if (files == QLatin1String("store no grant")) {
            writeAccess(p, {{o, other}});
        } else if (files == QLatin1String("store relative")) {
            // Both the selected path and its key are relative, so the expected key list keeps "dl"
            // unprefixed for this row.
            writeAccess(QStringLiteral("dl"), {{QStringLiteral("dl"), dl}});
        } else if (files == QLatin1String("store and older")) {
            writeAccess(p, {{p, dl}, {o, other}});
            // The older files here hold junk; their presence must not change what the valid store
            // restores.
            writeSupportFile(QStringLiteral("folder-authorizations.json"), "not json");
            writeSupportFile(QStringLiteral("download-folder.bookmark"), "foreign");
        } else if (files == QLatin1String("older one")) {
            writeOlderMap({{p, b64(dl)}, {o, b64(other)}});
            writeSupportFile(QStringLiteral("download-folder.bookmark"), dl);
        } else if (files == QLatin1String("older two")) {
            writeOlderMap({{path(QStringLiteral("./dl")), b64(dl)}, {path(QStringLiteral("dl/")), b64(dl)}});
            writeSupportFile(QStringLiteral("download-folder.bookmark"), dl);
        } else if (files == QLatin1String("older bookmark")) {
            writeSupportFile(QStringLiteral("download-folder.bookmark"), dl);
        } else if (files == QLatin1String("older foreign")) {
            // The grant bytes are not a grant at all, so the map names a folder but gives no way
            // to reach it.
            writeOlderMap({{p, QString::fromLatin1(QByteArray("foreign").toBase64())}});
            writeSupportFile(QStringLiteral("download-folder.bookmark"), "foreign");
        } else if (files == QLatin1String("older map")) {
            writeOlderMap({{p, b64(dl)}});
        } else if (files == QLatin1String("store slash")) {
            writeAccess(path(QStringLiteral("dl/")), {{path(QStringLiteral("dl/")), dl}});
        }
        // Taken before the controller exists, so the final check can prove restoring wrote no
        // file.
        const QMap<QString, QByteArray> before = snapshot(support());

        m_controller = makeController();
        QCOMPARE(m_controller->directoryRecoveryRequired(), recovery);
        // An empty column stands for no value, e.g. original "" in the first-start row expects
        // nullopt.
        QCOMPARE(m_controller->originalDirectory(), original.isEmpty() ? std::optional<QUrl>() : url(original));
        QCOMPARE(m_controller->directory(), directory.isEmpty() ? std::optional<QUrl>() : url(directory));
        QStringList expectedKeys;
        for (const QString& key : keys)
            expectedKeys.append(key == QLatin1String("dl") && files == QLatin1String("store relative") ? key : path(key));
        // keys() of a QMap is sorted, so the expected list must be given in sorted order.
        QCOMPARE(m_controller->directoryBookmarks().keys(), expectedKeys);
        // Any planted file, even garbage, counts as an existing setup; only the first start has
        // none.
        QCOMPARE(m_controller->hasExistingDirectorySetup(), files != QLatin1String("none"));
        if (recovery)
            QVERIFY(m_controller->errorMessage()->endsWith(m_controller->directoryRecoveryMessage()));
        else
            QVERIFY(!m_controller->errorMessage());
        // Restoring never writes a file.
        QCOMPARE(snapshot(support()), before);
    }

    // The folder is lost between two runs; recovery then goes through authorizeDirectory.
    void lossAtStart_data()
    {
        // Each row breaks "dl" between writing the store and starting the controller.
        QTest::addColumn<QString>("loss");
        QTest::newRow("folder deleted") << "deleted";
        QTest::newRow("another folder at the path") << "replaced";
        QTest::newRow("file at the path") << "file";
        QTest::newRow("not writable") << "unwritable";
        QTest::newRow("not readable") << "unreadable";
    }
    void lossAtStart()
    {
        QFETCH(QString, loss);
        const QString dl = path(QStringLiteral("dl"));
        // The grant is taken while "dl" is intact, so only the damage below makes it fail.
        writeAccess(dl, {{dl, grantFor(QStringLiteral("dl"))}});
        // Three unfinished rows, all set to resume on their own, followed by a completed and a
        // failed one; their positions are used below.
        DownloadRow running = job(JobState::running, true);
        DownloadRow queued = job(JobState::queued, true);
        DownloadRow paused = job(JobState::paused, true);
        DownloadRow done = job(JobState::completed);
        DownloadRow failed = job(JobState::failed);
        failed.error = QStringLiteral("boom");
        writeJobs({running, queued, paused, done, failed});

        if (loss == QLatin1String("deleted")) {
            QVERIFY(QDir().rmdir(dl));
        } else if (loss == QLatin1String("replaced")) {
            replaceFolder(QStringLiteral("dl"));
        } else if (loss == QLatin1String("file")) {
            QVERIFY(QDir().rmdir(dl));
            QFile f(dl);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (loss == QLatin1String("unwritable")) {
            m_grants->unwritable.insert(dl);
        } else {
            m_grants->unreadable.insert(dl);
        }
        const QMap<QString, QByteArray> before = snapshot(support());

        m_controller = makeController();
        QVERIFY(m_controller->directoryRecoveryRequired());
        // Recovery leaves the directory unset while still naming the lost folder as the original.
        QVERIFY(!m_controller->directory());
        QCOMPARE(m_controller->originalDirectory(), std::optional<QUrl>(url(QStringLiteral("dl"))));
        QVERIFY(m_controller->directoryRecoveryMessage().endsWith(QStringLiteral("请重新授权原目录，之后手动继续下载。")));
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>(m_controller->directoryRecoveryMessage()));
        // The queue is held paused until the folder is authorised again.
        QVERIFY(m_controller->queuePaused());
        const QList<DownloadRow>& jobs = m_controller->jobs();
        QCOMPARE(jobs.size(), 5);
        // The running, queued and paused rows all become manually paused, lose autoResume and show
        // no speed, so none restarts by itself once the folder is back.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(jobs[i].state, JobState::paused);
            QVERIFY(isTrue(jobs[i].manuallyPaused));
            QVERIFY(!isTrue(jobs[i].autoResume));
            QCOMPARE(jobs[i].speed, 0.0);
        }
        // Finished rows are not touched.
        QVERIFY(jobs[3].sameFields(done));
        QVERIFY(jobs[4].sameFields(failed));
        // Even with rows changed in memory, starting writes nothing to the support folder.
        QCOMPARE(snapshot(support()), before);
        // For the rights faults the grant still resolves, so exactly one access was started to
        // check the folder; the count is checked only for these rows.
        if (loss.startsWith(QLatin1String("un")))
            QCOMPARE(m_grants->startedTotal(), 1);

        // The user brings the folder back and re-authorises it.
        if (loss == QLatin1String("deleted")) {
            // The new folder has a new inode, so the old grant can no longer be used and
            // authorizeDirectory must take a fresh one.
            QVERIFY(QDir().mkdir(dl));
        } else if (loss == QLatin1String("file")) {
            QVERIFY(QFile::remove(dl));
            QVERIFY(QDir().mkdir(dl));
        }
        // The rights faults are lifted so the same folder can now be authorised.
        m_grants->unwritable.clear();
        m_grants->unreadable.clear();
        m_controller->authorizeDirectory(url(QStringLiteral("dl")), std::nullopt, false);
        QVERIFY(!m_controller->directoryRecoveryRequired());
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(QStringLiteral("dl"))));
        // Ending recovery keeps the queue and the rows paused; the user resumes by hand.
        QVERIFY(m_controller->queuePaused());
        QVERIFY(!m_controller->errorMessage());
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(m_controller->jobs()[i].state, JobState::paused);
            QVERIFY(isTrue(m_controller->jobs()[i].manuallyPaused));
        }
        // The paused queue is also written to the settings file, so it survives a restart.
        QVERIFY(ControlSettings::decode(readWholeFile(m_controller->settingsFile())).queuePaused);

        // A restart reads the new grant and restores "dl" with no recovery and the queue still
        // paused.
        m_controller = makeController();
        QVERIFY(!m_controller->directoryRecoveryRequired());
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(QStringLiteral("dl"))));
        QVERIFY(m_controller->queuePaused());
    }

    void recoveryMessageFollowsSettingsMessage()
    {
        // An unreadable preferences.json gives its own message, which must come before the
        // recovery message, joined by a newline.
        writeSupportFile(QStringLiteral("preferences.json"), "{");
        // A paused job with no folder files triggers recovery; the recovery text for this case
        // differs in its ending from the one checked in lossAtStart.
        writeJobs({job(JobState::paused)});
        m_controller = makeController();
        QCOMPARE(m_controller->errorMessage(),
                 std::optional<QString>(QStringLiteral("下载设置读取失败，请检查设置后继续队列。\n")
                                        + m_controller->directoryRecoveryMessage()));
        QVERIFY(m_controller->directoryRecoveryMessage().endsWith(QStringLiteral("仍保持暂停。")));
    }

    // ---- authorising

    void authorizeModes_data()
    {
        // recovering names a folder under repair, empty for none; picked is the folder given;
        // fault is injected on it; error is the expected refusal; the After columns and keys
        // describe the expected success.
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Jobs>("jobs");
        QTest::addColumn<QString>("recovering");
        QTest::addColumn<bool>("useNewDefault");
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("directoryAfter");
        QTest::addColumn<bool>("recoveryAfter");
        QTest::addColumn<QString>("selectedAfter");
        QTest::addColumn<QStringList>("keys");

        // An empty string stands for "none" in every text column.
        const QString none;
        // Ordinary choice of the default folder.
        QTest::newRow("first choice") << Setup::fresh << Jobs::none << none << false << "dl" << none << none << "dl"
                                      << false << "dl" << QStringList{"dl"};
        QTest::newRow("same folder again, unfinished jobs")
            << Setup::restored << Jobs::unfinished << none << false << "dl" << none << none << "dl" << false << "dl"
            << QStringList{"dl"};
        // The folder is stored as written: directory and selected path both stay "./dl", though a
        // restart reads it back as "dl" (see roundTrip).
        QTest::newRow("same folder in other text, unfinished jobs")
            << Setup::restored << Jobs::unfinished << none << false << "./dl" << none << none << "./dl" << false
            << "./dl" << QStringList{"./dl"};
        // Same setup as the row above but a different folder: unfinished jobs forbid moving the
        // default, and nothing changes.
        QTest::newRow("other folder, unfinished jobs") << Setup::restored << Jobs::unfinished << none << false << "other"
                                                       << none << kUnfinishedJobs << none << false << none
                                                       << QStringList{};
        QTest::newRow("other folder, finished jobs") << Setup::restored << Jobs::finished << none << false << "other"
                                                     << none << none << "other" << false << "other"
                                                     << QStringList{"other"};
        // While the original is unknown an ordinary choice is refused with the recovery message;
        // only a new default can end that recovery.
        QTest::newRow("ordinary choice while the original is unknown")
            << Setup::pendingUnknown << Jobs::none << none << false << "other" << none << kRecoveryText << none << true
            << none << QStringList{};
        // Recovery of the original folder.
        QTest::newRow("original") << Setup::pendingKnown << Jobs::unfinished << none << false << "dl" << none << none
                                  << "dl" << false << "dl" << QStringList{"dl"};
        // Both keys must now resolve to the picked folder, so the old "dl" key's stale grant is
        // replaced along with the new "./dl" key.
        QTest::newRow("original in other text") << Setup::pendingKnown << Jobs::unfinished << none << false << "./dl"
                                                << none << none << "./dl" << false << "./dl"
                                                << QStringList{"dl", "./dl"};
        QTest::newRow("original passed as the folder to repair")
            << Setup::pendingKnown << Jobs::none << "dl" << false << "./dl" << none << none << "./dl" << false << "./dl"
            << QStringList{"dl", "./dl"};
        // Recovery of a known original accepts only that folder.
        QTest::newRow("other folder than the original") << Setup::pendingKnown << Jobs::unfinished << none << false
                                                        << "other" << none << kOtherThanTarget << none << true << none
                                                        << QStringList{};
        // New default during recovery.
        QTest::newRow("new default, original unknown") << Setup::pendingUnknown << Jobs::unfinished << none << true
                                                       << "other" << none << none << "other" << false << "other"
                                                       << QStringList{"other"};
        QTest::newRow("new default, original known") << Setup::pendingKnown << Jobs::none << none << true << "other"
                                                     << none << kOriginalKnown << none << true << none << QStringList{};
        QTest::newRow("new default, no recovery") << Setup::restored << Jobs::none << none << true << "other" << none
                                                  << kOriginalKnown << none << false << none << QStringList{};
        QTest::newRow("new default with a folder to repair") << Setup::pendingUnknown << Jobs::none << "job" << true
                                                             << "job" << none << kOriginalKnown << none << true << none
                                                             << QStringList{};
        // Repair of one job's folder.
        QTest::newRow("job folder") << Setup::restored << Jobs::unfinished << "job" << false << "job" << none << none
                                    << "dl" << false << "dl" << QStringList{"job"};
        QTest::newRow("job folder in other text") << Setup::restored << Jobs::unfinished << "job" << false << "./job"
                                                  << none << none << "dl" << false << "dl" << QStringList{"job"};
        QTest::newRow("job folder, other folder picked") << Setup::restored << Jobs::none << "job" << false << "other"
                                                         << none << kOtherThanTarget << none << false << none
                                                         << QStringList{};
        // The job folder can be repaired in the middle of recovery of the original; recovery
        // remains and the directory stays unset.
        QTest::newRow("job folder during recovery of the original")
            << Setup::pendingKnown << Jobs::unfinished << "job" << false << "job" << none << none << none << true << "dl"
            << QStringList{"job"};
        QTest::newRow("job folder, original unknown") << Setup::pendingUnknown << Jobs::none << "job" << false << "job"
                                                      << none << none << none << true << none << QStringList{"job"};
        // The picked folder itself.
        QTest::newRow("not writable") << Setup::fresh << Jobs::none << none << false << "dl" << "unwritable"
                                      << kUnreadable << none << false << none << QStringList{};
        QTest::newRow("not readable") << Setup::restored << Jobs::none << none << false << "dl" << "unreadable"
                                      << kUnreadable << none << false << none << QStringList{};
        QTest::newRow("a file") << Setup::fresh << Jobs::none << none << false << "file" << none << kUnreadable << none
                                << false << none << QStringList{};
        // A folder that does not exist fails in the platform layer, whose text is not fixed.
        QTest::newRow("missing") << Setup::fresh << Jobs::none << none << false << "missing" << none << kPlatformError
                                 << none << false << none << QStringList{};
        QTest::newRow("grant resolves stale") << Setup::fresh << Jobs::none << none << false << "dl" << "stale"
                                              << kVerifyFailed << none << false << none << QStringList{};
        // The new grant resolves to "other", not to the picked folder, so verification fails.
        QTest::newRow("grant resolves elsewhere") << Setup::pendingKnown << Jobs::none << none << false << "dl"
                                                  << "elsewhere" << kVerifyFailed << none << true << none
                                                  << QStringList{};
        QTest::newRow("grant not created") << Setup::fresh << Jobs::none << none << false << "dl" << "create"
                                           << kPlatformError << none << false << none << QStringList{};
    }
    // Runs one authorisation and checks either that nothing changed at all or that exactly the
    // expected keys, selection and flags changed.
    void authorizeModes()
    {
        QFETCH(Setup, setup);
        QFETCH(Jobs, jobs);
        QFETCH(QString, recovering);
        QFETCH(bool, useNewDefault);
        QFETCH(QString, picked);
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QFETCH(QString, directoryAfter);
        QFETCH(bool, recoveryAfter);
        QFETCH(QString, selectedAfter);
        QFETCH(QStringList, keys);

        setUp(setup, jobs);
        // A failure in setUp returns only from the helper, so the case stops here.
        if (QTest::currentTestFailed())
            return;
        AppController& c = *m_controller;
        // A job folder can be repaired only once it is known to need it: asking for access to the
        // stale "job" grant throws and registers the folder.
        if (recovering == QLatin1String("job")) {
            // The stale grant of the job folder asks for its repair.
            QVERIFY_THROWS_EXCEPTION(DownloadError, c.authorizedDirectory(url(QStringLiteral("job"))));
            QCOMPARE(c.taskDirectoryRecovery(), std::optional<QUrl>(url(QStringLiteral("job"))));
        }
        // The folder every expected key must resolve to, e.g. "./dl" cleans to root + "/dl".
        const QString clean = QDir::cleanPath(path(picked));
        if (fault == QLatin1String("unwritable"))
            m_grants->unwritable.insert(folderPath(url(picked)));
        else if (fault == QLatin1String("unreadable"))
            m_grants->unreadable.insert(folderPath(url(picked)));
        else if (fault == QLatin1String("stale"))
            m_grants->staleOnResolve.insert(clean);
        else if (fault == QLatin1String("elsewhere"))
            m_grants->resolveTo.insert(clean, path(QStringLiteral("other")));
        else if (fault == QLatin1String("create"))
            m_grants->failCreate = true;

        // Every observable piece of state is captured so a refused call can be shown to change
        // none of it.
        const auto directoryBefore = c.directory();
        const bool recoveryBefore = c.directoryRecoveryRequired();
        const auto marksBefore = c.directoryBookmarks();
        const auto taskBefore = c.taskDirectoryRecovery();
        const bool queuePausedBefore = c.queuePaused();
        const bool setupBefore = c.hasExistingDirectorySetup();
        const QMap<QString, QByteArray> filesBefore = snapshot(support());
        QList<DownloadRow> jobsBefore = c.jobs();

        QString thrown;
        try {
            c.authorizeDirectory(url(picked), recovering.isEmpty() ? std::nullopt : std::optional<QUrl>(url(recovering)),
                                 useNewDefault);
        } catch (const std::exception& e) {
            thrown = describe(e);
        }
        // No authorisation, refused or not, alters the job rows.
        QCOMPARE(c.jobs().size(), jobsBefore.size());
        for (int i = 0; i < jobsBefore.size(); ++i)
            QVERIFY(c.jobs()[i].sameFields(jobsBefore[i]));

        if (!error.isEmpty()) {
            if (error == kRecoveryText)
                QCOMPARE(thrown, c.directoryRecoveryMessage());
            else if (error == kPlatformError)
                QVERIFY(!thrown.isEmpty());
            else
                QCOMPARE(thrown, error);
            QCOMPARE(c.directory(), directoryBefore);
            QCOMPARE(c.directoryRecoveryRequired(), recoveryBefore);
            QCOMPARE(c.directoryBookmarks(), marksBefore);
            QCOMPARE(c.taskDirectoryRecovery(), taskBefore);
            QCOMPARE(c.queuePaused(), queuePausedBefore);
            QCOMPARE(c.hasExistingDirectorySetup(), setupBefore);
            QCOMPARE(snapshot(support()), filesBefore);
            return;
        }

        // Success path: nothing thrown, and the file store must match what the controller holds.
        QCOMPARE(thrown, QString());
        QCOMPARE(c.directory(), directoryAfter.isEmpty() ? std::optional<QUrl>() : url(directoryAfter));
        QCOMPARE(c.directoryRecoveryRequired(), recoveryAfter);
        QVERIFY(!c.errorMessage());
        const DirectoryAccess stored = storedAccess();
        QCOMPARE(stored.selectedPath, selectedAfter.isEmpty() ? std::optional<QString>() : path(selectedAfter));
        QCOMPARE(c.directoryBookmarks(), stored.bookmarks);
        // Each expected key must hold a fresh grant of the picked folder in its cleaned form.
        for (const QString& key : keys) {
            QVERIFY2(stored.bookmarks.contains(path(key)), qPrintable(key));
            const GrantResolution r = PosixFolderGrants().resolveGrant(stored.bookmarks.value(path(key)));
            QCOMPARE(r.path, clean);
            QVERIFY(!r.stale);
        }
        // Grants of other folders are kept; no other key is added.
        for (auto it = marksBefore.begin(); it != marksBefore.end(); ++it)
            QVERIFY(stored.bookmarks.contains(it.key()));
        // Any key neither there before nor expected here would be an unwanted addition.
        QStringList expectedKeys;
        for (const QString& key : keys)
            expectedKeys.append(path(key));
        for (auto it = stored.bookmarks.begin(); it != stored.bookmarks.end(); ++it)
            QVERIFY2(marksBefore.contains(it.key()) || expectedKeys.contains(it.key()), qPrintable(it.key()));
        // A successful repair clears the folder from the task recovery state.
        if (recovering == QLatin1String("job"))
            QVERIFY(!c.taskDirectoryRecovery());
        // Ending recovery writes the paused queue to the settings file; any other success leaves
        // preferences.json byte for byte as it was.
        if (recoveryBefore && !recoveryAfter) {
            QVERIFY(c.queuePaused());
            QVERIFY(ControlSettings::decode(readWholeFile(c.settingsFile())).queuePaused);
        } else {
            QCOMPARE(c.queuePaused(), queuePausedBefore);
            QCOMPARE(filesBefore.value(QStringLiteral("preferences.json")),
                     snapshot(support()).value(QStringLiteral("preferences.json")));
        }
        // Choosing a default marks the setup as existing; repairing a folder leaves that flag as
        // it was.
        QCOMPARE(c.hasExistingDirectorySetup(), recovering.isEmpty() ? true : setupBefore);
    }

    // After each kind of successful authorisation the next start restores without a recovery.
    void roundTrip_data()
    {
        // directory is the folder expected after the restart, which is the cleaned form even when
        // the pick used other text.
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<Jobs>("jobs");
        QTest::addColumn<QString>("recovering");
        QTest::addColumn<bool>("useNewDefault");
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("directory");

        QTest::newRow("ordinary choice") << Setup::fresh << Jobs::none << "" << false << "dl" << "dl";
        QTest::newRow("ordinary choice in other text") << Setup::restored << Jobs::unfinished << "" << false << "./dl"
                                                       << "dl";
        QTest::newRow("original recovered") << Setup::pendingKnown << Jobs::unfinished << "" << false << "dl" << "dl";
        QTest::newRow("original recovered in other text") << Setup::pendingKnown << Jobs::unfinished << "" << false
                                                          << "./dl" << "dl";
        QTest::newRow("new default") << Setup::pendingUnknown << Jobs::unfinished << "" << true << "other" << "other";
        QTest::newRow("job folder repaired") << Setup::restored << Jobs::unfinished << "job" << false << "./job" << "dl";
    }
    void roundTrip()
    {
        QFETCH(Setup, setup);
        QFETCH(Jobs, jobs);
        QFETCH(QString, recovering);
        QFETCH(bool, useNewDefault);
        QFETCH(QString, picked);
        QFETCH(QString, directory);

        setUp(setup, jobs);
        if (QTest::currentTestFailed())
            return;
        // Authorises, records the resulting keys, then restarts to see what the next start reads
        // back.
        m_controller->authorizeDirectory(url(picked),
                                         recovering.isEmpty() ? std::nullopt : std::optional<QUrl>(url(recovering)),
                                         useNewDefault);
        const auto marks = m_controller->directoryBookmarks();

        m_controller = makeController();
        QVERIFY(!m_controller->directoryRecoveryRequired());
        QVERIFY(!m_controller->errorMessage());
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(directory)));
        for (auto it = marks.begin(); it != marks.end(); ++it)
            QVERIFY(m_controller->directoryBookmarks().contains(it.key()));
        if (!recovering.isEmpty()) {
            // The repaired job folder now yields a started access instead of a refusal.
            AuthorizedFolder folder = m_controller->authorizedDirectory(url(recovering));
            QVERIFY(folder.access.started());
            QVERIFY(sameFolder(folder.folder, url(recovering)));
        }
    }

    // Makes writing the store fail and checks that memory and disk stay as they were.
    void failedWriteChangesNothing_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("useNewDefault");
        QTest::newRow("default folder change") << Setup::restored << false;
        QTest::newRow("new default ending a recovery") << Setup::pendingUnknown << true;
    }
    void failedWriteChangesNothing()
    {
        QFETCH(Setup, setup);
        QFETCH(bool, useNewDefault);
        setUp(setup, Jobs::finished);
        if (QTest::currentTestFailed())
            return;
        AppController& c = *m_controller;
        // A folder where the store should be: the rename onto it fails.
        QVERIFY(QFile::remove(accessFile()));
        QVERIFY(QDir().mkpath(accessFile() + QStringLiteral("/keep")));

        const auto directoryBefore = c.directory();
        const auto marksBefore = c.directoryBookmarks();
        const bool recoveryBefore = c.directoryRecoveryRequired();
        // The write failure propagates as PosixError from authorizeDirectory.
        QVERIFY_THROWS_EXCEPTION(PosixError,
                                 c.authorizeDirectory(url(QStringLiteral("other")), std::nullopt, useNewDefault));
        QCOMPARE(c.directory(), directoryBefore);
        QCOMPARE(c.directoryBookmarks(), marksBefore);
        QCOMPARE(c.directoryRecoveryRequired(), recoveryBefore);
        QVERIFY(QFileInfo(accessFile()).isDir());
        // No temporary file with the ".jobs-" prefix may be left behind after the failed write.
        const QStringList leftovers = QDir(support()).entryList({QStringLiteral(".jobs-*")}, QDir::Files | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(u',')));
        // The settings saved before the store stay saved.
        QCOMPARE(QFileInfo::exists(c.settingsFile()), recoveryBefore);
        if (recoveryBefore)
            QVERIFY(ControlSettings::decode(readWholeFile(c.settingsFile())).queuePaused);

        // Through the picker the failure reaches the alert.
        m_picker->answer = url(QStringLiteral("other"));
        // chooseDirectory catches the same failure and turns it into the error message shown by
        // the alert, with a fixed prefix.
        c.chooseDirectory(std::nullopt, useNewDefault);
        QVERIFY(c.errorMessage()->startsWith(QStringLiteral("保存目录授权失败：")));
        QCOMPARE(c.directory(), directoryBefore);
    }

    // ---- job folders

    void authorizedDirectory_data()
    {
        // folder is the folder asked for; granted says whether access is given; scoped says
        // whether a grant backs it with a started access.
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("scoped");
        // A folder with no grant is not managed by the grant layer: it is returned as asked, with
        // no access started.
        QTest::newRow("no grant") << "elsewhere" << true << false;
        QTest::newRow("grant") << "dl" << true << true;
        // A trailing slash still matches the "dl" grant, and the returned URL is the plain "dl".
        QTest::newRow("grant, trailing slash") << "dl/" << true << true;
        QTest::newRow("stale grant") << "job" << false << false;
        // The key for "other" holds a grant of "dl", so it resolves elsewhere and counts as
        // broken.
        QTest::newRow("grant of another folder") << "other" << false << false;
        QTest::newRow("folder gone") << "gone" << false << false;
        QTest::newRow("malformed grant") << "bad" << false << false;
    }
    void authorizedDirectory()
    {
        QFETCH(QString, folder);
        QFETCH(bool, granted);
        QFETCH(bool, scoped);

        // Created only so a grant can be taken, then removed again below.
        QVERIFY(QDir().mkdir(path(QStringLiteral("gone"))));
        // One key for each outcome in the table, including raw bytes that are not a grant at all.
        writeAccess(path(QStringLiteral("dl")), {{path(QStringLiteral("dl")), grantFor(QStringLiteral("dl"))},
                                                 {path(QStringLiteral("job")), grantFor(QStringLiteral("job"))},
                                                 {path(QStringLiteral("other")), grantFor(QStringLiteral("dl"))},
                                                 {path(QStringLiteral("gone")), grantFor(QStringLiteral("gone"))},
                                                 {path(QStringLiteral("bad")), QByteArray("bad")}});
        replaceFolder(QStringLiteral("job"));
        QVERIFY(QDir().rmdir(path(QStringLiteral("gone"))));
        writeJobs({job(JobState::paused)});
        m_controller = makeController();
        QVERIFY(!m_controller->directoryRecoveryRequired());
        const QMap<QString, QByteArray> filesBefore = snapshot(support());
        const QList<DownloadRow> jobsBefore = m_controller->jobs();
        // Counts how often the task recovery folder is announced.
        QSignalSpy taskSpy(m_controller.get(), &AppController::taskDirectoryRecoveryChanged);

        if (granted) {
            {
                AuthorizedFolder result = m_controller->authorizedDirectory(url(folder));
                QCOMPARE(result.access.started(), scoped);
                QCOMPARE(m_grants->openAccessCount(), scoped ? 1 : 0);
                if (scoped)
                    QCOMPARE(result.folder, url(QStringLiteral("dl")));
                else
                    QCOMPARE(result.folder, url(folder));
                // The worker holds the access for the transfer, on its own thread.
                AuthorizedFolder moved = std::move(result);
                QCOMPARE(m_grants->openAccessCount(), scoped ? 1 : 0);
            }
            QCOMPARE(m_grants->openAccessCount(), 0);
            QVERIFY(!m_controller->taskDirectoryRecovery());
            QCOMPARE(taskSpy.count(), 0);
        } else {
            QString thrown;
            try {
                m_controller->authorizedDirectory(url(folder));
            } catch (const DownloadError& e) {
                thrown = e.description();
            }
            // The refusal names the folder asked for, in the exact form taskRecoveryText builds.
            QCOMPARE(thrown, taskRecoveryText(path(folder)));
            QCOMPARE(m_controller->taskDirectoryRecovery(), std::optional<QUrl>(url(folder)));
            QCOMPARE(taskSpy.count(), 1);
        }
        QCOMPARE(snapshot(support()), filesBefore);
        QCOMPARE(m_controller->jobs().size(), jobsBefore.size());
        QVERIFY(m_controller->jobs()[0].sameFields(jobsBefore[0]));
    }

    // ---- the picker

    void pickerRequest_data()
    {
        // prompt, initial and message are what the request passed to the picker must carry; "%1"
        // in message is replaced by the full path of the initial folder.
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("recovering");
        QTest::addColumn<bool>("useNewDefault");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("message");

        const QString none;
        // A first choice has no folder to start in and no message.
        QTest::newRow("first choice") << Setup::fresh << none << false << "保存到此文件夹" << none << none;
        QTest::newRow("default folder") << Setup::restored << none << false << "保存到此文件夹" << "dl" << none;
        QTest::newRow("original") << Setup::pendingKnown << none << false << "重新授权原目录" << "dl"
                                  << "请选择原目录：%1";
        // A new default during recovery has no initial folder, but carries a fixed explanation.
        QTest::newRow("new default") << Setup::pendingUnknown << none << true << "设为新任务默认目录" << none
                                     << "仅改变新任务的默认保存位置。旧任务保存路径和断点保持不变，下载继续暂停；不会移动旧文件。";
        QTest::newRow("job folder") << Setup::restored << "job" << false << "重新授权原目录" << "job"
                                    << "请选择原目录：%1";
    }
    // The picker here is given no answer, so only the request is checked and nothing may change.
    void pickerRequest()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, recovering);
        QFETCH(bool, useNewDefault);
        QFETCH(QString, prompt);
        QFETCH(QString, initial);
        QFETCH(QString, message);

        setUp(setup, Jobs::none);
        if (QTest::currentTestFailed())
            return;
        const auto messageBefore = m_controller->errorMessage();
        const auto directoryBefore = m_controller->directory();
        const QMap<QString, QByteArray> filesBefore = snapshot(support());
        m_controller->chooseDirectory(recovering.isEmpty() ? std::nullopt : std::optional<QUrl>(url(recovering)),
                                      useNewDefault);
        QCOMPARE(m_picker->requests.size(), 1);
        const FolderPickRequest& r = m_picker->requests.first();
        QCOMPARE(r.prompt, prompt);
        QCOMPARE(r.initialFolder, initial.isEmpty() ? std::optional<QString>() : path(initial));
        // "%1" stands for the full path of the initial folder.
        if (message.contains(QLatin1String("%1")))
            message = message.arg(path(initial));
        QCOMPARE(r.message, message.isEmpty() ? std::optional<QString>() : message);
        // Cancelled: nothing changes, nothing is said.
        QCOMPARE(m_controller->errorMessage(), messageBefore);
        QCOMPARE(m_controller->directory(), directoryBefore);
        QCOMPARE(snapshot(support()), filesBefore);
    }

    // A refused pick reaches the error message with the fixed prefix; picking the current folder
    // then succeeds and clears it.
    void chooseDirectory()
    {
        setUp(Setup::restored, Jobs::unfinished);
        if (QTest::currentTestFailed())
            return;
        m_picker->answer = url(QStringLiteral("other"));
        m_controller->chooseDirectory(std::nullopt, false);
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>(QStringLiteral("保存目录授权失败：") + kUnfinishedJobs));
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(QStringLiteral("dl"))));

        m_picker->answer = url(QStringLiteral("dl"));
        m_controller->chooseDirectory(std::nullopt, false);
        QVERIFY(!m_controller->errorMessage());
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(QStringLiteral("dl"))));
        QCOMPARE(m_picker->requests.size(), 2);
    }

    void chooseDirectoryWhileOriginalUnknown()
    {
        setUp(Setup::pendingUnknown, Jobs::none);
        if (QTest::currentTestFailed())
            return;
        // The start-up message is cleared first so the message checked below comes from this call.
        m_controller->clearErrorMessage();
        m_picker->answer = url(QStringLiteral("other"));
        // While the original is unknown, an ordinary choice is refused before the picker is even
        // shown.
        m_controller->chooseDirectory(std::nullopt, false);
        QVERIFY(m_picker->requests.isEmpty());
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>(m_controller->directoryRecoveryMessage()));
        QVERIFY(m_controller->directoryRecoveryRequired());
    }

    void secondPickerIgnored()
    {
        setUp(Setup::fresh, Jobs::none);
        if (QTest::currentTestFailed())
            return;
        // The respond hook calls chooseDirectory again while the first picker is still open; that
        // nested call must not open a second picker.
        m_picker->respond = [this](const FolderPickRequest&) -> std::optional<QUrl> {
            m_controller->chooseDirectory(std::nullopt, false);
            return url(QStringLiteral("dl"));
        };
        m_controller->chooseDirectory(std::nullopt, false);
        QCOMPARE(m_picker->requests.size(), 1);
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(QStringLiteral("dl"))));

        // Once closed, the picker can be opened again.
        m_picker->respond = nullptr;
        // With the first picker closed, a new call opens one again.
        m_controller->chooseDirectory(std::nullopt, false);
        QCOMPARE(m_picker->requests.size(), 2);
    }

    // ---- rights, checked when access to a job's folder starts

    void rightsCheckedWhenAccessStarts_data()
    {
        QTest::addColumn<QString>("operation");
        // The rows show that transfers need both rights, while reveal and open need only read.
        QTest::addColumn<QString>("missing"); // the right the folder lacks
        QTest::addColumn<bool>("allowed");
        QTest::newRow("transfer, read-only") << "transfer" << "write" << false;
        QTest::newRow("transfer, unreadable") << "transfer" << "read" << false;
        QTest::newRow("transfer, all rights") << "transfer" << "" << true;
        QTest::newRow("reveal, read-only") << "reveal" << "write" << true;
        QTest::newRow("reveal, unreadable") << "reveal" << "read" << false;
        QTest::newRow("open, read-only") << "open" << "write" << true;
        QTest::newRow("open, unreadable") << "open" << "read" << false;
    }
    void rightsCheckedWhenAccessStarts()
    {
        QFETCH(QString, operation);
        QFETCH(QString, missing);
        QFETCH(bool, allowed);
        setUp(Setup::restored, Jobs::finished);
        if (QTest::currentTestFailed())
            return;
        m_controller->clearErrorMessage();
        if (missing == QLatin1String("write"))
            m_grants->unwritable.insert(path(QStringLiteral("dl")));
        else if (missing == QLatin1String("read"))
            m_grants->unreadable.insert(path(QStringLiteral("dl")));

        if (operation == QLatin1String("transfer")) {
            // The engine completes every transfer it receives, so only the rights check can stop
            // one.
            m_engine->autoSucceed = true;
            // Enqueues one file download in the default queue; the first returned id is that
            // job's.
            const QUuid id = m_controller->enqueueBatch({DownloadSpec{QStringLiteral("https://example.com/b.bin"), {},
                                                                      QStringLiteral("file"), {}, {}, {}, {}}},
                                                        std::nullopt, kDefaultQueueName, std::nullopt)
                                 .first();
            // Returns a copy of the row with that id, or an empty row if it is gone.
            auto state = [&] {
                for (const DownloadRow& row : m_controller->jobs())
                    if (row.id == id)
                        return row;
                return DownloadRow{};
            };
            if (allowed) {
                QTRY_COMPARE(state().state, JobState::completed);
                QCOMPARE(m_engine->count(), 1);
            } else {
                // Refused before a byte is fetched, with the folder's own message; the grant
                // itself is fine, so no folder recovery is asked for.
                QTRY_COMPARE(state().state, JobState::failed);
                QCOMPARE(state().error, std::optional<QString>(kNoRights));
                // The engine never received the transfer.
                QCOMPARE(m_engine->count(), 0);
            }
        } else {
            const DownloadRow row = m_controller->jobs().first();
            QCOMPARE(row.state, JobState::completed);
            if (operation == QLatin1String("reveal"))
                m_controller->reveal(row);
            else
                m_controller->open(row);
            // The desktop records each request, so an allowed operation shows up exactly once.
            const QList<QUrl>& asked = operation == QLatin1String("reveal") ? m_desktop->revealed : m_desktop->opened;
            QCOMPARE(asked.size(), allowed ? 1 : 0);
            QCOMPARE(m_controller->errorMessage(), allowed ? std::optional<QString>() : std::optional<QString>(kNoRights));
        }
        // A rights failure is not a grant failure, so no folder recovery is ever requested.
        QVERIFY(!m_controller->taskDirectoryRecovery());
    }

    void clearingNeedsAWritableFolder()
    {
        setUp(Setup::restored, Jobs::finished);
        if (QTest::currentTestFailed())
            return;
        // Gives the completed job a file whose content can be checked after the clear.
        writeFile(path(QStringLiteral("dl/a.bin")), "kept");
        m_grants->unwritable.insert(path(QStringLiteral("dl")));
        const QUuid completed = m_controller->jobs().first().id;
        // Clearing finishes asynchronously; the wait ends when clearingDownloads() goes false.
        m_controller->clearAllDownloads();
        QTRY_VERIFY(!m_controller->clearingDownloads());
        // The completed job's file stays, and so does the job, with the reason.
        QCOMPARE(readFile(path(QStringLiteral("dl/a.bin"))), QByteArray("kept"));
        QCOMPARE(m_controller->jobs().size(), 1);
        QCOMPARE(m_controller->jobs().first().id, completed);
        QCOMPARE(m_controller->jobs().first().error, std::optional<QString>(QStringLiteral("清空失败：") + kNoRights));
        QVERIFY(!m_controller->taskDirectoryRecovery());
    }

    // mode is the folder's permission bits as checked by the unprivileged user: 0555 allows only
    // reading, 0700 shuts everyone but the owner out, 0777 allows all.
    void rightsCheckedForAnUnprivilegedUser_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("use");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("read-only folder, write") << 0555 << int(FolderUse::write) << false;
        QTest::newRow("read-only folder, read") << 0555 << int(FolderUse::read) << true;
        QTest::newRow("closed folder, read") << 0700 << int(FolderUse::read) << false;
        QTest::newRow("open folder, write") << 0777 << int(FolderUse::write) << true;
    }
    void rightsCheckedForAnUnprivilegedUser()
    {
        // Permissions do not bind root: the check runs in a child that has dropped to "nobody".
        QFETCH(int, mode);
        QFETCH(int, use);
        QFETCH(bool, allowed);
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("no unprivileged user on this system");
        // The root must be searchable by the unprivileged user, or every check would fail on the
        // root rather than on "dl".
        QVERIFY(::chmod(QFile::encodeName(m_root->path()).constData(), 0755) == 0);
        const QString folder = path(QStringLiteral("dl"));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)) == 0);
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;

        // The child runs the check and reports through its exit status: 0 allowed, 1 refused with
        // kNoRights, 2 any other error, 3 the privilege drop failed.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Groups and group id are dropped before the user id, since once the user id is
            // dropped the process can no longer change them.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(3);
            PosixFolderGrants grants;
            int outcome = 0;
            try {
                requireFolderRights(grants, folder, FolderUse(use));
            } catch (const DownloadError& e) {
                outcome = e.description() == kNoRights ? 1 : 2;
            } catch (...) {
                outcome = 2;
            }
            ::_exit(outcome);
        }
        int status = 0;
        // The mode is restored before the outcome is checked, so cleanup can remove the folder
        // even if a check fails.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), allowed ? 0 : 1);
    }

    // ---- guards

    void busyFolderWorkRefusesAuthorisation()
    {
        setUp(Setup::restored, Jobs::none);
        if (QTest::currentTestFailed())
            return;
        // One transfer is queued and left running, which makes folder work busy.
        m_controller->enqueueBatch({DownloadSpec{QStringLiteral("https://example.com/b.bin"), {}, QStringLiteral("file"),
                                                 {}, {}, {}, {}}},
                                   std::nullopt, kDefaultQueueName, std::nullopt);
        // Waits until the engine has received the transfer.
        QTRY_COMPARE(m_engine->count(), 1);
        const auto marksBefore = storedAccess().bookmarks;

        // The picker is not even shown while a transfer runs.
        m_picker->answer = url(QStringLiteral("other"));
        m_controller->chooseDirectory(std::nullopt, false);
        QVERIFY(m_picker->requests.isEmpty());
        // Refused before the picker opens, with kBusy as the whole message.
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>(kBusy));

        m_controller->clearErrorMessage();
        QString thrown;
        try {
            m_controller->authorizeDirectory(url(QStringLiteral("dl")), std::nullopt, false);
        } catch (const DownloadError& e) {
            thrown = e.description();
        }
        QCOMPARE(thrown, kBusy);
        // The store keeps the grants it had.
        QCOMPARE(storedAccess().bookmarks, marksBefore);
        QCOMPARE(m_controller->directory(), std::optional<QUrl>(url(QStringLiteral("dl"))));

        // The engine finishes the transfer it holds, after which no worker is left for the job.
        m_engine->succeed(0);
        QTRY_VERIFY(!m_controller->hasWorker(m_controller->jobs().first().id));
        // Idle again: the same choice is accepted.
        m_picker->answer = url(QStringLiteral("dl"));
        // Once idle, the same pick opens the picker and succeeds.
        m_controller->chooseDirectory(std::nullopt, false);
        QCOMPARE(m_picker->requests.size(), 1);
        QVERIFY(!m_controller->errorMessage());
    }

    void staleJobFolderFailsTheTransfer()
    {
        // The job's own folder "job" has a grant that went stale since.
        setUp(Setup::restored, Jobs::none);
        if (QTest::currentTestFailed())
            return;
        DownloadRow row = job(JobState::queued, true);
        row.fileURL = url(QStringLiteral("job/a.bin"));
        // The controller is destroyed before jobs.json is rewritten, so the new controller reads
        // the row pointing into "job" at start.
        m_controller.reset();
        writeJobs({row});
        m_controller = makeController();
        QSignalSpy taskSpy(m_controller.get(), &AppController::taskDirectoryRecoveryChanged);
        // Starting the queue runs the folder check for the queued row.
        m_controller->schedule();
        QTRY_COMPARE(m_controller->jobs().first().state, JobState::failed);
        // The row fails with the task recovery text naming "job", and the folder is registered for
        // repair.
        QCOMPARE(m_controller->jobs().first().error, std::optional<QString>(taskRecoveryText(path(QStringLiteral("job")))));
        QCOMPARE(m_controller->taskDirectoryRecovery(), std::optional<QUrl>(url(QStringLiteral("job"))));
        QCOMPARE(taskSpy.count(), 1);
        QCOMPARE(m_engine->count(), 0);
        // The transfer stopped before creating any file in the broken folder.
        QVERIFY(!QFile::exists(path(QStringLiteral("job/a.bin"))));
    }

    void dialogPicker_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("accepted") << true;
        QTest::newRow("cancelled") << false;
    }
    // Runs the real folder dialog and checks that the request's prompt, message and initial folder
    // reach it.
    void dialogPicker()
    {
        QFETCH(bool, accept);
        FolderPickRequest request;
        request.prompt = QStringLiteral("重新授权原目录");
        request.initialFolder = path(QStringLiteral("dl"));
        // The markup in the message checks that the label shows it as plain text instead of
        // rendering it.
        request.message = QStringLiteral("请选择原目录：<b>") + path(QStringLiteral("dl"));

        QString seenPrompt, seenMessage, seenFolder;
        // pickFolder blocks in the dialog's modal loop, so a timer firing inside that loop finds
        // the dialog and answers it.
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped first so the handler acts on the dialog once.
            poll.stop();
            seenPrompt = dialog->labelText(QFileDialog::Accept);
            if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("folderPickerMessage"))) {
                // A QCOMPARE failure here returns only from the lambda, but the missing message
                // would still fail the check after pickFolder returns.
                QCOMPARE(label->textFormat(), Qt::PlainText);
                seenMessage = label->text();
            }
            // The dialog must open in the request's initial folder.
            seenFolder = dialog->directory().absolutePath();
            if (accept)
                static_cast<QDialog*>(dialog)->accept();
            else
                dialog->reject();
        });
        poll.start();
        // Blocks until the timer answers; an accepted dialog returns its current folder, a
        // rejected one returns nothing.
        const std::optional<QUrl> picked = DialogFolderPicker().pickFolder(request);
        QCOMPARE(seenPrompt, request.prompt);
        QCOMPARE(seenMessage, *request.message);
        QCOMPARE(seenFolder, path(QStringLiteral("dl")));
        if (accept)
            QCOMPARE(picked, std::optional<QUrl>(url(QStringLiteral("dl"))));
        else
            QVERIFY(!picked);
    }
};

// Builds a main that creates the QApplication the widget tests need and runs every slot above.
QTEST_MAIN(TestDirectoryAccess)
#include "tst_directory_access.moc"
