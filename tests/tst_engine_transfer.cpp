/*
 * Tests DownloadEngine, its checkpoint format, the one-shot http::fetch and the header rules
 * against a local HttpTestServer whose resources inject faults: dropped, reset or stalled answers,
 * failing statuses, shifted or badly framed ranges, and content that changes mid-transfer. init
 * gives each test a fresh temporary folder and zeroed server counters, and engine() shortens retry
 * delays, the stall timeout and the checkpoint interval so fault cases end quickly. A transfer
 * runs either on the test thread through download(), which returns any exception instead of
 * throwing, or in a Background thread that the test can watch, cancel or disturb. interrupt()
 * leaves a checkpoint and part file behind for the resume tests. The same executable also serves
 * as the child process that killedMidTransferResumesIdentically starts and kills; main picks that
 * role from an environment variable.
 */
#include "engine/http/checkpoint.h"
#include "engine/http/download_engine.h"
#include "engine/http/file_placement.h"
#include "engine/http/http_support.h"
#include "engine/media/media_http.h"
#include "engine/values/errors.h"
#include "engine/records/record_writer.h"
#include "engine/values/rules.h"
#include "support/http_test_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace tolvern;
using namespace std::chrono_literals;
using testsupport::generatedBytes;
using testsupport::HttpTestServer;
using Resource = HttpTestServer::Resource;
// Needed so Resource and LaterRanges can serve as QTest data columns.
Q_DECLARE_METATYPE(testsupport::HttpTestServer::Resource)
Q_DECLARE_METATYPE(testsupport::HttpTestServer::Resource::LaterRanges)

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

// JSON written with single quotes, for readability.
QByteArray quoted(const char* text)
{
    // Every single quote becomes a double one, escaped ones included: 'etag':'\'e\'' turns into
    // "etag":"\"e\"".
    return QByteArray(text).replace('\'', '"');
}

