/*
 * Tests the stored forms of jobs, archives, receipts and settings, and the writer and readers of
 * record files. Round-trip and strictness cases push JSON through DownloadRow and JobArchive and
 * compare fields or expect FormatError. Writer cases run writeJobRecords in a temporary folder and
 * check permissions, leftover .jobs-*.tmp files and old bytes after a failure. Cases that may
 * hang, fill memory or be killed mid-write run this same binary as a child. main checks
 * MORVANE_READ_CHILD or MORVANE_RECORDS_CHILD before QtTest starts, and the parent reads what the
 * child prints. Two cases download from a local HTTP server with the real engine to check how job
 * folders and checkpoints are opened.
 */
#include "controller/records.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/http/download_engine.h"
#include "engine/records/job_folder.h"
#include "engine/records/record_writer.h"
#include "support/file_tree.h"
#include "support/http_test_server.h"
#include "support/job_fixtures.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvern;

namespace {

QStringList tempFiles(const QString& folder)
{
    // The writer's temporaries start with a dot, so QDir::Hidden is needed for them to be listed.
    return QDir(folder).entryList({QStringLiteral(".jobs-*.tmp")}, QDir::Files | QDir::Hidden);
}

// The list the crash child writes on its n-th save: n jobs with fixed ids.
JobArchive archiveOf(int n)
{
    JobArchive a;
    for (int i = 0; i < n; ++i) {
        DownloadRow row = makeJob(JobState::queued, QStringLiteral("https://h/%1").arg(i));
        // The last id group is i zero-padded to 12 digits, so i = 3 gives …-000000000003. Equal n
        // always gives equal bytes, so the parent can rebuild the expected archive from the job
        // count alone.
        row.id = QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')));
        row.title = QString(200, QChar(u'x'));
        a.jobs.append(row);
    }
    return a;
}


// Puts at `path` the entry a row of the reading table names; `bound` is the row's bound.
void makeEntry(const QString& path, const QString& kind, qint64 bound, const QString& scratch)
{
    // The path in the local 8-bit encoding, for the POSIX calls below.
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("regular file")) {
        // The content is the 12-byte record that the table expects as "read 12".
        writeFile(path, "{\"record\":1}");
    } else if (kind == QLatin1String("link to a regular file")) {
        // Link targets are made in the scratch folder, so the two entries of one row do not share
        // a target.
        writeFile(scratch + QStringLiteral("/target"), "{\"record\":1}");
        QVERIFY(QFile::link(scratch + QStringLiteral("/target"), path));
    } else if (kind == QLatin1String("FIFO")) {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == QLatin1String("link to a FIFO")) {
        const QByteArray fifo = QFile::encodeName(scratch + QStringLiteral("/fifo"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QVERIFY(QFile::link(QFile::decodeName(fifo), path));
    } else if (kind == QLatin1String("link to /dev/zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        // A sparse file of the bound, one byte more, or 256 MiB: no disk space taken.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        // "256 MiB" gives 268435456 bytes, "over the bound" gives bound + 1, and any other kind
        // (the "at the bound" row) gives exactly the bound.
        const qint64 size = kind == QLatin1String("256 MiB")   ? qint64(256) << 20
                            : kind == QLatin1String("over the bound") ? bound + 1
                                                                      : bound;
        QCOMPARE(::ftruncate(fd, size), 0);
        ::close(fd);
    }
}

// What a reading child reported: "read <bytes>", "refused" (not a record: FormatError),
// "failed <reason>" (any other error), or "hung"/"ended <code>" when it reported nothing.
QString readInChild(const QString& path, const QString& way, qint64 bound)
{
    QProcess child;
    // The child is this binary again; the three variables make main run readingChild instead of
    // the tests.
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MORVANE_READ_CHILD"), path);
    env.insert(QStringLiteral("MORVANE_READ_WAY"), way);
    env.insert(QStringLiteral("MORVANE_READ_BOUND"), QString::number(bound));
    child.setProcessEnvironment(env);
    child.start();
    if (!child.waitForStarted(10000))
        return QStringLiteral("not started");
    // A reader that waits in open() or reads an endless device never ends on its own.
    if (!child.waitForFinished(30000)) {
        // Killing and then waiting reaps the child, so no process is left behind for the next row.
        child.kill();
        child.waitForFinished(10000);
        return QStringLiteral("hung");
    }
    // The child prints one outcome without a newline; trimming drops any stray whitespace.
    const QString said = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    // Nothing printed means the child ended before it reported, so only its exit code is returned.
    if (said.isEmpty())
        return QStringLiteral("ended %1").arg(child.exitCode());
    return said;
}

// One file served on 127.0.0.1 and downloaded by the real engine.
struct OneFileServer {
    testsupport::HttpTestServer server;
    // A 256 KiB body that later checks compare with the downloaded file byte for byte.
    const QByteArray body = testsupport::generatedBytes(256 * 1024, 7);

    bool start()
    {
        testsupport::HttpTestServer::Resource resource;
        resource.body = body;
        // The resource is served with an ETag.
        resource.etag = "\"v1\"";
        server.setResource(QStringLiteral("/file.bin"), resource);
        // Returns false when the server cannot start; callers check this before downloading.
        return server.start();
    }
    void download(const QString& to, const QString& checkpoint)
    {
        DownloadSpec spec;
        spec.url = server.url(QStringLiteral("/file.bin")).toString();
        spec.kind = QStringLiteral("file");
        // A fresh engine and a limiter of 0 for each call. The progress callback is ignored, and a
        // failed transfer leaves download by an exception.
        DownloadEngine engine;
        TransferLimiter limiter(0);
        engine.download(spec, to, checkpoint, 2, limiter, [](const TransferProgress&) {});
    }
};

} // namespace

class TestRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTripKeepsEveryField();
    void storedFormDropsCredentials();
    void strictness_data();
    void strictness();
    void archiveAndSettings();
    void receiptKeys_data();
    void receiptKeys();
    void longTitlesAreCut_data();
    void longTitlesAreCut();
    void writerReplacesWith0600();
    void writerRenameOntoFolderThrowsErrno();
    void writerKeepsOldBytesWhenWriteFails();
    void crashDuringSavesLeavesAWholeFile();
    void recordReadingRule_data();
    void recordReadingRule();
    void jobFolderLinkIsNotWrittenThrough();
    void checkpointThatIsNotARegularFile();
};

void TestRecords::roundTripKeepsEveryField()
{
    DownloadRow row = makeFullJob();
    row.speed = 512.5;
    row.headers->insert(QStringLiteral("Cookie"), QStringLiteral("s=1"));
    // The row goes through its stored form, compact JSON text and back, as it would through a
    // record file.
    const DownloadRow back = DownloadRow::fromJson(json::parseObject(json::compact(row.stored().toJson())));

    DownloadRow expected = row;
    // The stored form drops the speed and the Cookie header, so the expected row is stripped of
    // both before comparing.
    expected.speed = 0;
    expected.headers->remove(QStringLiteral("Cookie"));
    QVERIFY(back.sameFields(expected));
    // The fractional seconds of the scheduled date come back exactly.
    QCOMPARE(back.scheduledAt->seconds, 123456789.123456789);
    QCOMPARE(back.awaitingSelection, std::optional<bool>(false)); // false is kept apart from absent

    // The in-memory job keeps its cookie for this run's transfers.
    QVERIFY(row.headers->contains(QStringLiteral("Cookie")));
}

void TestRecords::storedFormDropsCredentials()
{
    DownloadRow row = makeJob();
    // Cookie, Authorization and Proxy-Authorization are matched whatever their case, so all four
    // entries are dropped and an empty headers object is written.
    row.headers = QMap<QString, QString>{{QStringLiteral("COOKIE"), QStringLiteral("a")},
                                         {QStringLiteral("cOoKiE"), QStringLiteral("b")},
                                         {QStringLiteral("Authorization"), QStringLiteral("Bearer t")},
                                         {QStringLiteral("proxy-AUTHORIZATION"), QStringLiteral("Basic x")}};
    const QJsonObject o = row.stored().toJson();
    QCOMPARE(o.value(QStringLiteral("headers")).toObject(), QJsonObject());

    // "Cookies" is not one of those names and is stored.
    row.headers->insert(QStringLiteral("Cookies"), QStringLiteral("kept"));
    QCOMPARE(row.stored().headers->keys(), QStringList{QStringLiteral("Cookies")});

    row.headers.reset();
    // With no header map at all, the key is absent rather than present and empty.
    QVERIFY(!row.stored().toJson().contains(QStringLiteral("headers")));
}

void TestRecords::strictness_data()
{
    QTest::addColumn<QString>("change"); // key=JSON value, or -key to remove it
    QTest::addColumn<bool>("decodes");
    // Missing required fields, wrong JSON types, unknown enum texts and braced ids are refused. A
    // missing autoResume, unknown keys, null optionals and older file identities are accepted.
    QTest::newRow("no speed") << "-speed" << false;
    QTest::newRow("no id") << "-id" << false;
    QTest::newRow("no autoResume") << "-autoResume" << true;
    QTest::newRow("unknown key") << "futureField={\"a\":1}" << true;
    QTest::newRow("bad state") << "state=\"Running\"" << false;
    QTest::newRow("state cancelled") << "state=\"cancelled\"" << false;
    QTest::newRow("received as text") << "received=\"12\"" << false;
    QTest::newRow("received fractional") << "received=1.5" << false;
    QTest::newRow("lower-case id") << "id=\"0a1b2c3d-0000-4000-8000-00000000000f\"" << true;
    QTest::newRow("braced id") << "id=\"{0a1b2c3d-0000-4000-8000-00000000000f}\"" << false;
    QTest::newRow("null optional") << "error=null" << true;
    QTest::newRow("bool as number") << "manuallyPaused=1" << false;
    QTest::newRow("bad phase") << "phase=\"paused\"" << false;
    QTest::newRow("header value not text") << "headers={\"a\":1}" << false;
    QTest::newRow("no file identity (older record)") << "-fileIdentity" << true;
    QTest::newRow("file identity without modification time (older record)")
        << "fileIdentity={\"device\":\"1\",\"inode\":\"7\",\"size\":3}" << true;
    QTest::newRow("file identity without inode") << "fileIdentity={\"device\":\"1\",\"size\":3}" << false;
    QTest::newRow("inode as number") << "fileIdentity={\"device\":\"1\",\"inode\":7,\"size\":3}" << false;
    QTest::newRow("negative file size") << "fileIdentity={\"device\":\"1\",\"inode\":\"7\",\"size\":-1}" << false;
}

void TestRecords::strictness()
{
    QFETCH(QString, change);
    QFETCH(bool, decodes);
    QJsonObject o = makeFullJob().toJson();
    if (change.startsWith(QLatin1Char('-'))) {
        o.remove(change.mid(1));
    } else {
        const int eq = change.indexOf(QLatin1Char('='));
        // The value text is wrapped in an object before parsing; for "received=1.5" it parses
        // {"v":1.5} and inserts 1.5 under "received".
        const QByteArray wrapped = "{\"v\":" + change.mid(eq + 1).toUtf8() + "}";
        o.insert(change.left(eq), json::parseObject(wrapped).value(QStringLiteral("v")));
    }
    bool ok = true;
    try {
        DownloadRow::fromJson(o);
    } catch (const FormatError& e) {
        ok = false;
        QVERIFY(!e.description().isEmpty());
    }
    QCOMPARE(ok, decodes);
}

void TestRecords::archiveAndSettings()
{
    JobArchive archive;
    archive.jobs = {makeJob(JobState::completed), makeJob(JobState::failed)};
    archive.receipts.insert(json::uuidText(QUuid::createUuid()), archive.jobs[0].id);
    const JobArchive back = JobArchive::decode(archive.encode());
    QCOMPARE(back.jobs.size(), 2);
    QCOMPARE(back.jobs[1].id, archive.jobs[1].id);
    QCOMPARE(back.receipts, archive.receipts);
    // An archive without a receipts object is refused, as is a receipt whose job is not a uuid.
    QVERIFY_THROWS_EXCEPTION(FormatError, JobArchive::decode(R"({"jobs":[]})"));
    QVERIFY_THROWS_EXCEPTION(FormatError, JobArchive::decode(R"({"jobs":[],"receipts":{"a":"nope"}})"));
    // The older record form is a bare JSON array of jobs.
    QCOMPARE(JobArchive::decodeLegacy("[]").size(), 0);

    ControlSettings s;
    // The defaults encode with sorted keys: no paused queues, no byte limit, 4 connections, 3
    // concurrent tasks, and the queue not paused.
    QCOMPARE(s.encode(), QByteArray(R"({"pausedQueues":[],"preferences":{"bytesPerSecondLimit":0,"connectionsPerTask":4,"maxConcurrentTasks":3},"queuePaused":false})"));
    s.pausedQueues = {QStringLiteral("b"), QStringLiteral("a")};
    s.queuePaused = true;
    const ControlSettings again = ControlSettings::decode(s.encode());
    // The queue order b, a comes back as given, not sorted.
    QCOMPARE(again.pausedQueues, s.pausedQueues);
    QVERIFY(again.queuePaused);
    // A settings object without pausedQueues decodes with an empty list.
    QVERIFY(ControlSettings::decode(R"({"preferences":{"bytesPerSecondLimit":0,"connectionsPerTask":4,"maxConcurrentTasks":3},"queuePaused":false})")
                .pausedQueues.isEmpty());
}

void TestRecords::receiptKeys_data()
{
    // Keys as stored, each with the job it names; the receipts read back, upper-case keys.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("expected");
    const QString r = QStringLiteral("0a1b2c3d-0000-4000-8000-00000000000f");
    const QString R = r.toUpper();
    const QString mixed = QStringLiteral("0A1b2C3d-0000-4000-8000-00000000000F");
    const QString a = QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001");
    const QString b = QStringLiteral("BBBBBBBB-0000-4000-8000-000000000002");
    QTest::newRow("upper kept") << QStringList{R + "=" + a} << QStringList{R + "=" + a};
    QTest::newRow("lower read as upper") << QStringList{r + "=" + a} << QStringList{R + "=" + a};
    QTest::newRow("mixed read as upper") << QStringList{mixed + "=" + a} << QStringList{R + "=" + a};
    // When one receipt appears under several case forms, the entry already upper-case is kept and
    // the others are dropped; entries that are not plain uuids are dropped.
    QTest::newRow("upper wins over lower") << QStringList{r + "=" + b, R + "=" + a} << QStringList{R + "=" + a};
    QTest::newRow("upper wins over mixed") << QStringList{R + "=" + a, mixed + "=" + b} << QStringList{R + "=" + a};
    QTest::newRow("same job in both cases") << QStringList{r + "=" + a, R + "=" + a} << QStringList{R + "=" + a};
    QTest::newRow("not a uuid dropped") << QStringList{"abc=" + a, R + "=" + b} << QStringList{R + "=" + b};
    QTest::newRow("braces dropped") << QStringList{"{" + R + "}=" + a} << QStringList{};
    QTest::newRow("trailing newline dropped") << QStringList{R + "\n=" + a} << QStringList{};
    QTest::newRow("empty key dropped") << QStringList{"=" + a} << QStringList{};
}

void TestRecords::receiptKeys()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, expected);
    QJsonObject receipts;
    for (const QString& entry : stored) {
        // The entry is split at its last '=', since the job id after it never holds one. For "=" +
        // a, the key is empty.
        const qsizetype eq = entry.lastIndexOf(QLatin1Char('='));
        receipts.insert(entry.left(eq), entry.mid(eq + 1));
    }
    // The receipts are placed in an otherwise empty archive and decoded the way a record file
    // would be.
    const QByteArray bytes = json::compact(QJsonObject{{QStringLiteral("jobs"), QJsonArray{}},
                                                       {QStringLiteral("receipts"), receipts}});
    const JobArchive archive = JobArchive::decode(bytes);
    QMap<QString, QUuid> want;
    for (const QString& entry : expected) {
        const qsizetype eq = entry.lastIndexOf(QLatin1Char('='));
        want.insert(entry.left(eq), QUuid(entry.mid(eq + 1)));
    }
    QCOMPARE(archive.receipts, want);
    // Written back in the same canonical form.
    QCOMPARE(JobArchive::decode(archive.encode()).receipts, want);
}

