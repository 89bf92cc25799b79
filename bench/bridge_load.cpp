// Load on the browser bridge with 10,000 jobs in the list:
//   1. wrk against GET /v1/status with the pairing code (requests per second, latency);
//   2. 1,000 hand-overs (POST /v1/downloads) one after another (p50/p99 latency);
//   3. large inline manifests: plain files handed over with 6 MiB manifests (dropped), then
//      DASH hand-overs with 2 MiB manifests (the largest kept) until four are stored (8 MiB,
//      all the records keep), one more (refused), then further hand-overs with those
//      manifests in the list ("jobs.json" size, memory, the time each hand-over is answered).
// Meanwhile the main thread's event-loop delay is measured (it must stay under 50 ms); in
// part 3 its worst delay is taken per hand-over.
// The queue is paused so nothing is downloaded. Run through bench/bridge-load.sh, which
// installs wrk when it is missing. Usage: bench_bridge_load [wrk seconds] [path of wrk]

#include "bridge/local_bridge.h"
#include "controller/app_controller.h"
#include "engine/values/json_codec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvern;

namespace {

// Largest lateness of a 5 ms timer on the main thread since the last reset.
class LagProbe : public QObject {
public:
    // Each timeout measures the time since the previous one and takes off the 5 ms interval, so a
    // timeout 23 ms after the last one records 18 ms of lateness. Only the largest value is kept.
    LagProbe()
    {
        // A precise timer keeps the timer's own slack out of the figure, so what remains is the
        // time the event loop was busy elsewhere.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            // Whole milliseconds are truncated, so a timeout 4.9 ms after the last one gives −1.
            // Because worst_ starts at 0, such values never show.
            const qint64 late = clock_.nsecsElapsed() / 1000000 - 5;
            worst_ = std::max(worst_, late);
            clock_.restart();
        });
        clock_.start();
        timer_.start();
    }
    // Restarting the clock keeps the gap before the reset, such as the time spent printing, out of
    // the next worst value.
    void reset()
    {
        worst_ = 0;
        clock_.restart();
    }
    qint64 worst() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0;
};

// Builds a raw HTTP/1.1 POST carrying the pairing code as a bearer token. A fresh requestID each
// time makes every call a distinct hand-over. Content-Length counts the compact JSON bytes, so a
// manifest's bytes count toward it.
QByteArray handOverRequest(const QString& code, const QString& url, const QString& kind,
                           const std::optional<QByteArray>& manifest = std::nullopt)
{
    QJsonObject object{{"url", url},
                       {"title", QStringLiteral("t")},
                       {"kind", kind},
                       {"requestID", json::uuidText(QUuid::createUuid())}};
    if (manifest)
        object.insert(QStringLiteral("inlineManifest"), QString::fromLatin1(*manifest));
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return "POST /v1/downloads HTTP/1.1\r\nAuthorization: Bearer " + code.toLatin1()
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
        + body;
}

// The resident memory of this process in MiB.
double residentMiB()
{
    // The second field of statm is the number of resident pages. For example, 25,600 pages of
    // 4,096 bytes make 100 MiB. When the file cannot be read, the answer is 0.
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = status.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

// One request on a fresh connection; the whole answer, or empty on failure.
QByteArray roundTrip(quint16 port, const QByteArray& request)
{
    // Blocking socket on loopback. The answer is read until the peer closes or an error occurs, so
    // this relies on the bridge closing the connection after answering. When the connection fails,
    // the answer is empty.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        qsizetype sent = 0;
        // send may take only part of the buffer, so the loop resumes from the first unsent byte.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, n);
    }
    ::close(fd);
    return answer;
}