QByteArray sha256(const QByteArray& data)
{
    // Hex text, so a failed comparison prints readable digests.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    // A missing file reads as a marker that never equals a body. Empty bytes would wrongly match
    // the empty-file row of download.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

// Device and inode of the entry at `path` (not following a final link); none when missing.
std::optional<FileIdentity> identity(const QString& path)
{
    struct stat st;
    // lstat, so a symbolic link at the path yields the link's own identity and not its target's.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity{quint64(st.st_dev), quint64(st.st_ino)};
}

// A strong ETag and a Last-Modified by default. Callers that want no validators pass an empty ETag
// and clear lastModified.
Resource resource(const QByteArray& body, const QByteArray& etag = "\"v1\"")
{
    Resource r;
    r.body = body;
    r.etag = etag;
    r.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
    return r;
}

DownloadSpec specFor(const QUrl& url)
{
    DownloadSpec s;
    // Fully encoded, so the checkpoint's url compares equal to this text, query included.
    s.url = url.toString(QUrl::FullyEncoded);
    s.title = QStringLiteral("file");
    s.kind = QStringLiteral("file");
    return s;
}

// A transfer running on its own thread, as the controller runs it.
class Background {
public:
    // The thread starts at once. The engine and the limiter are held by reference and must outlive
    // this object; the destructor's join keeps that true within one scope.
    Background(DownloadEngine& engine, DownloadSpec spec, QString to, QString checkpoint, int connections,
               TransferLimiter& limiter)
    {
        // spec, to and checkpoint are copied into the thread, so the caller's values may go away.
        thread_ = std::thread([=, &engine, &limiter, this] {
            try {
                engine.download(
                    spec, to, checkpoint, connections, limiter,
                    [this](const TransferProgress& p) {
                        // Runs on the transfer thread. The atomics let the test thread read the
                        // latest count and the number of reports.
                        received_ = p.received;
                        reports_.fetch_add(1);
                    },
                    source_.get_token());
            } catch (...) {
                // Any exception is kept for the test thread to inspect once finished() is true.
                error_ = std::current_exception();
            }
            // Set after error_ is written, so a reader that sees finished() true also sees the
            // error.
            finished_ = true;
        });
    }
    // A failed check leaves the scope early: stop the transfer rather than wait for it.
    ~Background()
    {
        // Cancel first: a plain join could wait for a whole slow transfer after a failed check
        // leaves the scope.
        cancel();
        join();
    }

    qint64 received() const { return received_; }
    int reports() const { return reports_; }
    bool finished() const { return finished_; }
    std::exception_ptr error() const { return error_; }
    void cancel() { source_.request_stop(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    // Its token reaches the engine, and request_stop makes the transfer end with CancelledError.
    std::stop_source source_;
    std::atomic<qint64> received_{0};
    std::atomic<int> reports_{0};
    std::atomic<bool> finished_{false};
    std::exception_ptr error_;
    std::thread thread_;
};

// While it lives, writes to files past `bytes` fail with EFBIG, as on a full disk (also for
// root, which CI runs as).
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first. By default that signal ends the process when a write crosses the
    // limit; while it is ignored, the write fails with EFBIG instead.
    explicit FileSizeLimit(rlim_t bytes) : previous_(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        // Only the soft limit is lowered, so the destructor can raise it back.
        small.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        // Restores the old limits, then the previous handler.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    // The handler that was installed before SIGXFSZ was ignored.
    void (*previous_)(int);
    rlimit old_{};
    bool ok_ = false;
};

// Rethrows the stored exception and reports whether it is an E; a null pointer gives false.
template <typename E>
bool holds(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

class TestEngineTransfer : public QObject {
    Q_OBJECT

    HttpTestServer server;
    // Recreated in init for each test; replacing the old one removes its folder.
    std::unique_ptr<QTemporaryDir> dir;
    // A limit of 0 leaves transfers unthrottled, which limiterUpdateAppliesAtOnce relies on when
    // it updates to 0.
    TransferLimiter unlimited{0};

    QString to() const { return dir->filePath(QStringLiteral("out.bin")); }
    // The checkpoint lives in a work subfolder, and the part file sits beside it, named after it.
    QString checkpoint() const { return dir->filePath(QStringLiteral("work/checkpoint.json")); }
    QString part() const { return dir->filePath(QStringLiteral("work/checkpoint.morvane.part")); }

    static DownloadEngine engine()
    {
        DownloadEngine e;
        // Short retry delays keep the fault tests quick.
        e.tuning.retryDelay = 10ms;
        e.tuning.retryDelayCap = 40ms;
        // Half a second without data counts as a stall, so stalled answers are given up quickly.
        e.tuning.timeouts.stall = 500ms;
        e.tuning.timeouts.connect = 3000ms;
        // A checkpoint every 100 ms, so tests that poll the file see progress soon.
        e.tuning.checkpointInterval = 100ms;
        return e;
    }

    // Runs one download to the end on this thread.
    std::exception_ptr download(const QString& path, int connections, DownloadEngine e = engine(),
                                QList<TransferProgress>* reports = nullptr, TransferLimiter* limiter = nullptr)
    {
        // Exceptions come back as a value instead of propagating, so callers can print them with
        // describe inside QVERIFY2.
        try {
            // Uses the shared unlimited limiter unless the caller passes one.
            e.download(specFor(server.url(path)), to(), checkpoint(), connections, limiter ? *limiter : unlimited,
                       [reports](const TransferProgress& p) {
                           if (reports)
                               reports->append(p);
                       });
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Like download(), on its own thread: a transfer that does not end within 20 s is cancelled
    // and fails the check instead of holding the test.
    std::exception_ptr downloadInTime(const QString& path, int connections)
    {
        // Each call builds its own engine, which the Background below borrows for its whole life.
        DownloadEngine e = engine();
        Background job(e, specFor(server.url(path)), to(), checkpoint(), connections, unlimited);
        // qWaitFor keeps the event loop running while it waits. On timeout the error below is
        // returned, and the Background destructor cancels and joins the transfer.
        if (!QTest::qWaitFor([&] { return job.finished(); }, 20000))
            return std::make_exception_ptr(DownloadError::message(QStringLiteral("the download did not end in time")));
        job.join();
        return job.error();
    }

    // Starts a download of `path` and cancels it once `atLeast` bytes are in.
    void interrupt(const QString& path, qint64 atLeast, int connections = 2)
    {
        DownloadEngine e = engine();
        Background job(e, specFor(server.url(path)), to(), checkpoint(), connections, unlimited);
        // Waits for atLeast bytes, or for the transfer's end, which the next check then reports as
        // too early.
        QTRY_VERIFY_WITH_TIMEOUT(job.received() >= atLeast || job.finished(), 10000);
        QVERIFY2(!job.finished(), "the download ended before it could be interrupted");
        job.cancel();
        job.join();
        // Cancellation must end in CancelledError, with the checkpoint kept for the resume that
        // follows.
        QVERIFY(holds<CancelledError>(job.error()));
        QVERIFY(QFile::exists(checkpoint()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        qputenv("no_proxy", "127.0.0.1,localhost");
        QVERIFY(server.start());
    }

    void init()
    {
        // A fresh folder for every test.
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // Server counters restart from zero, so every count a test checks is its own.
        server.resetCounters();
    }

    void download_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("connections");
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<bool>("length");
        QTest::addColumn<bool>("validators");
        QTest::addColumn<int>("expectedRequests"); // -1 = at least two

        // 100 KiB is too small to split, so four connections still make a single request.
        QTest::newRow("small file, one connection") << 100 * KiB << 4 << true << true << true << 1;
        QTest::newRow("split over connections") << 3 * MiB + 123 << 4 << true << true << true << -1;
        QTest::newRow("split, no validators") << 3 * MiB << 3 << true << true << false << -1;
        // An empty body: one request, and the checks below also hold for zero bytes.
        QTest::newRow("empty file") << qint64(0) << 4 << true << true << true << 1;
        // Without ranges only one connection can be used.
        QTest::newRow("no ranges") << 2 * MiB << 4 << false << true << true << 1;
        QTest::newRow("no ranges, no length") << 2 * MiB + 7 << 4 << false << false << false << 1;
    }

    void download()
    {
        QFETCH(qint64, size);
        QFETCH(int, connections);
        QFETCH(bool, ranges);
        QFETCH(bool, length);
        QFETCH(bool, validators);
        QFETCH(int, expectedRequests);

        // Without validators the ETag is empty and the date is cleared, so the server sends
        // neither.
        Resource r = resource(generatedBytes(size, 7), validators ? "\"v1\"" : "");
        if (!validators)
            r.lastModified.clear();
        r.ranges = ranges;
        r.contentLength = length;
        r.bytesPerSecond = 8 * MiB; // keeps every connection busy long enough to overlap
        server.setResource("/file", r);

        QList<TransferProgress> reports;
        const auto error = download("/file", connections, engine(), &reports);
        QVERIFY2(!error, qPrintable(describe(error)));

        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        QVERIFY(!QFile::exists(part()));
        // The checkpoint stays as the proof that the file at the destination is this job's.
        QCOMPARE(TransferCheckpoint::decode(readWholeFile(checkpoint())).placed, identity(to()));
        // The placed file's mode is read to check its permission bits.
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(to()).constData(), &st), 0);
        // No execute bit is set on the placed file.
        QCOMPARE(st.st_mode & 0111, 0u);
        QVERIFY(!reports.isEmpty());
        // The last report carries the full size, which is 0 for the empty file.
        QCOMPARE(reports.last().received, size);
        if (expectedRequests > 0) {
            // A single request, never two at once.
            QCOMPARE(server.requestCount("/file"), expectedRequests);
            QCOMPARE(server.maxConcurrentRequests("/file"), 1);
        } else {
            // At least one request per whole MiB, up to the connection count: 3 MiB + 123 over
            // four connections needs at least min(4, 3) = 3.
            QVERIFY(server.requestCount("/file") >= std::min<qint64>(connections, size / MiB));
            QVERIFY(server.maxConcurrentRequests("/file") >= 2);
        }
        // Nothing is fetched twice, except what the server had already sent of a request cut
        // short where another connection took over the rest of its piece: at most two of its
        // chunks (a fiftieth of a second each) for every request after the first.
        const qint64 extra = server.bytesServed("/file") - size;
        // One chunk is bytesPerSecond / 50 = 167,772 bytes at 8 MiB/s, so four requests allow 3 ×
        // 2 × 167,772 = 1,006,632 extra bytes.
        QVERIFY2(extra >= 0 && extra <= (server.requestCount("/file") - 1) * 2 * (r.bytesPerSecond / 50),
                 qPrintable(QString::number(extra)));
    }

    void cancelThenResumeIsIdentical()
    {
        // 4 MiB at 2 MiB/s takes about two seconds, time enough to cancel after 1 MiB.
        Resource r = resource(generatedBytes(4 * MiB, 11));
        r.bytesPerSecond = 2 * MiB;
        server.setResource("/file", r);

        DownloadEngine e = engine();
        {
            Background job(e, specFor(server.url("/file")), to(), checkpoint(), 2, unlimited);
            QTRY_VERIFY_WITH_TIMEOUT(job.received() >= MiB, 10000);
            // The checkpoint is kept up to date while data flows, not only when it stops.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(checkpoint())
                                         && TransferCheckpoint::decode(readWholeFile(checkpoint())).doneBytes() > 0,
                                     5000);
            QVERIFY(!job.finished());
            QElapsedTimer stopping;
            stopping.start();
            job.cancel();
            QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 5000);
            // Cancellation must stop the transfer within two seconds instead of waiting for data
            // still in flight.
            QVERIFY2(stopping.elapsed() < 2000, "cancellation took too long");
            QVERIFY(holds<CancelledError>(job.error()));
            // A cancel is told apart from network trouble.
            QVERIFY(!TransferRetryPolicy::isConnectivityFailure(job.error()));
        }
        // Nothing is at the destination; the part file and the checkpoint remain.
        QVERIFY(!QFile::exists(to()));
        QVERIFY(QFile::exists(part()));
        const TransferCheckpoint saved = TransferCheckpoint::decode(readWholeFile(checkpoint()));
        QVERIFY(saved.doneBytes() >= MiB);
        // The checkpoint keeps the full size of 4 MiB next to its progress.
        QCOMPARE(saved.size, 4 * MiB);

        server.resetCounters();
        // The resume runs without the server's throttle.
        r.bytesPerSecond = 0;
        server.setResource("/file", r);
        const auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // Fewer bytes than the whole file; a connection cut at the end of its piece may have
        // had a little more in flight.
        QVERIFY(server.bytesServed("/file") < 4 * MiB);
        // Every resume request carries If-Range with the saved ETag, so a changed file would come
        // back whole instead of as a range of it.
        for (const auto& request : server.requests("/file"))
            QCOMPARE(request.headers.value("if-range"), QByteArray("\"v1\""));
    }

    void cancelledBeforeStart()
    {
        server.setResource("/file", resource(generatedBytes(KiB)));
        std::stop_source source;
        // Stop is requested before download is even called.
        source.request_stop();
        DownloadEngine e = engine();
        std::exception_ptr error;
        try {
            e.download(specFor(server.url("/file")), to(), checkpoint(), 2, unlimited, {}, source.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY(holds<CancelledError>(error));
        // No request, no checkpoint, no part file: nothing was started.
        QCOMPARE(server.requestCount(), 0);
        QVERIFY(!QFile::exists(checkpoint()));
        QVERIFY(!QFile::exists(part()));
    }

    void faultsAreRetried_data()
    {
        QTest::addColumn<Resource>("faults");
        Resource drop;
        // Three requests are cut after 300 KiB each.
        drop.dropAfterBytes = 300 * KiB;
        drop.dropRequests = 3;
        QTest::newRow("dropped mid-piece") << drop;
        Resource reset;
        reset.dropAfterBytes = 200 * KiB;
        reset.dropRequests = 2;
        // Two requests are cut after 200 KiB, with a reset instead of a close.
        reset.resetOnDrop = true;
        QTest::newRow("reset mid-piece") << reset;
        Resource stall;
        // One answer stops after 100 KiB, and the 500 ms stall timeout from engine() gives it up.
        stall.stallAfterBytes = 100 * KiB;
        stall.stallRequests = 1;
        QTest::newRow("stalled") << stall;
        Resource unavailable;
        // Two 503 answers; the next row sends a single 429.
        unavailable.failRequests = 2;
        QTest::newRow("503 twice") << unavailable;
        Resource busy;
        busy.failRequests = 1;
        busy.failStatus = 429;
        QTest::newRow("429 once") << busy;
    }

    void faultsAreRetried()
    {
        QFETCH(Resource, faults);
        // Keeps the row's fault settings but takes the body and validators of a clean 3 MiB
        // resource.
        Resource r = faults;
        const Resource clean = resource(generatedBytes(3 * MiB, 5));
        r.body = clean.body;
        r.etag = clean.etag;
        r.lastModified = clean.lastModified;
        server.setResource("/file", r);

        const auto error = download("/file", 4);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // More than one request shows that a retry happened.
        QVERIFY(server.requestCount("/file") > 1);
    }

    void firstRequestFailureKeepsRanges_data()
    {
        QTest::addColumn<bool>("reset"); // else a 503
        QTest::addColumn<bool>("redirect");
        QTest::newRow("503") << false << false;
        QTest::newRow("reset before any answer") << true << false;
        QTest::newRow("503 behind a redirect") << false << true;
        QTest::newRow("reset behind a redirect") << true << true;
    }

    // The very first request of a download fails once. Nothing has said yet that the server
    // lacks ranges: the download goes on over all its connections and can be resumed.
    void firstRequestFailureKeepsRanges()
    {
        QFETCH(bool, reset);
        QFETCH(bool, redirect);
        // 16 MiB at 1 MiB/s per connection takes about four seconds over four connections, plenty
        // of time to stop after 2 MiB.
        constexpr qint64 size = 16 * MiB;
        constexpr int connections = 4;
        Resource r = resource(generatedBytes(size, 80));
        r.bytesPerSecond = MiB; // per connection
        if (reset) {
            r.resetBeforeAnswer = true;
            r.resetRequests = 1;
        } else {
            r.failRequests = 1;
        }
        server.setResource("/file", r);
        // /link answers with a 302 to /file under the host name localhost.
        Resource hop;
        hop.status = 302;
        // To another host, as a redirector sends to a mirror: the request there goes on a new
        // connection, so that a reset reaches the download rather than only libcurl's own retry
        // of a reused connection.
        hop.location = "http://localhost:" + QByteArray::number(server.port()) + "/file";
        server.setResource("/link", hop);
        const QString path = redirect ? QStringLiteral("/link") : QStringLiteral("/file");
        // A missing or half-written checkpoint reads as an empty one, so the polling below can
        // call this at any time.
        const auto saved = [this] {
            try {
                return TransferCheckpoint::decode(readWholeFile(checkpoint()));
            } catch (...) {
                return TransferCheckpoint{};
            }
        };

        DownloadEngine e = engine();
        {
            Background job(e, specFor(server.url(path)), to(), checkpoint(), connections, unlimited);
            // The checkpoint written while data flows is what a kill leaves behind.
            QTRY_VERIFY_WITH_TIMEOUT(saved().ranges && saved().doneBytes() >= 2 * MiB, 10000);
            // All four connections request /file at once.
            QTRY_VERIFY_WITH_TIMEOUT(server.maxConcurrentRequests("/file") >= connections, 5000);
            QVERIFY(!job.finished());
            const TransferCheckpoint running = saved();
            QCOMPARE(running.size, size);
            // Progress is kept per piece, and the file has been split into at least two.
            QVERIFY(running.pieces.size() >= 2);
            job.cancel();
            job.join();
            QVERIFY2(holds<CancelledError>(job.error()), qPrintable(describe(job.error())));
        }
        // Until the server answered, its range support was unknown: the retry asked for a range too.
        const auto first = server.requests("/file");
        // The failed first request adds one to the connections' own requests.
        QVERIFY(first.size() > connections);
        // Each request, including the failed first one and its retry, asked for a range.
        for (const auto& request : first)
            QVERIFY2(request.headers.value("range").startsWith("bytes="), request.target.constData());
        const TransferCheckpoint stopped = saved();
        QVERIFY(stopped.ranges);
        QVERIFY(stopped.doneBytes() >= 2 * MiB);
        QVERIFY(QFile::exists(part()));

        // For the resume, the pace rises to 8 MiB/s and the faults are cleared.
        server.resetCounters();
        r.bytesPerSecond = 8 * MiB;
        r.failRequests = 0;
        r.resetBeforeAnswer = false;
        server.setResource("/file", r);
        const auto error = download(path, connections);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // The resume went on from the saved pieces. A request cut where another connection took
        // over its piece's second half may have brought up to two chunks (a fiftieth of a second
        // each) more than it kept.
        const qint64 extra = server.bytesServed("/file") - (size - stopped.doneBytes());
        // Only what was missing may come again. If 5 MiB were saved, 11 MiB are expected, plus up
        // to two 167,772-byte chunks per request.
        QVERIFY2(extra <= server.requestCount("/file") * 2 * (r.bytesPerSecond / 50),
                 qPrintable(QString::number(extra)));
    }

    void rangedRequestsFailing_data()
    {
        QTest::addColumn<bool>("plainServed"); // a request without a range is served
        QTest::newRow("only ranged requests fail") << true;
        QTest::newRow("every request fails") << false;
    }

    // Every ranged try of the first request fails: one last try goes without a range before the
    // download fails.
    void rangedRequestsFailing()
    {
        QFETCH(bool, plainServed);
        Resource r = resource(generatedBytes(3 * MiB, 81));
        // Either only ranged requests fail, or every request does.
        if (plainServed)
            r.failRanged = true;
        else
            r.failRequests = 1000;
        server.setResource("/file", r);
        DownloadEngine e = engine();
        const auto error = download("/file", 4, e);
        const auto requests = server.requests("/file");
        // maxAttempts ranged tries of the first request, then one more without a range.
        QCOMPARE(requests.size(), e.tuning.maxAttempts + 1);
        for (int i = 0; i < requests.size(); ++i)
            QCOMPARE(requests[i].headers.contains("range"), i < e.tuning.maxAttempts);
        if (plainServed) {
            QVERIFY2(!error, qPrintable(describe(error)));
            QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        } else {
            // When the plain try fails too, the download fails with the status and leaves nothing
            // behind.
            QVERIFY2(holds<HttpStatusError>(error), qPrintable(describe(error)));
            QVERIFY(!QFile::exists(to()));
            QVERIFY(!QFile::exists(part()));
        }
    }

    void changedContentStartsOver_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("modified");
        QTest::addColumn<qint64>("newSize");
        // Each row changes one thing the engine can detect: the ETag, the date alone, or the size
        // with no validators at all.
        QTest::newRow("new etag") << QByteArray("\"v2\"") << QByteArray("Mon, 01 Jan 2024 00:00:00 GMT") << 4 * MiB;
        QTest::newRow("new date, no etag") << QByteArray() << QByteArray("Tue, 02 Jan 2024 00:00:00 GMT") << 4 * MiB;
        QTest::newRow("new size, no validators") << QByteArray() << QByteArray() << 3 * MiB + 5;
    }

    void changedContentStartsOver()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, modified);
        QFETCH(qint64, newSize);

        // The old version has an ETag only in the row that changes it, and a date in every row but
        // the one without validators.
        Resource before = resource(generatedBytes(4 * MiB, 1), etag.isEmpty() ? QByteArray() : "\"v1\"");
        if (modified.isEmpty())
            before.lastModified.clear();
        before.bytesPerSecond = 2 * MiB;
        server.setResource("/file", before);
        // Leaves a checkpoint with at least 1 MiB of the old version.
        interrupt("/file", MiB);

        Resource after = resource(generatedBytes(newSize, 2), etag);
        after.lastModified = modified;
        server.setResource("/file", after);
        server.resetCounters();
        const auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(after.body));
        // The whole new file was fetched; no old bytes were reused.
        QVERIFY(server.bytesServed("/file") >= newSize);
    }

    void contentChangingDuringTransfer()
    {
        // The first answer comes from the old content, every later one from the new.
        Resource r = resource(generatedBytes(3 * MiB, 1));
        r.bytesPerSecond = 8 * MiB;
        // Every request after the first is answered from this version, which has another ETag.
        auto next = std::make_shared<Resource>(resource(generatedBytes(3 * MiB, 2), "\"v2\""));
        r.changeAfterRequests = 1;
        r.next = next;
        server.setResource("/file", r);

        const auto error = download("/file", 4);
        QVERIFY2(!error, qPrintable(describe(error)));
        // The file is the new version alone, not a mix of both.
        QCOMPARE(sha256(fileBytes(to())), sha256(next->body));
    }

    void withoutRangesResumeStartsOver()
    {
        Resource r = resource(generatedBytes(3 * MiB, 9));
        r.ranges = false;
        r.bytesPerSecond = 2 * MiB;
        server.setResource("/file", r);
        // Asks for four connections, but without ranges only one can be used.
        interrupt("/file", MiB, 4);
        QCOMPARE(server.maxConcurrentRequests("/file"), 1);
        // Bytes that no later attempt can use are not kept.
        QVERIFY(!QFile::exists(part()));

        server.resetCounters();
        r.bytesPerSecond = 0;
        server.setResource("/file", r);
        const auto error = download("/file", 4);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // One request for the whole 3 MiB.
        QCOMPARE(server.requestCount("/file"), 1);
        QCOMPARE(server.bytesServed("/file"), 3 * MiB);
    }

    void failedAttemptKeepsOnlyResumableParts_data()
    {
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<bool>("length");
        QTest::newRow("no ranges, no length") << false << false;
        QTest::newRow("no ranges, known length") << false << true;
        QTest::newRow("ranges, known length") << true << true;
    }

    // The disk fills up during an attempt.
    void failedAttemptKeepsOnlyResumableParts()
    {
        QFETCH(bool, ranges);
        QFETCH(bool, length);
        Resource r = resource(generatedBytes(3 * MiB, 74));
        r.ranges = ranges;
        r.contentLength = length;
        qint64 saved = 0;
        // With ranges, a first attempt is interrupted at 1 MiB, and its saved progress is noted.
        if (ranges) {
            r.bytesPerSecond = 2 * MiB;
            server.setResource("/file", r);
            interrupt("/file", MiB, 2);
            saved = TransferCheckpoint::decode(readWholeFile(checkpoint())).doneBytes();
            r.bytesPerSecond = 0;
        }
        server.setResource("/file", r);
        std::exception_ptr error;
        {
            // Writes past 1.5 MiB fail while full is in scope.
            FileSizeLimit full(3 * MiB / 2);
            QVERIFY(full.ok());
            error = download("/file", 2);
        }
        // The disk error surfaces as PosixError.
        QVERIFY2(holds<PosixError>(error), qPrintable(describe(error)));
        if (!ranges) {
            // Without ranges no part file is left.
            QVERIFY(!QFile::exists(part()));
            return;
        }
        // What came before the disk filled up stays, and a later attempt goes on from it.
        QVERIFY(TransferCheckpoint::decode(readWholeFile(checkpoint())).doneBytes() >= saved);
        server.resetCounters();
        error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // The last attempt fetched less than the whole file.
        QVERIFY(server.bytesServed("/file") < 3 * MiB);
    }

    void chunkedBodyIsTakenWhole_data()
    {
        QTest::addColumn<qint64>("statedLength"); // a Content-Length beside the chunks; -1 = none
        QTest::newRow("chunks alone") << -1LL;
        QTest::newRow("shorter Content-Length beside") << 1000LL;
        QTest::newRow("longer Content-Length beside") << 2 * MiB;
    }

    void chunkedBodyIsTakenWhole()
    {
        // The chunks say where the body ends; a Content-Length beside them counts for nothing.
        QFETCH(qint64, statedLength);
        Resource r = resource(generatedBytes(MiB, 70));
        r.ranges = false;
        r.chunked = true;
        // A stated length next to the chunked body, either shorter or longer than its 1 MiB.
        if (statedLength >= 0)
            r.extraHeaders.append({"Content-Length", QByteArray::number(statedLength)});
        server.setResource("/file", r);
        server.resetCounters();
        // downloadInTime is used, so a transfer that waits for bytes it never gets fails after 20
        // s instead of holding up the run.
        const auto error = downloadInTime("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // A single request: no retry was needed.
        QCOMPARE(server.requestCount("/file"), 1);
    }

    void httpErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("retried");
        QTest::newRow("404") << 404 << false;
        QTest::newRow("403") << 403 << false;
        QTest::newRow("503 every time") << 503 << true;
    }

    void httpErrors()
    {
        QFETCH(int, status);
        QFETCH(bool, retried);
        Resource r = resource("unused");
        r.status = status;
        server.setResource("/file", r);

        DownloadEngine e = engine();
        const auto error = download("/file", 4, e);
        QVERIFY(holds<HttpStatusError>(error));
        QVERIFY(describe(error).contains(QString::number(status)));
        // An error status from a server that answered does not count as network trouble.
        QVERIFY(!TransferRetryPolicy::isConnectivityFailure(error));
        QVERIFY(!QFile::exists(to()));
        QVERIFY(!QFile::exists(part()));
        // Every ranged try of the first request, then one last try without a range.
        QCOMPARE(server.requestCount("/file"), retried ? e.tuning.maxAttempts + 1 : 1);
    }

    void existingDestinationIsKept_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file") << "file";
        QTest::newRow("folder") << "folder";
        QTest::newRow("dangling link") << "link";
    }

    void existingDestinationIsKept()
    {
        QFETCH(QString, kind);
        server.setResource("/file", resource(generatedBytes(64 * KiB)));
        if (kind == "file") {
            QFile f(to());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("mine");
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(to()));
        } else {
            // A symbolic link to an entry that does not exist.
            QVERIFY(QFile::link(dir->filePath("nowhere"), to()));
        }
        const auto error = download("/file", 2);
        // Whatever is in the way, the transfer refuses before fetching anything.
        QVERIFY(holds<DownloadError>(error));
        // The message names the entry in the way and claims nothing was kept: nothing was fetched.
        QVERIFY2(describe(error).contains(to()), qPrintable(describe(error)));
        QVERIFY2(!describe(error).contains("缓存"), qPrintable(describe(error)));
        if (kind == "file")
            QCOMPARE(fileBytes(to()), QByteArray("mine"));
        else if (kind == "folder")
            QVERIFY(QFileInfo(to()).isDir());
        else
            QVERIFY(QFileInfo(to()).isSymLink());
        // The destination is checked before any request is made.
        QCOMPARE(server.requestCount(), 0);
    }

    void destinationTakenDuringTransfer()
    {
        Resource r = resource(generatedBytes(2 * MiB, 4));
        r.bytesPerSecond = 2 * MiB;
        server.setResource("/file", r);
        DownloadEngine e = engine();
        {
            // 2 MiB at 2 MiB/s takes about a second, during which a file appears at the
            // destination.
            Background job(e, specFor(server.url("/file")), to(), checkpoint(), 2, unlimited);
            QTRY_VERIFY_WITH_TIMEOUT(job.received() > 0, 10000);
            QFile f(to());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("arrived first");
            f.close();
            QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 10000);
            // Placing fails with DownloadError, and the file that arrived first stays.
            QVERIFY(holds<DownloadError>(job.error()));
        }
        QCOMPARE(fileBytes(to()), QByteArray("arrived first"));

        // Nothing downloaded is lost: once the name is free the finished data is placed.
        QVERIFY(QFile::remove(to()));
        server.resetCounters();
        const auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // The retry fetches nothing: the finished data comes from the part file.
        QCOMPARE(server.bytesServed("/file"), 0);
    }

    void placedAcrossFileSystems()
    {
        struct stat a, b;
        // Skips unless /dev/shm and the temporary folder are on different devices.
        if (::stat("/dev/shm", &a) != 0 || ::stat(QFile::encodeName(dir->path()).constData(), &b) != 0
            || a.st_dev == b.st_dev)
            QSKIP("no second file system to place across");
        // The work folder is on the other file system, so the part file cannot simply be renamed
        // into place.
        QTemporaryDir work(QStringLiteral("/dev/shm/morvane-test-XXXXXX"));
        QVERIFY(work.isValid());
        Resource r = resource(generatedBytes(2 * MiB + 3, 8));
        server.setResource("/file", r);
        DownloadEngine e = engine();
        e.download(specFor(server.url("/file")), to(), work.filePath("checkpoint.json"), 2, unlimited, {});
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // The part file is gone once its copy is placed.
        QVERIFY(!QFile::exists(work.filePath("checkpoint.morvane.part")));
        // The copy that took the name is the one the checkpoint knows.
        QCOMPARE(TransferCheckpoint::decode(readWholeFile(work.filePath("checkpoint.json"))).placed, identity(to()));
        // Only the destination is left in the folder: no temporary copy remains.
        QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"out.bin"});
    }

    void placedFileIsKnownAgain_data()
    {
        QTest::addColumn<QString>("inTheWay");
        QTest::addColumn<bool>("ours");
        // Rows: the job's own file, the same with a second name left at the part path, a copy with
        // identical bytes, and the own file moved away with a symbolic link in its place.
        QTest::newRow("own file, placed before a crash") << "own" << true;
        QTest::newRow("own file, second name left by link and unlink") << "own, part left" << true;
        QTest::newRow("another file of the same name and size") << "copy" << false;
        QTest::newRow("own file replaced through a link") << "link" << false;
    }

    // A crash after the finished file took its name but before the caller recorded it leaves
    // the job unfinished with its file in place; the next attempt must know that file.
    void placedFileIsKnownAgain()
    {
        QFETCH(QString, inTheWay);
        QFETCH(bool, ours);
        const Resource r = resource(generatedBytes(3 * MiB + 5, 31));
        server.setResource("/file", r);
        // A complete first download places the file.
        auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        const auto placed = identity(to());
        QVERIFY(placed);

        if (inTheWay == "own, part left") {
            // A hard link: the part path names the very same file as the destination.
            QVERIFY(::link(QFile::encodeName(to()).constData(), QFile::encodeName(part()).constData()) == 0);
        } else if (inTheWay == "copy") {
            // Same name, same size, same bytes: still not the file this job placed.
            const QString copy = dir->filePath("copy.bin");
            QVERIFY(QFile::copy(to(), copy));
            // The copy takes the destination name by rename, so it is a new file with the same
            // bytes.
            QVERIFY(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(to()).constData()) == 0);
        } else if (inTheWay == "link") {
            const QString moved = dir->filePath("moved.bin");
            QVERIFY(QFile::rename(to(), moved));
            // The own file is moved and a link is put under its name, which lstat then sees as the
            // link itself.
            QVERIFY(QFile::link(moved, to()));
        }
        const auto before = identity(to());
        const QByteArray bytesBefore = fileBytes(to());

        server.resetCounters();
        error = download("/file", 2);
        // In every row the second attempt asks the server for nothing.
        QCOMPARE(server.requestCount(), 0);
        // The destination keeps its identity and its bytes in every row.
        QCOMPARE(identity(to()), before);
        QCOMPARE(fileBytes(to()), bytesBefore);
        if (ours) {
            QVERIFY2(!error, qPrintable(describe(error)));
            QCOMPARE(before, placed);
            // For the job's own file, the leftover name at the part path is removed.
            QVERIFY(!QFile::exists(part()));
        } else {
            QVERIFY(holds<DownloadError>(error));
            QVERIFY2(describe(error).contains(to()), qPrintable(describe(error)));
            QVERIFY2(!describe(error).contains("缓存"), qPrintable(describe(error)));
        }
    }

    // The folder is opened when access begins; swapping it for a link to another folder while
    // the transfer runs must not send the file there.
    void folderSwappedForLinkDuringTransfer_data()
    {
        QTest::addColumn<bool>("handle");
        QTest::newRow("handle from the caller") << true;
        QTest::newRow("handle of the engine's own") << false;
    }

    void folderSwappedForLinkDuringTransfer()
    {
        QFETCH(bool, handle);
        Resource r = resource(generatedBytes(2 * MiB, 41));
        r.bytesPerSecond = 512 * KiB;
        server.setResource("/file", r);
        const QString folder = dir->filePath("granted");
        const QString moved = dir->filePath("granted-moved");
        const QString elsewhere = dir->filePath("elsewhere");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(elsewhere));
        const QString target = folder + "/out.bin";
        // Either a handle that the caller opens on the folder and passes as the last argument
        // below, or none.
        FolderHandle opened = handle ? FolderHandle::open(folder) : FolderHandle();

        DownloadEngine e = engine();
        std::exception_ptr error;
        std::atomic<qint64> received{0};
        std::atomic<bool> finished{false};
        // A plain thread rather than Background, which cannot pass the folder handle.
        std::thread worker([&] {
            try {
                e.download(specFor(server.url("/file")), target, checkpoint(), 2, unlimited,
                           [&](const TransferProgress& p) { received = p.received; }, {}, opened.fd());
            } catch (...) {
                error = std::current_exception();
            }
            finished = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(received > 0 || finished, 10000);
        // Recorded now but checked only after join. A failed check returns at once, and destroying
        // a joinable std::thread that way would end the process.
        const bool swappedInTime = !finished;
        QVERIFY(QFile::rename(folder, moved));
        // The folder's path now leads to elsewhere.
        QVERIFY(QFile::link(elsewhere, folder));
        worker.join();
        QVERIFY2(swappedInTime, "the transfer ended before the folder was swapped");

        QVERIFY(!QFile::exists(elsewhere + "/out.bin"));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // The file is in the folder that was opened, wherever that folder is now, and the
        // transfer says so instead of claiming it is at the old path.
        QCOMPARE(sha256(fileBytes(moved + "/out.bin")), sha256(r.body));
        QVERIFY(holds<DownloadError>(error));
        // The error names the moved folder, where the file now is.
        QVERIFY2(describe(error).contains(moved), qPrintable(describe(error)));
    }

    // The job folder is opened once as the transfer begins. Swapped meanwhile for a link to
    // another folder, nothing is written through the link, and the transfer stops saying why.
    void jobFolderSwappedForLinkDuringTransfer()
    {
        Resource r = resource(generatedBytes(2 * MiB, 43));
        // The answer pauses after 256 KiB until releaseHeld is called.
        r.holdAfterBytes = 256 * KiB;
        r.holdRequests = 1;
        server.setResource("/file", r);
        const QString work = QFileInfo(checkpoint()).absolutePath();
        const QString elsewhere = dir->filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));

        DownloadEngine e = engine();
        // A ten-minute stall timeout keeps the held answer from being given up.
        e.tuning.timeouts.stall = 10min;
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 1, unlimited);
        // Once the server holds the answer, the transfer has begun and its job folder is open.
        QTRY_COMPARE_WITH_TIMEOUT(server.heldAnswers(), 1, 10000);
        // The work folder, which holds the checkpoint and the part file, is swapped for a link.
        QVERIFY(QFile::rename(work, dir->filePath("work-moved")));
        QVERIFY(QFile::link(elsewhere, work));
        // Data flows again after the swap.
        server.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 20000);
        job.join();

        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!QFile::exists(to()));
        QVERIFY(holds<DownloadError>(job.error()));
        // The error names the job folder by its path, in the engine's wording.
        QVERIFY2(describe(job.error()).contains(QStringLiteral("任务缓存文件夹“%1”").arg(work)),
                 qPrintable(describe(job.error())));
    }

    void replaceSource_data()
    {
        QTest::addColumn<QByteArray>("originalEtag");
        QTest::addColumn<QString>("oldLink");  // the job's link; its checkpoint is for "/old"
        QTest::addColumn<QString>("newLink"); // a path, or the part of the origin to change
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("refusal"); // a part of the refusal's text; empty = accepted

        const QByteArray same = generatedBytes(4 * MiB, 21);
        QByteArray altered = same;
        // One byte near the start is flipped; the row expects the content refusal.
        altered[100] = char(altered[100] ^ 0x5a);
        // Two bytes outside the three 64 KiB windows that are compared.
        QByteArray twoBytes = same;
        twoBytes[300 * KiB] = char(twoBytes[300 * KiB] ^ 0x5a);
        twoBytes[1500 * KiB] = char(twoBytes[1500 * KiB] ^ 0x5a);
        const QByteArray v1("\"v1\"");
        // The job's link and its replacement, which differs only in the query.
        const QString old("/old"), fresh("/old?token=2");
        // Every row keeps the same 4 MiB original and changes one thing about the new link's
        // answer: its ETag, its bytes, its size, its range support, its status, or where the link
        // points.
        QTest::newRow("same file, new query") << v1 << old << fresh << same << v1 << true << 200 << "";
        QTest::newRow("new link without etag") << v1 << old << fresh << same << QByteArray() << true << 200 << "ETag";
        QTest::newRow("weak etag") << v1 << old << fresh << same << QByteArray("W/\"v1\"") << true << 200 << "ETag";
        QTest::newRow("other etag") << v1 << old << fresh << same << QByteArray("\"v9\"") << true << 200 << "ETag";
        QTest::newRow("no etag anywhere, two bytes changed")
            << QByteArray() << old << fresh << twoBytes << QByteArray() << true << 200 << "ETag";
        QTest::newRow("no etag anywhere, same bytes")
            << QByteArray() << old << fresh << same << QByteArray() << true << 200 << "ETag";
        QTest::newRow("same etag, other bytes") << v1 << old << fresh << altered << v1 << true << 200 << "新链接与原下载内容不一致";
        QTest::newRow("other size") << v1 << old << fresh << same.left(3 * MiB) << v1 << true << 200 << "大小";
        QTest::newRow("no ranges") << v1 << old << fresh << same << v1 << false << 200 << "断点续传";
        QTest::newRow("gone") << v1 << old << fresh << same << v1 << true << 404 << "404";
        QTest::newRow("other path") << v1 << old << "/other?token=2" << same << v1 << true << 200 << "同一路径";
        QTest::newRow("other host") << v1 << old << "localhost" << same << v1 << true << 200 << "同一站点";
        QTest::newRow("other scheme") << v1 << old << "https" << same << v1 << true << 200 << "同一站点";
        QTest::newRow("other port") << v1 << old << "port" << same << v1 << true << 200 << "同一站点";
    }

    void replaceSource()
    {
        QFETCH(QByteArray, originalEtag);
        QFETCH(QString, oldLink);
        QFETCH(QString, newLink);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, etag);
        QFETCH(bool, ranges);
        QFETCH(int, status);
        QFETCH(QString, refusal);
        const QString fresh("/old?token=2");

        // The same bytes as the rows' "same" body, with the row's original ETag and no date.
        Resource original = resource(generatedBytes(4 * MiB, 21), originalEtag);
        original.lastModified.clear();
        original.bytesPerSecond = 3 * MiB;
        server.setResource("/old", original);
        // Leaves at least 2 MiB of progress under the old link.
        interrupt("/old", 2 * MiB, 2);
        // The old link now serves nothing, so any progress must be kept through the new one.
        server.removeResource("/old");
        const QByteArray savedCheckpoint = readWholeFile(checkpoint());
        const QByteArray savedPart = fileBytes(part());

        Resource replacement = resource(body, etag);
        replacement.lastModified.clear();
        replacement.ranges = ranges;
        replacement.status = status;
        // Served under both new paths, so a refusal comes from the check and not from a missing
        // resource.
        server.setResource("/old?token=2", replacement);
        server.setResource("/other?token=2", replacement);
        // Rows that name a path use it directly; the others take the fresh link and change its
        // host, scheme or port.
        QUrl newURL = server.url(newLink.startsWith('/') ? newLink : fresh);
        if (newLink == "localhost")
            newURL.setHost(newLink);
        else if (newLink == "https")
            newURL.setScheme(newLink);
        else if (newLink == "port")
            newURL.setPort(server.port() + 1);

        DownloadEngine e = engine();
        std::exception_ptr error;
        try {
            e.replaceSource(specFor(server.url(oldLink)), checkpoint(), newURL, unlimited);
        } catch (...) {
            error = std::current_exception();
        }
        // The part file is never changed, whether the link is accepted or not.
        QCOMPARE(fileBytes(part()), savedPart);
        if (!refusal.isEmpty()) {
            QVERIFY2(error, "a different or unverifiable file was accepted");
            QVERIFY2(describe(error).contains(refusal), qPrintable(describe(error)));
            // For rows with status 200 the refusal is of kind sourceMismatch; the 404 row fails
            // another way.
            if (status == 200) {
                QVERIFY(holds<DownloadError>(error));
                try {
                    std::rethrow_exception(error);
                } catch (const DownloadError& refused) {
                    QCOMPARE(refused.kind(), DownloadError::Kind::sourceMismatch);
                }
            }
            // A refusal leaves the checkpoint byte for byte as it was.
            QCOMPARE(readWholeFile(checkpoint()), savedCheckpoint);
            return;
        }
        QVERIFY2(!error, qPrintable(describe(error)));
        const TransferCheckpoint rebased = TransferCheckpoint::decode(readWholeFile(checkpoint()));
        // Accepted: the checkpoint now names the new link and keeps the old pieces.
        QCOMPARE(rebased.url, newURL.toString(QUrl::FullyEncoded));
        QCOMPARE(rebased.pieces, TransferCheckpoint::decode(savedCheckpoint).pieces);

        server.resetCounters();
        const auto resumed = download(fresh, 2);
        QVERIFY2(!resumed, qPrintable(describe(resumed)));
        QCOMPARE(sha256(fileBytes(to())), sha256(body));
        // The resume fetches less than the whole file.
        QVERIFY(server.bytesServed(fresh) < 4 * MiB);
    }

    // A checkpoint that holds no progress of the old link has nothing to protect: the same site
    // and path suffice, validators or not. Whatever it held never becomes progress of the new
    // link: the next download fetches the whole file.
    void replaceSourceWithoutProgress_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("nothing downloaded yet") << "empty";
        QTest::newRow("unreadable") << "garbage";
        QTest::newRow("progress of another link, the new one") << "other";
    }

    void replaceSourceWithoutProgress()
    {
        QFETCH(QString, stored);
        const QByteArray body = generatedBytes(2 * MiB, 22);
        Resource r = resource(body);
        server.setResource("/old?token=2", r);
        // The work folder must exist before the checkpoint is written into it.
        QVERIFY(QDir().mkpath(QFileInfo(checkpoint()).absolutePath()));
        TransferCheckpoint cp;
        // A checkpoint of the old link with no pieces.
        cp.url = server.url("/old").toString(QUrl::FullyEncoded);
        // Pieces are (start, end, position), so one piece of 0 to 2 MiB at position 2 MiB - 1
        // claims the whole file under the new link's URL, over a part file of other bytes.
        if (stored == "other") {
            // Claims the whole file under the new link, with its validator, over other bytes.
            cp = TransferCheckpoint{server.url("/old?token=2").toString(QUrl::FullyEncoded), 2 * MiB, true,
                                    QStringLiteral("\"v1\""), {}, {{0, 2 * MiB, 2 * MiB - 1}}, {}, {}};
            writeNewFile(generatedBytes(2 * MiB, 23), part());
        }
        // Text that cannot be parsed stands in for the garbage row.
        writeNewFile(stored == "garbage" ? QByteArray("{not json") : cp.encode(), checkpoint());

        DownloadEngine e = engine();
        e.replaceSource(specFor(server.url("/old")), checkpoint(), server.url("/old?token=2"), unlimited);
        const TransferCheckpoint rebased = TransferCheckpoint::decode(readWholeFile(checkpoint()));
        QCOMPARE(rebased.url, server.url("/old?token=2").toString(QUrl::FullyEncoded));
        // Every row ends with no progress.
        QCOMPARE(rebased.doneBytes(), 0);
        server.resetCounters();
        const auto error = download("/old?token=2", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(body));
        // The whole 2 MiB are fetched.
        QCOMPARE(server.bytesServed("/old?token=2"), body.size());

        // Another path is refused all the same, and nothing changes.
        const QByteArray kept = readWholeFile(checkpoint());
        // A different path is refused even when there is no progress to protect.
        QVERIFY_THROWS_EXCEPTION(DownloadError, e.replaceSource(specFor(server.url("/old?token=2")), checkpoint(),
                                                                server.url("/elsewhere"), unlimited));
        QCOMPARE(readWholeFile(checkpoint()), kept);
    }

    void connectivityClassification_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("connectivity");
        // Before any answer the network is to blame; once a status line came, the server.
        QTest::newRow("refused port") << "refused" << false << true;
        QTest::newRow("reset before any answer") << "/reset-early" << false << true;
        QTest::newRow("stalled after the head") << "/stall" << false << false;
        QTest::newRow("reset after the head") << "/reset-late" << false << false;
        QTest::newRow("interim answers only") << "/interim" << false << false;
        QTest::newRow("malformed chunk") << "/bad-chunk" << false << false;
        QTest::newRow("404") << "/missing" << false << false;
        QTest::newRow("cancelled") << "/slow" << true << false;
        QTest::newRow("bad scheme") << "ftp://127.0.0.1/file" << false << false;
        QTest::newRow("redirect to another scheme") << "/to-ftp" << false << false;
        QTest::newRow("redirect loop") << "/loop" << false << false;
    }

    void connectivityClassification()
    {
        QFETCH(QString, url);
        QFETCH(bool, cancel);
        QFETCH(bool, connectivity);

        Resource stall = resource(generatedBytes(MiB));
        // Nothing arrives: an attempt that kept bytes would count as progress.
        stall.stallAfterBytes = 0;
        server.setResource("/stall", stall);
        Resource slow = resource(generatedBytes(MiB));
        slow.bytesPerSecond = 100 * KiB;
        server.setResource("/slow", slow);
        Resource toFtp;
        toFtp.status = 302;
        toFtp.location = "ftp://127.0.0.1/file";
        server.setResource("/to-ftp", toFtp);
        Resource loop;
        loop.status = 302;
        loop.location = "/loop";
        server.setResource("/loop", loop);
        Resource interim;
        interim.endlessInterim = true;
        server.setResource("/interim", interim);
        Resource early = resource(generatedBytes(MiB));
        early.resetBeforeAnswer = true;
        server.setResource("/reset-early", early);
        Resource late = resource(generatedBytes(MiB));
        // The connection is cut with a reset right after the head.
        late.dropAfterBytes = 0;
        late.resetOnDrop = true;
        server.setResource("/reset-late", late);
        Resource badChunk = resource(generatedBytes(MiB));
        badChunk.chunked = true;
        badChunk.malformedChunk = true;
        server.setResource("/bad-chunk", badChunk);

        QString target = url;
        // The probe's port is freed once the probe goes out of scope at the end of this block, so
        // nothing listens there.
        if (url == "refused") {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            target = QStringLiteral("http://127.0.0.1:%1/file").arg(probe.serverPort());
        } else if (url.startsWith('/')) {
            target = server.url(url).toString();
        }

        DownloadEngine e = engine();
        DownloadSpec spec = specFor(QUrl(target));
        // The link exactly as written, including the ftp one.
        spec.url = target;
        // One connection when cancelling, two otherwise.
        Background job(e, spec, to(), checkpoint(), cancel ? 1 : 2, unlimited);
        if (cancel) {
            QTRY_VERIFY_WITH_TIMEOUT(job.received() > 0, 10000);
            job.cancel();
        }
        // A server that keeps the connection busy without answering must not hold it forever.
        QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 20000);
        job.join();
        const std::exception_ptr error = job.error();
        QVERIFY(error);
        QVERIFY(!describe(error).isEmpty());
        // Only the refused port and the reset before any answer put the blame on the network.
        QCOMPARE(TransferRetryPolicy::isConnectivityFailure(error), connectivity);
        QVERIFY(!QFile::exists(to()));
    }

    void checkGivesUpOnInterimAnswers()
    {
        // The one-shot request behind link checks, against a server that only ever says "102".
        Resource interim;
        interim.endlessInterim = true;
        server.setResource("/interim", interim);
        std::stop_source stop;
        std::atomic<bool> done{false};
        std::exception_ptr error;
        std::thread check([&] {
            try {
                // A ranged one-shot request with short timeouts, run on its own thread so the test
                // can give up on it.
                http::fetch(server.url("/interim"), {}, std::make_pair(qint64(0), qint64(0)), 1, unlimited,
                            stop.get_token(), http::Timeouts{3000ms, 500ms});
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        });
        // Waits up to 20 s. The stop then ends a check that is still running, and join comes
        // before the verdict so the thread never outlives the test.
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, 20000);
        stop.request_stop();
        check.join();
        QVERIFY(ended);
        // The server is there and answers, only never with a result: its fault, not the network's.
        QVERIFY2(!TransferRetryPolicy::isConnectivityFailure(error), qPrintable(describe(error)));
        // The message says the server sent only interim answers.
        QVERIFY2(describe(error).contains("服务器只发送中间应答"), qPrintable(describe(error)));
    }

    void limiterKeepsRate_data()
    {
        QTest::addColumn<int>("transfers");
        QTest::newRow("one transfer") << 1;
        QTest::newRow("two transfers share it") << 2;
    }

    void limiterKeepsRate()
    {
        QFETCH(int, transfers);
        // 2 MiB in total, split across the transfers.
        const qint64 each = 2 * MiB / transfers;
        // 4 MiB/s shared by all transfers.
        TransferLimiter limiter(4 * MiB);
        std::vector<std::unique_ptr<QTemporaryDir>> folders;
        std::vector<std::unique_ptr<Background>> jobs;
        DownloadEngine e = engine();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < transfers; ++i) {
            const QString path = QStringLiteral("/limited-%1").arg(i);
            server.setResource(path, resource(generatedBytes(each, quint32(30 + i))));
            // Each transfer gets its own folder, destination and checkpoint.
            folders.push_back(std::make_unique<QTemporaryDir>());
            jobs.push_back(std::make_unique<Background>(e, specFor(server.url(path)), folders.back()->filePath("out"),
                                                        folders.back()->filePath("w/checkpoint.json"), 4, limiter));
        }
        for (auto& job : jobs) {
            QTRY_VERIFY_WITH_TIMEOUT(job->finished(), 20000);
            QVERIFY2(!job->error(), qPrintable(describe(job->error())));
        }
        // 2 MiB at 4 MiB/s, less the first burst: well above 0.3 s.
        QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
    }

    void limiterUpdateAppliesAtOnce()
    {
        const Resource r = resource(generatedBytes(2 * MiB, 40));
        server.setResource("/file", r);
        TransferLimiter limiter(32 * KiB); // alone this would take a minute
        DownloadEngine e = engine();
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 2, limiter);
        QTRY_VERIFY_WITH_TIMEOUT(job.received() > 0, 10000);
        QVERIFY(!job.finished());
        // Lifts the limit while the transfer runs.
        limiter.update(0);
        QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 10000);
        QVERIFY2(!job.error(), qPrintable(describe(job.error())));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
    }

    void progressIsThrottled()
    {
        Resource r = resource(generatedBytes(2 * MiB, 3));
        r.bytesPerSecond = 2 * MiB;
        server.setResource("/file", r);
        QList<TransferProgress> reports;
        QElapsedTimer timer;
        timer.start();
        // One connection, 2 MiB at 2 MiB/s: about one second.
        const auto error = download("/file", 1, engine(), &reports);
        QVERIFY2(!error, qPrintable(describe(error)));
        const double seconds = timer.elapsed() / 1000.0;
        // At most twelve reports a second, plus three: a 1.0 s run allows 15.
        QVERIFY2(reports.size() <= int(seconds * 12) + 3, qPrintable(QString::number(reports.size())));
        QVERIFY(reports.size() >= 3);
        qint64 previous = 0;
        for (const auto& p : reports) {
            QVERIFY(p.received >= previous);
            // Until the first answer the total is unknown and nothing has been received.
            QVERIFY(p.total == 2 * MiB || (p.total < 1 && p.received == 0));
            QCOMPARE(p.phase, TransferPhase::downloading);
            previous = p.received;
        }
        QCOMPARE(reports.last().received, 2 * MiB);
        // At least one report carries a speed.
        QVERIFY(std::any_of(reports.begin(), reports.end(), [](const auto& p) { return p.speed > 0; }));
    }

    void requestHeaders()
    {
        server.setResource("/file", resource(generatedBytes(10 * KiB)));
        DownloadSpec spec = specFor(server.url("/file"));
        spec.headers = QMap<QString, QString>{{"X-Token", "abc"},
                                              {"Cookie", "session=1"},
                                              {"Host", "evil.example"},
                                              {"Connection", "close"},
                                              {"Range", "bytes=5-"},
                                              {"If-None-Match", "\"v1\""}};
        DownloadEngine e = engine();
        // One connection, so exactly one request.
        e.download(spec, to(), checkpoint(), 1, unlimited, {});
        const auto requests = server.requests("/file");
        QCOMPARE(requests.size(), 1);
        const auto& h = requests.first().headers;
        QCOMPARE(h.value("x-token"), QByteArray("abc"));
        QCOMPARE(h.value("cookie"), QByteArray("session=1"));
        // The Host header given is replaced by the server's real host and port.
        QCOMPARE(h.value("host"), QStringLiteral("127.0.0.1:%1").arg(server.port()).toLatin1());
        // A caller's Connection: close is dropped.
        QVERIFY(h.value("connection").toLower() != "close");
        // A caller's Range is replaced by the engine's own, bytes=0-.
        QCOMPARE(h.value("range"), QByteArray("bytes=0-"));
        // If-None-Match is not sent.
        QVERIFY(!h.contains("if-none-match"));
        QCOMPARE(fileBytes(to()).size(), 10 * KiB);
    }

    void unsafeHeadersAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        // Each row puts a character into the name or the value that could split header lines or
        // end the name early.
        QTest::newRow("CR LF in value") << "X-A" << "1\r\nX-Injected: yes";
        QTest::newRow("LF in name") << "X-A\nX-B" << "1";
        QTest::newRow("NUL in value") << "X-A" << QString(QChar(0)) + "x";
        QTest::newRow("colon in name") << "X-A: b" << "1";
    }

    void unsafeHeadersAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        server.setResource("/file", resource(generatedBytes(KiB)));
        DownloadSpec spec = specFor(server.url("/file"));
        spec.headers = QMap<QString, QString>{{name, value}};
        DownloadEngine e = engine();
        std::exception_ptr error;
        try {
            e.download(spec, to(), checkpoint(), 1, unlimited, {});
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY(holds<DownloadError>(error));
        // Refused before anything is sent, and nothing appears at the destination.
        QCOMPARE(server.requestCount(), 0);
        QVERIFY(!QFile::exists(to()));
    }

    void redirectIsFollowed()
    {
        const Resource r = resource(generatedBytes(3 * MiB, 12));
        server.setResource("/file", r);
        Resource hop;
        hop.status = 302;
        hop.location = "/file";
        server.setResource("/short", hop);
        // Three connections follow the redirect.
        const auto error = download("/short", 3);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
    }

    void redirectToAnotherSchemeFailsAtOnce_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("download"); // else the one-shot request behind link checks
        // Rows with download true run a full download; the others use http::fetch.
        QTest::newRow("data:, download") << QByteArray("data:text/plain,hello") << true;
        QTest::newRow("data:, one-shot request") << QByteArray("data:text/plain,hello") << false;
        QTest::newRow("file:, download") << QByteArray("file:///etc/passwd") << true;
        QTest::newRow("ftp:, download") << QByteArray("ftp://127.0.0.1/file") << true;
    }

    void redirectToAnotherSchemeFailsAtOnce()
    {
        QFETCH(QByteArray, location);
        QFETCH(bool, download);
        Resource moved;
        moved.status = 301;
        moved.location = location;
        server.setResource("/moved", moved);
        std::exception_ptr error;
        try {
            if (download)
                engine().download(specFor(server.url("/moved")), to(), checkpoint(), 2, unlimited, {});
            else
                http::fetch(server.url("/moved"), {}, std::nullopt, KiB, unlimited, {});
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY(holds<DownloadError>(error));
        QVERIFY2(describe(error).contains("不是 http 或 https"), qPrintable(describe(error)));
        // The redirect is refused on first sight: a single request and no retries.
        QCOMPARE(server.requestCount("/moved"), 1);
        QVERIFY(!QFile::exists(to()));
        QVERIFY(!QFile::exists(part()));
    }

    void unusableCheckpointStartsOver_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("garbage") << QByteArray("{not json");
        // A checkpoint of another URL that claims the whole file.
        QTest::newRow("another link") << TransferCheckpoint{"http://127.0.0.1:1/other", 2 * MiB, true, {}, {},
                                                            {{0, 2 * MiB, 2 * MiB}}, {}, {}}
                                             .encode();
        // Byte 4 lies in neither piece.
        QTest::newRow("pieces with a gap") << QByteArray(
            R"({"format":1,"url":"x","size":10,"ranges":true,"pieces":[[0,4,4],[5,10,5]]})");
    }

    void unusableCheckpointStartsOver()
    {
        QFETCH(QByteArray, stored);
        const Resource r = resource(generatedBytes(2 * MiB, 14));
        server.setResource("/file", r);
        QVERIFY(QDir().mkpath(QFileInfo(checkpoint()).absolutePath()));
        writeNewFile(stored, checkpoint());
        // A part file of other bytes, matching the 2 MiB size.
        writeNewFile(generatedBytes(2 * MiB, 99), part());
        const auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // Exactly 2 MiB served: nothing from the unusable part file was kept.
        QCOMPARE(server.bytesServed("/file"), 2 * MiB);
    }

    void checkpointCodec_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        // Pieces are [start, end, position]: [0,4,2] spans bytes 0 to 4 and holds 2 of them.
        QTest::newRow("resumable") << quoted("{'format':1,'url':'u','size':10,'ranges':true,'etag':'\\'e\\'','pieces':[[0,4,2],[4,10,10]]}") << true;
        QTest::newRow("plain stream") << quoted("{'format':1,'url':'u','size':-1,'ranges':false,'pieces':[]}") << true;
        QTest::newRow("served by a mirror") << quoted("{'format':1,'url':'u','size':10,'ranges':true,'etag':'\\'e\\'','location':'http://m.example/f','pieces':[[0,10,3]]}") << true;
        QTest::newRow("other format") << quoted("{'format':2,'url':'u','size':10,'ranges':true,'pieces':[[0,10,0]]}") << false;
        // The pieces overlap in bytes 4 and 5.
        QTest::newRow("overlap") << quoted("{'format':1,'url':'u','size':10,'ranges':true,'pieces':[[0,6,0],[4,10,4]]}") << false;
        // The pieces stop at 9 of the 10 bytes.
        QTest::newRow("short of size") << quoted("{'format':1,'url':'u','size':10,'ranges':true,'pieces':[[0,9,0]]}") << false;
        // A position of 11 lies past the piece's end of 10.
        QTest::newRow("position past end") << quoted("{'format':1,'url':'u','size':10,'ranges':true,'pieces':[[0,10,11]]}") << false;
        // The size must be a number, not a string.
        QTest::newRow("string size") << quoted("{'format':1,'url':'u','size':'10','ranges':true,'pieces':[[0,10,0]]}") << false;
    }

    void checkpointCodec()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        try {
            const TransferCheckpoint cp = TransferCheckpoint::decode(text);
            QVERIFY(valid);
            // A valid checkpoint survives encode and decode unchanged.
            QCOMPARE(TransferCheckpoint::decode(cp.encode()), cp);
        } catch (const FormatError&) {
            QVERIFY(!valid);
        }
    }

    void mirrorRedirectorResume_data()
    {
        QTest::addColumn<QString>("savedMirror"); // what the mirror that served the saved bytes does now
        QTest::newRow("still serves the file") << "same";
        QTest::newRow("serves it under another ETag") << "other etag";
        QTest::newRow("gone") << "gone";
        QTest::newRow("the job's link replaced meanwhile") << "link replaced";
    }

    // The link sends each request to the next of three mirrors: the same bytes under their own
    // ETags. A resume asks the mirror that served the saved bytes, not the link, which would
    // lead to another mirror and throw the progress away.
    void mirrorRedirectorResume()
    {
        QFETCH(QString, savedMirror);
        const QByteArray body = generatedBytes(4 * MiB, 50);
        QList<QByteArray> mirrors;
        for (int i = 1; i <= 3; ++i) {
            // Same body on every mirror, each with its own ETag.
            Resource m = resource(body, "\"mirror-" + QByteArray::number(i) + '"');
            m.lastModified.clear();
            m.bytesPerSecond = 2 * MiB;
            const QString path = QStringLiteral("/m%1").arg(i);
            server.setResource(path, m);
            // On another host name than the link's, so that credential headers must stay behind.
            mirrors.append(QStringLiteral("http://localhost:%1%2").arg(server.port()).arg(path).toLatin1());
        }
        Resource redirector;
        redirector.status = 302;
        // Successive requests to the redirector are sent to the next location in this list.
        redirector.locations = mirrors;
        server.setResource("/mirror", redirector);

        DownloadSpec spec = specFor(server.url("/mirror"));
        // Header names come in mixed case, and the checks below find them whatever their case.
        spec.headers = QMap<QString, QString>{{"Cookie", "session=1"},
                                              {"authorization", "Bearer x"},
                                              {"PROXY-AUTHORIZATION", "Basic y"},
                                              {"X-Token", "abc"}};
        DownloadEngine e = engine();
        // 256 KiB minimum pieces, so the 4 MiB splits among four connections.
        e.tuning.minPieceSize = 256 * KiB;
        {
            Background job(e, spec, to(), checkpoint(), 4, unlimited);
            QTRY_VERIFY_WITH_TIMEOUT(job.received() >= MiB || job.finished(), 10000);
            QVERIFY(!job.finished());
            job.cancel();
            job.join();
            QVERIFY(holds<CancelledError>(job.error()));
        }
        // One attempt follows the link once and stays with the mirror it led to.
        QCOMPARE(server.requestCount("/mirror"), 1);
        QSet<QByteArray> used;
        for (const auto& request : server.requests()) {
            if (request.path != "/mirror")
                used.insert(request.path);
        }
        // Exactly one mirror was used.
        QCOMPARE(used.size(), 1);
        const QString first = QString::fromLatin1(*used.begin());
        QVERIFY(server.maxConcurrentRequests(first) >= 2);
        // The checkpoint keeps the job's own link, and where its bytes came from.
        const TransferCheckpoint paused = TransferCheckpoint::decode(readWholeFile(checkpoint()));
        QCOMPARE(paused.url, server.url("/mirror").toString(QUrl::FullyEncoded));
        // The mirror that served the bytes is saved as location.
        QCOMPARE(paused.location, QStringLiteral("http://localhost:%1%2").arg(server.port()).arg(first));
        QVERIFY(paused.doneBytes() >= MiB);

        // Every mirror serves again, now at full speed.
        for (int i = 1; i <= 3; ++i) {
            Resource m = resource(body, "\"mirror-" + QByteArray::number(i) + '"');
            m.lastModified.clear();
            server.setResource(QStringLiteral("/m%1").arg(i), m);
        }
        // The saved mirror serves under the checkpoint's ETag, or under a renewed one, or answers
        // 404, as the row says.
        Resource saved = resource(body, paused.etag->toLatin1());
        saved.lastModified.clear();
        if (savedMirror == "other etag")
            saved.etag = "\"mirror-renewed\"";
        else if (savedMirror == "gone")
            saved.status = 404;
        server.setResource(first, saved);
        QString link = "/mirror";
        if (savedMirror == "link replaced") {
            // A fresh link that serves the file itself: the mirror of the old one is forgotten.
            link = "/mirror?token=2";
            server.setResource(link, saved);
            e.replaceSource(spec, checkpoint(), server.url(link), unlimited);
            // Replacing the link drops the saved mirror location.
            QCOMPARE(TransferCheckpoint::decode(readWholeFile(checkpoint())).location, std::nullopt);
            spec.url = server.url(link).toString(QUrl::FullyEncoded);
        }

        server.resetCounters();
        std::exception_ptr error;
        try {
            e.download(spec, to(), checkpoint(), 4, unlimited, {});
        } catch (...) {
            error = std::current_exception();
        }
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(body));
        // The checkpoint's url stays the spec's link.
        QCOMPARE(TransferCheckpoint::decode(readWholeFile(checkpoint())).url, spec.url);
        const auto resumed = server.requests();
        QVERIFY(!resumed.isEmpty());
        if (savedMirror == "same") {
            QCOMPARE(server.requestCount("/mirror"), 0);
            // Every resume request went to the saved mirror, with If-Range set to its ETag.
            for (const auto& request : resumed) {
                QCOMPARE(request.path, first.toLatin1());
                QCOMPARE(request.headers.value("if-range"), paused.etag->toLatin1());
            }
            // Less than the whole file came again.
            QVERIFY(server.bytesServed(first) < 4 * MiB);
        } else if (savedMirror == "link replaced") {
            // Neither the old mirror nor the redirector is asked.
            QCOMPARE(server.requestCount(first), 0);
            QCOMPARE(server.requestCount("/mirror"), 0);
            QVERIFY(server.bytesServed(link) < 4 * MiB);
        } else {
            // Asked first, it no longer serves those bytes: the link is followed again.
            QCOMPARE(resumed.first().path, first.toLatin1());
            QVERIFY(server.requestCount("/mirror") >= 1);
        }
        for (const auto& request : resumed) {
            const bool home = request.headers.value("host").startsWith("127.0.0.1");
            QCOMPARE(request.headers.contains("cookie"), home);
            QCOMPARE(request.headers.contains("authorization"), home);
            QCOMPARE(request.headers.contains("proxy-authorization"), home);
            QCOMPARE(request.headers.value("x-token"), QByteArray("abc"));
        }
    }

    void credentialsNeverFollowARedirectElsewhere_data()
    {
        QTest::addColumn<QString>("via");
        QTest::addColumn<bool>("hopAtHome");     // the link first redirects on its own host
        QTest::addColumn<bool>("firstAnswered"); // the link's host answers the first request itself
        QTest::addColumn<int>("connections");
        QTest::newRow("download, link redirects") << "download" << false << false << 4;
        QTest::newRow("download, via its own host") << "download" << true << false << 1;
        // The link's host serves the first piece; every later ranged request is sent on.
        QTest::newRow("download, piece requests redirected") << "download" << false << true << 4;
        QTest::newRow("fetch, link redirects") << "fetch" << false << false << 1;
        QTest::newRow("fetch, via its own host") << "fetch" << true << false << 1;
    }

    // libcurl would take a custom Proxy-Authorization along to the other host.
    void credentialsNeverFollowARedirectElsewhere()
    {
        QFETCH(QString, via);
        QFETCH(bool, hopAtHome);
        QFETCH(bool, firstAnswered);
        QFETCH(int, connections);
        // Another port makes another origin.
        HttpTestServer elsewhere; // another port: another origin
        QVERIFY(elsewhere.start());
        const Resource file = resource(generatedBytes(2 * MiB, 80));
        elsewhere.setResource("/file", file);
        Resource away;
        away.status = 302;
        away.location = elsewhere.url("/file").toEncoded();
        Resource link = away;
        // /link leads to /home on the same host, which leads to the other server.
        if (hopAtHome) {
            server.setResource("/home", away);
            link.location = "/home";
        } else if (firstAnswered) {
            // /link serves the file for the first request and redirects every later one.
            link = file;
            link.changeAfterRequests = 1;
            link.next = std::make_shared<Resource>(away);
        }
        server.setResource("/link", link);

        DownloadSpec spec = specFor(server.url("/link"));
        spec.headers = QMap<QString, QString>{
            {"Cookie", "session=1"}, {"Authorization", "Bearer x"}, {"Proxy-Authorization", "Basic y"}, {"X-Token", "abc"}};
        if (via == "download") {
            DownloadEngine e = engine();
            // 256 KiB pieces, so later pieces are requested through the redirect.
            e.tuning.minPieceSize = 256 * KiB;
            e.download(spec, to(), checkpoint(), connections, unlimited, {});
            QCOMPARE(sha256(fileBytes(to())), sha256(file.body));
            QCOMPARE(TransferCheckpoint::decode(readWholeFile(checkpoint())).url, spec.url);
        } else {
            // Bytes 100 to 100 + 64 KiB - 1, fetched through the redirect.
            const http::Response got = http::fetch(server.url("/link"), http::requestHeaderLines(spec.headers),
                                                   std::make_pair(100LL, 100 + 64 * KiB - 1), MiB, unlimited, {});
            QCOMPARE(got.head.status(), 206);
            QCOMPARE(got.body, file.body.mid(100, 64 * KiB));
        }

        // Requests to the link's own host carry every credential header.
        for (const auto& request : server.requests()) {
            QCOMPARE(request.headers.value("cookie"), QByteArray("session=1"));
            QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer x"));
            QCOMPARE(request.headers.value("proxy-authorization"), QByteArray("Basic y"));
        }
        const auto sent = elsewhere.requests();
        QVERIFY(!sent.isEmpty());
        // The first piece came from home, so at least two piece requests went to the other server.
        if (firstAnswered)
            QVERIFY(sent.size() >= 2);
        for (const auto& request : sent) {
            QVERIFY(!request.headers.contains("cookie"));
            QVERIFY(!request.headers.contains("authorization"));
            QVERIFY(!request.headers.contains("proxy-authorization"));
            QCOMPARE(request.headers.value("x-token"), QByteArray("abc"));
            QVERIFY(request.headers.value("range").startsWith("bytes="));
            // The ETag from the home answer goes along with the ranges asked of the other server.
            if (firstAnswered)
                QCOMPARE(request.headers.value("if-range"), QByteArray("\"v1\""));
        }
    }

    // A redirect taken over from libcurl counts against the same limit of ten.
    void redirectLimitCountsEveryHop_data()
    {
        QTest::addColumn<int>("homeHops"); // redirects on the link's host before the one elsewhere
        QTest::addColumn<bool>("completes");
        QTest::newRow("ten in all") << 8 << true;
        QTest::newRow("eleven in all") << 9 << false;
    }

    void redirectLimitCountsEveryHop()
    {
        QFETCH(int, homeHops);
        QFETCH(bool, completes);
        HttpTestServer elsewhere;
        QVERIFY(elsewhere.start());
        elsewhere.setResource("/file", resource("payload"));
        Resource last;
        last.status = 302;
        last.location = "/file";
        elsewhere.setResource("/hop", last);
        // /h0 to /h{homeHops} redirect in a chain, the last one to /hop on the other server, which
        // sends on to /file. That makes homeHops + 2 redirects: 8 gives ten, 9 gives eleven.
        for (int i = 0; i <= homeHops; ++i) {
            Resource hop;
            hop.status = 302;
            hop.location = i < homeHops ? "/h" + QByteArray::number(i + 1) : elsewhere.url("/hop").toEncoded();
            server.setResource(QStringLiteral("/h%1").arg(i), hop);
        }
        std::exception_ptr error;
        try {
            // A credential header, which must not reach the other server.
            const http::Response got = http::fetch(server.url("/h0"), {"Cookie: s=1"}, std::nullopt, KiB, unlimited, {});
            QCOMPARE(got.body, QByteArray("payload"));
        } catch (...) {
            error = std::current_exception();
        }
        QCOMPARE(!error, completes);
        if (error)
            QVERIFY2(describe(error).contains("重定向次数过多"), qPrintable(describe(error)));
        // Both rows reach the other server.
        QVERIFY(!elsewhere.requests().isEmpty());
        for (const auto& request : elsewhere.requests())
            QVERIFY(!request.headers.contains("cookie"));
    }

    void credentialHeadersStayWithTheirHost_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("credentials");
        // The case of the host and an explicit default port 80 leave the origin unchanged, and so
        // do path and query.
        QTest::newRow("same origin") << "http://a.example/x" << "http://A.example:80/y?z" << true;
        QTest::newRow("other host") << "http://a.example/x" << "http://b.example/x" << false;
        QTest::newRow("sub-domain") << "http://a.example/x" << "http://cdn.a.example/x" << false;
        QTest::newRow("other port") << "http://a.example/x" << "http://a.example:8080/x" << false;
        QTest::newRow("other scheme") << "https://a.example/x" << "http://a.example/x" << false;
    }

    void credentialHeadersStayWithTheirHost()
    {
        QFETCH(QString, origin);
        QFETCH(QString, target);
        QFETCH(bool, credentials);
        const QList<QByteArray> lines = http::requestHeaderLines(QMap<QString, QString>{
            {"Cookie", "a=1"}, {"AUTHORIZATION", "b"}, {"proxy-Authorization", "c"}, {"X-Token", "d"}, {"Referer", ""}});
        const QList<QByteArray> sent = http::headerLinesFor(lines, QUrl(origin), QUrl(target));
        if (credentials) {
            QCOMPARE(sent, lines);
        } else {
            // Only the two non-credential headers remain, in input order. An empty value is
            // written as the name followed by a semicolon, libcurl's form for an empty header.
            QCOMPARE(sent, (QList<QByteArray>{"Referer;", "X-Token: d"}));
        }
    }

    // A link on another host is refused before anything is asked of it, so the job's
    // credential headers never travel there.
    void replacedLinkCheckKeepsCredentialsHome()
    {
        Resource original = resource(generatedBytes(2 * MiB, 60));
        original.bytesPerSecond = 2 * MiB;
        server.setResource("/old", original);
        interrupt("/old", MiB, 2);
        DownloadSpec old = specFor(server.url("/old"));
        old.headers = QMap<QString, QString>{{"Cookie", "session=1"}, {"X-Token", "abc"}};
        // The same server under another host name.
        const QUrl elsewhere(QStringLiteral("http://localhost:%1/old").arg(server.port()));
        server.resetCounters();
        DownloadEngine e = engine();
        QVERIFY_THROWS_EXCEPTION(DownloadError, e.replaceSource(old, checkpoint(), elsewhere, unlimited));
        // No request at all, under either name.
        QCOMPARE(server.requestCount(), 0);
    }

    void retryRule_data()
    {
        QTest::addColumn<bool>("ranges");
        QTest::addColumn<qint64>("dropAfter");
        QTest::addColumn<bool>("completes");
        QTest::addColumn<QString>("text");
        // Every answer is cut after 700 kB: each attempt keeps new bytes, so the file arrives.
        QTest::newRow("ranged, every answer cut") << true << 700 * 1000LL << true << QString();
        // Without ranges nothing is kept: a few attempts, then a clear refusal.
        QTest::newRow("no ranges, every answer cut") << false << 2 * MiB << false << "不支持断点续传";
        // Nothing ever arrives: the server, reachable, always closes early.
        QTest::newRow("ranged, every answer empty") << true << qint64(0) << false << "提前";
    }

    void retryRule()
    {
        QFETCH(bool, ranges);
        QFETCH(qint64, dropAfter);
        QFETCH(bool, completes);
        QFETCH(QString, text);
        Resource r = resource(generatedBytes(3 * MiB, 61));
        r.ranges = ranges;
        r.dropAfterBytes = dropAfter;
        server.setResource("/file", r);
        DownloadEngine e = engine();
        const auto error = download("/file", 4, e);
        if (completes) {
            QVERIFY2(!error, qPrintable(describe(error)));
            QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
            return;
        }
        QVERIFY(error);
        QVERIFY2(describe(error).contains(text), qPrintable(describe(error)));
        // The server was reachable, so the failure is not put on the network.
        QVERIFY(!TransferRetryPolicy::isConnectivityFailure(error));
        // A few attempts per connection, not an endless loop.
        QVERIFY2(server.requestCount("/file") <= 4 * e.tuning.maxAttempts + 1,
                 qPrintable(QString::number(server.requestCount("/file"))));
    }

    void errorTexts_data()
    {
        QTest::addColumn<Resource>("faults");
        QTest::addColumn<QString>("text"); // empty: the download completes
        Resource huge;
        huge.hugeHeaderBytes = 200 * KiB;
        // A single header line of 200 KiB.
        QTest::newRow("header over 100 KB") << huge << "应答头";
        Resource many;
        many.fillerHeaders = 40000;
        // 40,000 short header lines.
        QTest::newRow("head over 300 KB in short lines") << many << "应答头";
        Resource excess;
        excess.excessBytes = 100;
        // Extra bytes past the stated length do not spoil the download.
        QTest::newRow("bytes past Content-Length") << excess << QString();
        // Nothing asked for an encoding: the bytes are kept as served, never decoded.
        Resource encoded;
        encoded.extraHeaders.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        QTest::newRow("Content-Encoding unasked") << encoded << QString();
        Resource badChunk;
        badChunk.chunked = true;
        badChunk.malformedChunk = true;
        QTest::newRow("malformed chunk size") << badChunk << "服务器返回的分块数据格式错误";
        Resource interim;
        interim.endlessInterim = true;
        QTest::newRow("interim answers only") << interim << "服务器只发送中间应答，没有给出结果";
        Resource cut;
        cut.dropAfterBytes = 0;
        cut.resetOnDrop = true;
        QTest::newRow("reset after the head") << cut << "服务器在应答中途中断了连接";
    }

    void errorTexts()
    {
        QFETCH(Resource, faults);
        QFETCH(QString, text);
        Resource r = faults;
        // The row's faults, served with a 3 MiB body and a strong ETag.
        r.body = generatedBytes(3 * MiB, 62);
        r.etag = "\"v1\"";
        server.setResource("/file", r);
        const auto error = download("/file", 4);
        if (text.isEmpty()) {
            QVERIFY2(!error, qPrintable(describe(error)));
            QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
            return;
        }
        QVERIFY(error);
        const QString said = describe(error);
        QVERIFY2(said.contains(text), qPrintable(said));
        // The text shows no raw C++ exception wording.
        QVERIFY(!said.contains("std::"));
        QVERIFY(!TransferRetryPolicy::isConnectivityFailure(error));
    }

    void slowDiskStillStopsAndReports()
    {
        // A disk writing 10 MB/s behind 16 fast connections.
        Resource r = resource(generatedBytes(64 * MiB, 63));
        server.setResource("/file", r);
        DownloadEngine e = engine();
        // 100 ms per MiB, a disk of about 10 MiB/s.
        e.tuning.slowDiskPerMiB = 100ms;
        // Small pieces spread the 64 MiB across sixteen connections.
        e.tuning.minPieceSize = 256 * KiB;
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 16, unlimited);
        QTRY_VERIFY_WITH_TIMEOUT(job.received() >= 4 * MiB || job.finished(), 20000);
        QVERIFY(!job.finished());
        // Progress keeps coming while the disk lags behind the network.
        const int before = job.reports();
        // At least five more reports within two seconds.
        QTRY_VERIFY_WITH_TIMEOUT(job.reports() >= before + 5, 2000);
        QElapsedTimer stopping;
        stopping.start();
        job.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 10000);
        // Stopping takes under a second, even with writes still queued.
        QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
        QVERIFY(holds<CancelledError>(job.error()));
        // What the checkpoint claims is on the disk.
        const TransferCheckpoint saved = TransferCheckpoint::decode(readWholeFile(checkpoint()));
        const QByteArray written = fileBytes(part());
        // For each piece, the bytes claimed from start to position match the body.
        for (const auto& p : saved.pieces)
            QVERIFY(written.mid(p.start, p.position - p.start) == r.body.mid(p.start, p.position - p.start));
    }

    void wrongRangesAreRefused_data()
    {
        QTest::addColumn<qint64>("firstShift");
        QTest::addColumn<qint64>("laterShift");
        QTest::newRow("first answer starts later") << 1000LL << 0LL;
        QTest::newRow("a piece's answer starts elsewhere") << 0LL << 1000LL;
    }

    void wrongRangesAreRefused()
    {
        QFETCH(qint64, firstShift);
        QFETCH(qint64, laterShift);
        Resource r = resource(generatedBytes(3 * MiB, 64));
        // The first answer, or later answers, start 1000 bytes away from the range asked.
        r.shiftFirstRange = firstShift;
        r.shiftLaterRanges = laterShift;
        server.setResource("/file", r);
        const auto error = download("/file", 4);
        QVERIFY(holds<DownloadError>(error));
        QVERIFY2(describe(error).contains("数据范围"), qPrintable(describe(error)));
        // Nothing is placed.
        QVERIFY(!QFile::exists(to()));
    }

    void badlyFramedRangesAreRefused_data()
    {
        using LaterRanges = Resource::LaterRanges;
        QTest::addColumn<LaterRanges>("framing");
        QTest::newRow("no Content-Range") << LaterRanges::withoutContentRange;
        QTest::newRow("multipart") << LaterRanges::multipart;
        QTest::newRow("multipart beside a Content-Range") << LaterRanges::multipartWithContentRange;
    }

    void badlyFramedRangesAreRefused()
    {
        // The file does not change: the answers to the later pieces are framed wrongly. Their
        // bytes are never stored as file data, and what came in before is kept.
        QFETCH(Resource::LaterRanges, framing);
        Resource r = resource(generatedBytes(3 * MiB, 69));
        r.laterRanges = framing;
        server.setResource("/file", r);
        const auto error = download("/file", 4);
        QVERIFY(holds<DownloadError>(error));
        QVERIFY2(describe(error).contains("数据范围"), qPrintable(describe(error)));
        QVERIFY(!QFile::exists(to()));
        // Gives up after a bounded number of requests.
        QVERIFY(server.requestCount("/file") <= 8);
        const TransferCheckpoint saved = TransferCheckpoint::decode(readWholeFile(checkpoint()));
        // The checkpoint keeps the full size.
        QCOMPARE(saved.size, r.body.size());
        const QByteArray written = fileBytes(part());
        for (const auto& p : saved.pieces)
            QVERIFY(written.mid(p.start, p.position - p.start) == r.body.mid(p.start, p.position - p.start));
    }

    void rangesIgnoredNowAndThen()
    {
        // The file does not change (same ETag); some requests get the whole file all the same.
        Resource r = resource(generatedBytes(3 * MiB, 71));
        // Every third request gets the whole file.
        r.wholeEvery = 3;
        server.setResource("/file", r);
        // downloadInTime guards against a transfer that never ends.
        const auto error = downloadInTime("/file", 4);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
    }

    void rangesIgnoredAfterResumeStartOver()
    {
        // The same file, but the server no longer serves ranges when the download goes on.
        Resource r = resource(generatedBytes(3 * MiB, 72));
        r.bytesPerSecond = 2 * MiB;
        server.setResource("/file", r);
        interrupt("/file", MiB, 2);
        r.bytesPerSecond = 0;
        // The resume finds the server without range support.
        r.ranges = false;
        server.setResource("/file", r);
        const auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
    }

    void newETagOnPartialAnswerStartsOver()
    {
        // After the first answer the file is replaced by one of the same size; the server
        // serves ranges of the new file whatever If-Range says, under the new ETag.
        Resource r = resource(generatedBytes(3 * MiB, 65), "\"v1\"");
        r.lastModified.clear();
        // The server ignores If-Range, so ranges of the new file arrive under the new ETag.
        r.ignoreIfRange = true;
        r.bytesPerSecond = 8 * MiB;
        Resource replaced = resource(generatedBytes(3 * MiB, 66), "\"v2\"");
        replaced.lastModified.clear();
        replaced.ignoreIfRange = true;
        // After the first request the server serves the replaced file.
        r.changeAfterRequests = 1;
        r.next = std::make_shared<Resource>(replaced);
        server.setResource("/file", r);
        const auto error = download("/file", 4);
        QVERIFY2(!error, qPrintable(describe(error)));
        // The result is the new file alone.
        QCOMPARE(sha256(fileBytes(to())), sha256(replaced.body));
    }

    void partFileOfAnotherSizeStartsOver()
    {
        Resource r = resource(generatedBytes(4 * MiB, 67));
        r.bytesPerSecond = 4 * MiB;
        server.setResource("/file", r);
        interrupt("/file", 2 * MiB, 2);
        QVERIFY(TransferCheckpoint::decode(readWholeFile(checkpoint())).doneBytes() > 0);
        // The part file is emptied while the checkpoint still claims progress.
        QVERIFY(::truncate(QFile::encodeName(part()).constData(), 0) == 0);
        r.bytesPerSecond = 0;
        server.setResource("/file", r);
        const auto error = download("/file", 2);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
    }

    void restartsAreCapped()
    {
        // Every answer carries a new ETag: the file seems to change all the time.
        Resource r = resource(generatedBytes(3 * MiB, 68), QByteArray());
        r.lastModified.clear();
        // Each answer carries a new ETag.
        r.etagPerRequest = true;
        server.setResource("/file", r);
        DownloadEngine e = engine();
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 3, unlimited);
        QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 20000);
        QVERIFY(holds<DownloadError>(job.error()));
        QVERIFY2(describe(job.error()).contains("一再改变"), qPrintable(describe(job.error())));
        // At most maxRestarts + 2 requests per connection, for three connections.
        QVERIFY(server.requestCount("/file") <= 3 * (e.tuning.maxRestarts + 2));
    }

    void slowPieceIsSplit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("minPieceSize");
        // Rows: 4 MiB with 128 KiB minimum pieces, and 2.5 MiB with 1 MiB minimum pieces.
        QTest::newRow("piece of many minimum pieces") << 4 * MiB << 128 * KiB;
        // Near the end a piece is shared for as long as a new request pays off.
        QTest::newRow("piece under two minimum pieces") << 5 * MiB / 2 << MiB;
    }

    void slowPieceIsSplit()
    {
        // The second request (the large piece after the first) crawls; the other connection,
        // done with its own piece, must take over half of it, and again.
        QFETCH(qint64, size);
        QFETCH(qint64, minPieceSize);
        Resource r = resource(generatedBytes(size, 69));
        // The second request is served at only 256 KiB/s.
        r.slowRequest = 2;
        r.slowRate = 256 * KiB;
        server.setResource("/file", r);
        DownloadEngine e = engine();
        e.tuning.minPieceSize = minPieceSize;
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 2, unlimited);
        QTRY_VERIFY_WITH_TIMEOUT(job.finished(), 30000);
        QVERIFY2(!job.error(), qPrintable(describe(job.error())));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        int inside = 0;
        for (const auto& request : server.requests("/file")) {
            // Start offset of the request: mid(6) skips "bytes=", and the number before '-' is
            // parsed.
            const qint64 start = request.headers.value("range").mid(6).split('-').value(0).toLongLong();
            // A request starting past the first minimum piece falls inside the slow piece.
            if (start > minPieceSize)
                ++inside;
        }
        // At least two such requests: the slow piece was split at least twice.
        QVERIFY2(inside >= 2, qPrintable(QString::number(inside)));
    }

    void killedMidTransferResumesIdentically()
    {
        // A child process of this test downloads over 8 connections and is killed (SIGKILL)
        // three times; every start resumes from what the one before left.
        Resource r = resource(generatedBytes(24 * MiB, 70));
        // 24 MiB at 1 MiB/s per connection over eight connections takes about three seconds, more
        // than any single round lets pass.
        r.bytesPerSecond = MiB; // per connection
        server.setResource("/file", r);
        // 0 while the checkpoint is missing or half written.
        const auto done = [this]() -> qint64 {
            try {
                return TransferCheckpoint::decode(readWholeFile(checkpoint())).doneBytes();
            } catch (...) {
                return 0;
            }
        };
        qint64 before = 0;
        for (int round = 0; round < 3; ++round) {
            QProcess child;
            // This same executable; main runs the child path when the variable is set.
            child.setProgram(QCoreApplication::applicationFilePath());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("MORVANE_TRANSFER_CHILD", server.url("/file").toString());
            env.insert("MORVANE_TRANSFER_TO", to());
            env.insert("MORVANE_TRANSFER_CHECKPOINT", checkpoint());
            child.setProcessEnvironment(env);
            // The child's output appears in the test log.
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start();
            QVERIFY(child.waitForStarted());
            // Each round adds at least 2 MiB to what the previous one left.
            QTRY_VERIFY_WITH_TIMEOUT(done() >= before + 2 * MiB, 20000);
            QVERIFY(server.maxConcurrentRequests("/file") >= 2);
            // kill sends SIGKILL, so no cleanup runs in the child.
            child.kill();
            QVERIFY(child.waitForFinished(5000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            // A killed child never placed the file.
            QVERIFY(!QFile::exists(to()));
            before = done();
        }
        r.bytesPerSecond = 0;
        server.setResource("/file", r);
        server.resetCounters();
        const auto error = download("/file", 8);
        QVERIFY2(!error, qPrintable(describe(error)));
        QCOMPARE(sha256(fileBytes(to())), sha256(r.body));
        // Up to 8 MiB beyond what was still missing: if the rounds left 6 MiB done, at most 24 - 6
        // + 8 = 26 MiB.
        QVERIFY(server.bytesServed("/file") <= 24 * MiB - before + 8 * MiB);
    }

    void lowLimitHasNoBurst()
    {
        // 1 KB/s over 8 connections: the first seconds bring about 1 KB each, not a burst, and
        // data keeps coming.
        server.setResource("/file", resource(generatedBytes(MiB, 71)));
        TransferLimiter limiter(1024);
        DownloadEngine e = engine();
        // Small pieces, so each of the eight connections gets part of the 1 MiB.
        e.tuning.minPieceSize = 16 * KiB;
        // Ten seconds before a stall, since at 1 KB/s each connection gets very little.
        e.tuning.timeouts.stall = 10s;
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 8, limiter);
        QElapsedTimer clock;
        clock.start();
        qint64 atTwoSeconds = -1;
        // Samples received on every poll until two seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT((atTwoSeconds = job.received(), clock.elapsed() >= 2000), 3000);
        // At most 3 KiB in two seconds: no burst at the start.
        QVERIFY2(atTwoSeconds <= 1024 * 3, qPrintable(QString::number(atTwoSeconds)));
        // Data keeps coming after that.
        QTRY_VERIFY_WITH_TIMEOUT(job.received() > atTwoSeconds, 2500);
        QVERIFY(!job.finished());
    }

    void limiterAccuracyOverWindows()
    {
        // 512 KB/s over 8 connections: over the first 3 s about 1.5 MB arrive, neither ten
        // times less nor much more.
        constexpr qint64 rate = 512 * KiB;
        server.setResource("/file", resource(generatedBytes(8 * MiB, 72)));
        TransferLimiter limiter(rate);
        DownloadEngine e = engine();
        // Small pieces keep all eight connections busy.
        e.tuning.minPieceSize = 256 * KiB;
        Background job(e, specFor(server.url("/file")), to(), checkpoint(), 8, limiter);
        QElapsedTimer clock;
        clock.start();
        qint64 received = 0;
        // Samples received on every poll until three seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT((received = job.received(), clock.elapsed() >= 3000), 4000);
        const double seconds = clock.elapsed() / 1000.0;
        // Upper bound: at 3.0 s, 512 KiB × 3 × 1.1 + 64 KiB comes to about 1.79 MB.
        QVERIFY2(received <= qint64(rate * seconds * 1.1) + 64 * KiB, qPrintable(QString::number(received)));
        // Lower bound: half of two seconds' worth, 512 KiB.
        QVERIFY2(received >= qint64(rate * 2 * 0.5), qPrintable(QString::number(received)));
    }

    void mediaFetcherKeepsCredentialsHome()
    {
        // Keys, segments and variant playlists a playlist names on another host get no
        // credential headers; those on the playlist's own host do.
        server.setResource("/key", resource("0123456789abcdef"));
        server.setResource("/seg.ts", resource(generatedBytes(64 * KiB, 73)));
        DownloadSpec spec = specFor(server.url("/playlist.m3u8"));
        spec.headers = QMap<QString, QString>{{"Cookie", "s=1"}, {"Authorization", "a"}, {"X-Token", "t"}};
        const QString elsewhere = QStringLiteral("http://localhost:%1").arg(server.port());
        // A media fetcher built from the spec's request headers.
        media::MediaHttp fetcher(http::requestHeaders(spec), unlimited, {});
        // Fetched from localhost, a different host name from the playlist's 127.0.0.1.
        QCOMPARE(fetcher.get(QUrl(elsewhere + "/key"), KiB), QByteArray("0123456789abcdef"));
        QCOMPARE(fetcher.get(server.url("/key"), KiB), QByteArray("0123456789abcdef"));
        // A sink that discards the data.
        struct Sink : media::FetchSink {
            void begin(int) override {}
            void data(int, const char*, size_t) override {}
            void finish(int, const QUrl&) override {}
        } sink;
        // Two segments, one on each host, fetched two at a time.
        fetcher.run({{QUrl(elsewhere + "/seg.ts"), {}, -1}, {server.url("/seg.ts"), {}, -1}}, 2, sink);
        const auto requests = server.requests();
        // Two key fetches and two segment fetches.
        QCOMPARE(requests.size(), 4);
        for (const auto& request : requests) {
            const bool home = request.headers.value("host").startsWith("127.0.0.1");
            QCOMPARE(request.headers.contains("cookie"), home);
            QCOMPARE(request.headers.contains("authorization"), home);
            QCOMPARE(request.headers.value("x-token"), QByteArray("t"));
        }
    }

    // The shared server stops once every test has run.
    void cleanupTestCase() { server.stop(); }
};


// The child side of killedMidTransferResumesIdentically: downloads until it is killed.
static int runTransferChild()
{
    DownloadEngine e;
    // Default tuning except a 100 ms checkpoint interval, so the parent sees progress in the
    // checkpoint soon.
    e.tuning.checkpointInterval = 100ms;
    TransferLimiter unlimited(0);
    try {
        // Eight connections, as the parent's checks expect, and no cancellation: the process is
        // meant to be killed mid-transfer.
        e.download(specFor(QUrl(qEnvironmentVariable("MORVANE_TRANSFER_CHILD"))),
                   qEnvironmentVariable("MORVANE_TRANSFER_TO"), qEnvironmentVariable("MORVANE_TRANSFER_CHECKPOINT"), 8,
                   unlimited, {});
    } catch (const std::exception& error) {
        qWarning("%s", qPrintable(describe(error)));
        // Returns 1 on failure, with the message in the log.
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    // Checked before QCoreApplication is built; the child needs no application object.
    if (qEnvironmentVariableIsSet("MORVANE_TRANSFER_CHILD"))
        return runTransferChild();
    QCoreApplication app(argc, argv);
    TestEngineTransfer test;
    // Lets QFINDTESTDATA look up files relative to this source file.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_engine_transfer.moc"