void TestRecords::longTitlesAreCut_data()
{
    QTest::addColumn<QString>("title");
    // Two regional indicators form one flag, a single character of 4 code units.
    const QString flag = QStringLiteral("\U0001F1E8\U0001F1F3");
    // An e followed by a combining acute is one character of 2 code units.
    const QString accented = QStringLiteral("e\u0301");
    QTest::newRow("512 letters") << QString(512, QLatin1Char('a'));
    QTest::newRow("513 letters") << QString(513, QLatin1Char('a'));
    QTest::newRow("10 Mi letters") << QString(10 * 1024 * 1024, QLatin1Char('a'));
    QTest::newRow("600 flags") << flag.repeated(600);
    // 511 accented letters, then an o carrying two marks, then x. The o with both marks is the
    // 512th character, so only the x is cut.
    QTest::newRow("marks after the last kept letter") << accented.repeated(511) + QStringLiteral("o\u0301\u0302x");
    // Each character is an a with 39 combining marks, 40 code units in all, so 512 characters take
    // 20480 code units.
    QTest::newRow("characters of 40 code units") << (QStringLiteral("a") + QString(39, QChar(0x0301))).repeated(600);
    // The 512th character ends with a skin-tone modifier (a surrogate pair) that begins at
    // code unit 4095.
    QTest::newRow("a modifier across 4096 code units")
        << (QStringLiteral("a") + QString(7, QChar(0x0301))).repeated(511) + QStringLiteral("a") + QString(6, QChar(0x0301))
            + QStringLiteral("\U0001F3FBz");
}