// Pumps the main event loop, in passes of at most 10 ms, while polling done. The bridge answers on
// this thread, so waiting here without pumping would stall every request. Returns false once ms
// has passed.
bool waitUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int wrkSeconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const QString wrkPath = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("wrk");
    constexpr int kJobs = 10000;
    constexpr int kHandOvers = 1000;

    QTemporaryDir dir;
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    const QString code = QString(64, QLatin1Char('c'));

    ControllerServices services = ControllerServices::defaults();
    // The port the bridge actually listens on is read back from it once it reports ready.
    services.bridgePort = 0;
    // The support folder lives in the temporary directory. The key provider returns the same
    // 64-character code that the requests send, and the presenter does nothing.
    AppController controller(dir.filePath(QStringLiteral("support")), true, [code] { return code; },
                             [](AppController&) {}, AppController::defaultMediaRefresher(), services);
    controller.authorizeDirectory(QUrl::fromLocalFile(downloads), std::nullopt, false);
    if (!controller.directory()) {
        std::fprintf(stderr, "could not authorise the download folder\n");
        return 1;
    }
    controller.pauseQueue();

    QElapsedTimer fill;
    fill.start();
    std::vector<DownloadSpec> specs;
    for (int i = 0; i < kJobs; ++i)
        specs.push_back(DownloadSpec{QStringLiteral("https://example.com/list/%1.bin").arg(i), {}, QStringLiteral("file"),
                                     {}, {}, {}, {}});
    // One batch call fills the list before the bridge starts, so the fill time is not mixed with
    // any request handling.
    controller.enqueueBatch(specs, std::nullopt, kDefaultQueueName, std::nullopt);
    std::printf("jobs in the list: %lld (added in %lld ms)\n", qlonglong(controller.jobs().size()),
                qlonglong(fill.elapsed()));

    controller.launch();
    if (!waitUntil([&] { return controller.bridgeStatus() == LocalBridge::readyText(); }, 30000)) {
        std::fprintf(stderr, "bridge not ready: %s\n", qPrintable(controller.bridgeStatus()));
        return 1;
    }
    const quint16 port = controller.bridge()->port();
    // Created after launch so that every later reset measures the event loop while the bridge is
    // serving.
    LagProbe lag;

    // 1. wrk on the status route.
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    // wrk runs as a separate process with two threads over eight connections. If it cannot start,
    // the status part is skipped and the rest still runs.
    wrk.start(wrkPath, {QStringLiteral("-t2"), QStringLiteral("-c8"), QStringLiteral("-d%1s").arg(wrkSeconds),
                        QStringLiteral("--latency"), QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + code,
                        QStringLiteral("http://127.0.0.1:%1/v1/status").arg(port)});
    if (!wrk.waitForStarted(5000)) {
        std::printf("wrk: not run (%s)\n", qPrintable(wrk.errorString()));
    } else {
        lag.reset();
        // The main thread keeps pumping events for the whole wrk run, allowing 30 s beyond wrk's
        // own duration.
        waitUntil([&] { return wrk.state() == QProcess::NotRunning; }, (wrkSeconds + 30) * 1000);
        std::printf("---- wrk GET /v1/status (8 connections, %d s)\n%s", wrkSeconds, wrk.readAll().constData());
        std::printf("main thread: worst event-loop delay %lld ms\n", qlonglong(lag.worst()));
    }

    // 2. Hand-overs one after another from another thread.
    lag.reset();
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    std::atomic<bool> finished{false};
    // Requests go out from another thread because roundTrip blocks until the bridge answers, and
    // the bridge answers only while the main thread pumps events. latencies is written only here
    // and read after join.
    std::thread client([&] {
        for (int i = 0; i < kHandOvers; ++i) {
            const QByteArray body =
                QJsonDocument(QJsonObject{{"url", QStringLiteral("https://example.com/new/%1.bin").arg(i)},
                                          {"title", QStringLiteral("new %1").arg(i)},
                                          {"kind", "file"},
                                          {"requestID", json::uuidText(QUuid::createUuid())}})
                    .toJson(QJsonDocument::Compact);
            const QByteArray request = "POST /v1/downloads HTTP/1.1\r\nAuthorization: Bearer " + code.toLatin1()
                + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n\r\n" + body;
            const auto start = std::chrono::steady_clock::now();
            const QByteArray answer = roundTrip(port, request);
            latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // Any answer other than 202 Accepted, including an empty one from a failed connection,
            // counts as a failure.
            if (!answer.startsWith("HTTP/1.1 202 "))
                ++failures;
        }
        finished = true;
    });
    QElapsedTimer total;
    total.start();
    // After the 10-minute cap the join still waits for the client to finish its loop.
    waitUntil([&] { return finished.load(); }, 600000);
    client.join();
    const qint64 elapsed = total.elapsed();
    std::sort(latencies.begin(), latencies.end());
    // Takes the value at index q × count, capped at the last entry. With 1,000 sorted latencies,
    // p99 reads index 990.
    const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
    std::printf("---- %d hand-overs, one at a time\n", kHandOvers);
    std::printf("total %lld ms, %.0f per second, failures %d\n", qlonglong(elapsed), kHandOvers * 1000.0 / elapsed,
                failures.load());
    std::printf("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.50), at(0.99), latencies.back());
    std::printf("main thread: worst event-loop delay %lld ms\n", qlonglong(lag.worst()));
    std::printf("jobs in the list: %lld\n", qlonglong(controller.jobs().size()));

    // 3. Large inline manifests, one hand-over at a time, the delay taken per hand-over.
    const auto measured = [&](const char* title, int count, const std::function<QByteArray(int)>& request,
                              const char* expected) {
        std::vector<qint64> worst;
        std::vector<double> answered;
        int refused = 0;
        for (int i = 0; i < count; ++i) {
            const QByteArray bytes = request(i);
            std::atomic<bool> done{false};
            QByteArray answer;
            lag.reset();
            const auto start = std::chrono::steady_clock::now();
            std::thread sender([&] {
                answer = roundTrip(port, bytes);
                answered.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                done = true;
            });
            waitUntil([&] { return done.load(); }, 60000);
            sender.join();
            worst.push_back(lag.worst());
            if (!answer.startsWith(expected))
                ++refused;
        }
        std::sort(worst.begin(), worst.end());
        std::sort(answered.begin(), answered.end());
        std::printf("---- %s: %d hand-overs\n", title, count);
        // Median by index count / 2, so with two hand-overs it reports the larger one.
        std::printf("answered in: median %.1f ms, max %.1f ms\n", answered[answered.size() / 2], answered.back());
        std::printf("main thread, worst delay per hand-over: median %lld ms, max %lld ms; unexpected answers %d\n",
                    qlonglong(worst[worst.size() / 2]), qlonglong(worst.back()), refused);
        std::printf("jobs.json %.1f MiB, resident memory %.0f MiB\n",
                    double(QFileInfo(controller.records()).size()) / (1024.0 * 1024.0), residentMiB());
        failures += refused;
    };
    const QByteArray manifest6(6 * 1024 * 1024, 'm');
    const QByteArray manifest2(2 * 1024 * 1024, 'm');
    // The order of these calls matters. The four 2 MiB DASH manifests kept by the second call fill
    // the stored total, which the third call relies on to get 409 even for a one-byte manifest.
    // The fourth call sends 2 MiB plus one byte and expects 400. The last call measures plain
    // hand-overs while those manifests stay stored.
    measured("plain files with a 6 MiB manifest (dropped)", 4, [&](int i) {
        return handOverRequest(code, QStringLiteral("https://example.com/heavy/%1.bin").arg(i), QStringLiteral("file"),
                               manifest6);
    }, "HTTP/1.1 202 ");
    measured("DASH with a 2 MiB manifest (kept)", 4, [&](int i) {
        return handOverRequest(code, QStringLiteral("https://example.com/stream/%1.mpd").arg(i), QStringLiteral("dash"),
                               manifest2);
    }, "HTTP/1.1 202 ");
    measured("DASH with 8 MiB of manifests kept (refused)", 2, [&](int i) {
        return handOverRequest(code, QStringLiteral("https://example.com/more/%1.mpd").arg(i), QStringLiteral("dash"),
                               QByteArray("m"));
    }, "HTTP/1.1 409 ");
    measured("DASH with a manifest over 2 MiB (refused)", 2, [&](int i) {
        return handOverRequest(code, QStringLiteral("https://example.com/over/%1.mpd").arg(i), QStringLiteral("dash"),
                               manifest2 + "m");
    }, "HTTP/1.1 400 ");
    // No manifest here, so any extra delay comes from what is already stored, shown by the
    // jobs.json size printed after the run.
    measured("plain files with 8 MiB of manifests stored", 50, [&](int i) {
        return handOverRequest(code, QStringLiteral("https://example.com/after/%1.bin").arg(i), QStringLiteral("file"));
    }, "HTTP/1.1 202 ");
    // Any failed or unexpected answer from part 2 or part 3 makes the exit status 1.
    return failures.load() == 0 ? 0 : 1;
}