// A title longer than the bridge takes (512 user-perceived characters) is cut to that many
// when the records are read, never inside a character; a shorter one is kept as it is.
void TestRecords::longTitlesAreCut()
{
    QFETCH(QString, title);
    // The expected cut is the end of the 512th character boundary, or the end of the title if it
    // has fewer characters. 513 letters end at 512, and 600 flags end at 2048 code units.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, title);
    qsizetype end = 0;
    for (int i = 0; i < 512 && finder.toNextBoundary() != -1; ++i)
        end = finder.position();
    DownloadRow row = makeJob();
    row.title = title;
    // Both the current and the older record forms apply the same cut when read.
    QCOMPARE(JobArchive::decode(JobArchive{{row}, {}}.encode()).jobs[0].title, title.left(end));
    QCOMPARE(JobArchive::decodeLegacy(json::compact(QJsonArray{row.toJson()}))[0].title, title.left(end));
}

void TestRecords::writerReplacesWith0600()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("jobs.json"));
    writeFile(target, "old");
    // The target already exists with other bytes; the new content must replace it with mode 0600.
    writeJobRecords("new", target);
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(permissionsOf(target), 0600);

    // In pieces: more than one gathered write takes, empty ones among them, a large one last.
    QByteArrayList pieces;
    for (int i = 0; i < 3000; ++i)
        pieces.append(i % 7 == 0 ? QByteArray() : QByteArray::number(i) + ',');
    pieces.append(QByteArray(8 * 1024 * 1024, 'z'));
    writeJobRecords(pieces, target);
    QCOMPARE(readFile(target), pieces.join());
    QCOMPARE(permissionsOf(target), 0600);
    QVERIFY(tempFiles(dir.path()).isEmpty());
}

void TestRecords::writerRenameOntoFolderThrowsErrno()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("jobs.json"));
    // The target is a non-empty folder, so renaming the temporary onto it fails.
    QVERIFY(QDir().mkdir(target));
    writeFile(target + QStringLiteral("/inside"), "x");
    try {
        writeJobRecords("data", target);
        QFAIL("expected a failure");
    } catch (const PosixError& e) {
        // The errno differs by platform, so any of the three codes for renaming onto a non-empty
        // folder is accepted, and the description must name its number.
        QVERIFY(e.code() == EISDIR || e.code() == ENOTEMPTY || e.code() == EEXIST);
        QVERIFY(e.description().contains(QString::number(e.code())));
    }
    // The failed write removes its temporary and leaves the folder's content as it was.
    QVERIFY(tempFiles(dir.path()).isEmpty());
    QCOMPARE(readFile(target + QStringLiteral("/inside")), QByteArray("x"));
}

void TestRecords::writerKeepsOldBytesWhenWriteFails()
{
    // A file-size limit makes the write itself fail, also for root.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("jobs.json"));
    writeFile(target, "old bytes");
    // SIGXFSZ is ignored so that writing past the size limit fails with EFBIG instead of killing
    // the test process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit drops to 16 bytes, and the 4096-byte write goes past it.
    small.rlim_cur = 16;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        writeJobRecords(QByteArray(4096, 'n'), target);
    } catch (const PosixError& e) {
        threw = e.code() == EFBIG;
    }
    // The limit and signal are restored before any check, because a failed check returns early and
    // would leave them in place.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    QVERIFY(threw);
    QCOMPARE(readFile(target), QByteArray("old bytes"));
    QVERIFY(tempFiles(dir.path()).isEmpty());

    // The folder missing: nothing is created.
    QVERIFY_THROWS_EXCEPTION(PosixError, writeJobRecords("x", dir.filePath(QStringLiteral("gone/jobs.json"))));
}

void TestRecords::crashDuringSavesLeavesAWholeFile()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("jobs.json"));
    int lastSeen = 0;
    for (int kill = 0; kill < 60; ++kill) {
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MORVANE_RECORDS_CHILD"), target);
        // The child starts from the number of jobs last seen, so every round's saves keep growing
        // the same file.
        env.insert(QStringLiteral("MORVANE_RECORDS_START"), QString::number(lastSeen));
        child.setProcessEnvironment(env);
        child.start();
        QVERIFY(child.waitForStarted());
        // Let it finish a random number of saves, then kill it in the middle of the next ones.
        const int saves = 1 + int(QRandomGenerator::global()->bounded(8));
        int reported = 0;
        while (reported < saves && child.waitForReadyRead(10000))
            reported += child.readAllStandardOutput().count('\n');
        QVERIFY(reported >= saves);
        child.kill();
        QVERIFY(child.waitForFinished(10000));

        const JobArchive archive = JobArchive::decode(readFile(target));
        const int n = int(archive.jobs.size());
        // The file may hold more jobs than were reported, because the child can finish saves the
        // parent has not yet read. It must never hold fewer.
        QVERIFY2(n >= lastSeen + reported, "a reported save was lost");
        // The content must equal a whole archive of n jobs, so no save was torn.
        QVERIFY(archive.encode() == archiveOf(n).encode());
        lastSeen = n;
        // A kill can only leave a temporary file of its own beside the record.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1 + tempFiles(dir.path()).size());
    }
}

void TestRecords::recordReadingRule_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<QString>("inSupport");   // readWholeFile, which follows a link
    QTest::addColumn<QString>("inJobFolder"); // JobFolder::read, which never does
    // The small bound is 4096 bytes, so "at the bound" reads 4096 and "over the bound" holds 4097.
    const qint64 small = 4096;
    const QString record = QStringLiteral("read 12");
    const QString refused = QStringLiteral("refused");
    QTest::newRow("regular file") << "regular file" << small << record << record;
    QTest::newRow("link to a regular file") << "link to a regular file" << small << record << refused;
    QTest::newRow("FIFO") << "FIFO" << small << refused << refused;
    QTest::newRow("link to a FIFO") << "link to a FIFO" << small << refused << refused;
    QTest::newRow("link to /dev/zero") << "link to /dev/zero" << small << refused << refused;
    QTest::newRow("directory") << "directory" << small << refused << refused;
    QTest::newRow("at the bound") << "at the bound" << small << "read 4096" << "read 4096";
    QTest::newRow("over the bound") << "over the bound" << small << refused << refused;
    // Records of versions without bounds measured 177 MB and must still load.
    QTest::newRow("256 MiB of job records") << "256 MiB" << qint64(kJobRecordsBound) << "read 268435456"
                                            << "read 268435456";
    QTest::newRow("job records over their bound") << "over the bound" << qint64(kJobRecordsBound) << refused << refused;
}

// One rule for every record file: opened without waiting, read only when it is a regular file
// (through a link only outside job folders) and only up to its bound; anything else is refused
// as a record that cannot be decoded, at once and without reading it. Each read runs in a
// child, so a reader that waits or fills memory cannot stop this test.
void TestRecords::recordReadingRule()
{
    QFETCH(QString, kind);
    QFETCH(qint64, bound);
    QFETCH(QString, inSupport);
    QFETCH(QString, inJobFolder);
    QTemporaryDir dir;
    // Two separate folders stand for a support folder and a job folder, and each has its own
    // folder for link targets.
    const QString support = dir.filePath(QStringLiteral("support"));
    const QString job = dir.filePath(QStringLiteral("job"));
    for (const char* folder : {"support", "job", "targets/support", "targets/job"})
        QVERIFY(QDir().mkpath(dir.filePath(QLatin1String(folder))));
    makeEntry(support + QStringLiteral("/jobs.json"), kind, bound, dir.filePath(QStringLiteral("targets/support")));
    makeEntry(job + QStringLiteral("/checkpoint.json"), kind, bound, dir.filePath(QStringLiteral("targets/job")));

    // The same kind of entry is read through readWholeFile and then through JobFolder::read, each
    // in its own child.
    QCOMPARE(readInChild(support + QStringLiteral("/jobs.json"), QStringLiteral("support"), bound), inSupport);
    QCOMPARE(readInChild(job + QStringLiteral("/checkpoint.json"), QStringLiteral("job folder"), bound), inJobFolder);
}

// The job folder is opened without following a link: a folder swapped for a link to another
// folder gets nothing written into that folder. The attempt fails in any case (a later check
// sees the link), so what counts is that the link's target stays as it was.
void TestRecords::jobFolderLinkIsNotWrittenThrough()
{
    OneFileServer server;
    QVERIFY(server.start());

    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    makeTree(elsewhere, {"mine.txt"});
    // The job's working folder is a link, named by a fresh uuid, that points to the elsewhere
    // folder.
    const QString work = dir.filePath(QStringLiteral("support/") + json::uuidText(json::newUuid()));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("support"))));
    QVERIFY(QFile::link(elsewhere, work));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("downloads"))));

    // The download must fail, since the checkpoint's folder is a link.
    QVERIFY_THROWS_EXCEPTION(DownloadError, server.download(dir.filePath(QStringLiteral("downloads/file.bin")),
                                                            work + QStringLiteral("/checkpoint.json")));

    // elsewhere still holds only mine.txt, unchanged at 10 bytes, and no target file was made in
    // downloads.
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("mine.txt")});
    QCOMPARE(readFile(elsewhere + QStringLiteral("/mine.txt")).size(), 10);
    QVERIFY(QFileInfo(work).isSymLink());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("downloads/file.bin"))));
}

// A checkpoint that is not a regular file is taken as one that cannot be decoded: the transfer
// starts over, without waiting on it, and puts a real checkpoint in its place.
void TestRecords::checkpointThatIsNotARegularFile()
{
    OneFileServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    const QString work = dir.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work) && QDir().mkpath(dir.filePath(QStringLiteral("downloads"))));
    const QString checkpoint = work + QStringLiteral("/checkpoint.json");
    {
        // FifoWatch puts a FIFO at the checkpoint path and records whether a reader was let
        // through. The block ends the watch before the checkpoint is read below.
        const FifoWatch fifo(checkpoint);
        QVERIFY(fifo.made());
        server.download(dir.filePath(QStringLiteral("downloads/file.bin")), checkpoint);
        QVERIFY2(!fifo.releasedAReader(), "the transfer waited in open() for a writer");
    }
    // The transfer started over and wrote the whole body, and a decodable checkpoint now stands
    // where the FIFO was.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("downloads/file.bin"))), server.body);
    QVERIFY(TransferCheckpoint::decode(readFile(checkpoint)).placed);
}

// Loops until the parent kills it. Each save writes the archive of n jobs, then prints and flushes
// one line, so the parent only counts saves that have returned.
static int recordsChild(const QString& target, int start)
{
    // Each save holds one job more than the one before.
    for (int n = start + 1;; ++n) {
        writeJobRecords(archiveOf(n).encode(), target);
        std::fputs("saved\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}

// The child side of the reading table: reads `path` as its way says and reports the outcome.
// Its address space is capped, so a reader without a bound fails instead of filling memory.
static int readingChild(const QString& path, const QString& way, qint64 bound)
{
    // The first field of /proc/self/statm is the current virtual size in pages. The cap is that
    // size plus 1 GiB, and only 1 GiB when the file cannot be read.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    QString outcome;
    try {
        // The "support" way reads through readWholeFile. Any other way opens the entry's folder as
        // a job folder and reads the file name within it.
        const QByteArray bytes = way == QLatin1String("support")
            ? readWholeFile(path, bound)
            : JobFolder::open(QFileInfo(path).path(), false).read(QFileInfo(path).fileName(), bound);
        outcome = QStringLiteral("read %1").arg(bytes.size());
    } catch (const FormatError&) {
        outcome = QStringLiteral("refused");
    } catch (const std::exception& e) {
        outcome = QStringLiteral("failed ") + describe(e);
    }
    // No newline is printed; the parent trims the output.
    std::fputs(outcome.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return 0;
}

int main(int argc, char** argv)
{
    // The child modes are checked before any QCoreApplication is made, so a child never runs the
    // test functions.
    if (qEnvironmentVariableIsSet("MORVANE_READ_CHILD")) {
        return readingChild(qEnvironmentVariable("MORVANE_READ_CHILD"), qEnvironmentVariable("MORVANE_READ_WAY"),
                            qEnvironmentVariable("MORVANE_READ_BOUND").toLongLong());
    }
    if (qEnvironmentVariableIsSet("MORVANE_RECORDS_CHILD")) {
        return recordsChild(qEnvironmentVariable("MORVANE_RECORDS_CHILD"),
                            qEnvironmentVariableIntValue("MORVANE_RECORDS_START"));
    }
    QCoreApplication app(argc, argv);
    TestRecords test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_records.moc"
