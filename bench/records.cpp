// Measures saving and loading the job records: for 1,000, 10,000 and 100,000 jobs, the time
// to persist() and to construct the controller from the files, and the cost per 1,000 jobs.
// Then, on the main thread, at the records' bounds (10,000 jobs with titles of 512 characters
// and 8 MiB of inline manifests): a save, a save after one change, and a hand-over (intake of
// one new job, which saves); and the start and first save with a 50 MB title in the file.

#include "controller/app_controller.h"
#include "controller/records.h"
#include "engine/records/record_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <memory>

using namespace tolvern;

// Builds n rows that differ by index, so no two jobs encode alike. Every third job is completed
// and the rest paused (jobs 0, 3 and 6 are completed, jobs 1 and 2 paused). The byte counts grow
// with i, so job 10 has received 10,000 of 20,000. Titles, paths and queue names carry non-ASCII
// characters, so the records hold multibyte text.
static QList<DownloadRow> makeJobs(int n)
{
    QList<DownloadRow> jobs;
    jobs.reserve(n);
    for (int i = 0; i < n; ++i) {
        DownloadRow row;
        row.id = QUuid::createUuid();
        row.title = QStringLiteral("文件-%1.zip").arg(i);
        row.url = QStringLiteral("https://downloads.example.com/releases/%1/archive-%1.zip?token=abcdef").arg(i);
        row.kind = QStringLiteral("file");
        row.state = i % 3 == 0 ? JobState::completed : JobState::paused;
        row.received = 1000 * i;
        row.total = 2000 * i;
        row.fileURL = QUrl::fromLocalFile(QStringLiteral("/home/user/下载/文件-%1.zip").arg(i));
        row.sourceURL = QStringLiteral("https://example.com/page/%1").arg(i);
        row.headers = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://example.com/")}};
        row.requestID = QUuid::createUuid();
        row.queueName = QStringLiteral("队列%1").arg(i % 5);
        row.autoResume = false;
        row.manuallyPaused = true;
        jobs.append(row);
    }
    return jobs;
}

// Construction is what the benchmarks time as loading: the controller is built on the given
// support directory with the default services.
static std::unique_ptr<AppController> loadController(const QString& support)
{
    return std::make_unique<AppController>(support, false, AppController::defaultPairingKeyProvider(),
                                           AppController::defaultBrowserDownloadPresenter(),
                                           AppController::defaultMediaRefresher());
}

// Runs the work once and converts the elapsed nanoseconds to milliseconds; 2,500,000 ns gives 2.5.
static double elapsedMs(const std::function<void()>& work)
{
    QElapsedTimer t;
    t.start();
    work();
    return t.nsecsElapsed() / 1e6;
}

// The best of three rounds, each on a controller started afresh from the same file.
static void atTheBounds()
{
    QTemporaryDir dir;
    const QString support = dir.filePath(QStringLiteral("support"));
    const QString downloads = dir.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    {
        // This controller authorizes the downloads folder and pauses the queue. It is destroyed
        // when the block ends, before jobs.json is written below.
        auto controller = loadController(support);
        controller->authorizeDirectory(QUrl::fromLocalFile(downloads), std::nullopt, false);
        controller->pauseQueue();
    }
    QList<DownloadRow> jobs = makeJobs(10000);
    for (int i = 0; i < jobs.size(); ++i)
        jobs[i].title = QStringLiteral("%1-").arg(i) + QString(512, QChar(u'文')).left(512 - QString::number(i).size() - 1);
    // Four manifests of 2 × 1024 × 1024 characters each make 8,388,608 characters of inline
    // manifest in all.
    for (int i = 0; i < 4; ++i) {
        jobs[i].kind = QStringLiteral("dash");
        jobs[i].inlineManifest = QString(2 * 1024 * 1024, QLatin1Char('m'));
    }
    // The records are written straight to the file, not through a controller, so every round below
    // starts from this same file.
    writeJobRecords(JobArchive{jobs, {}}.encode(), support + QStringLiteral("/jobs.json"));

    // The large starting value lets the first round's time replace it in every std::min.
    double load = 1e18, save = 1e18, resave = 1e18, handOver = 1e18;
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<AppController> controller;
        load = std::min(load, elapsedMs([&] { controller = loadController(support); }));
        save = std::min(save, elapsedMs([&] { controller->persist(); }));
        // Pausing one job before the second save makes it a save after exactly one change.
        controller->pause(controller->jobs()[5].id);
        resave = std::min(resave, elapsedMs([&] { controller->persist(); }));
        const DownloadSpec spec{QStringLiteral("https://example.com/new/%1.bin").arg(round), QStringLiteral("新文件"),
                                QStringLiteral("file"), {}, {}, {}, QUuid::createUuid()};
        // The hand-over is the intake of one new job; the request ID is fresh in every round.
        handOver = std::min(handOver, elapsedMs([&] { controller->enqueue(spec); }));
        // Removes the last listed job, taken as the one the hand-over added, so each round keeps
        // the same set of jobs.
        controller->remove(controller->jobs().last().id);
    }
    std::printf("\n---- at the bounds: 10,000 jobs, titles of 512 characters, 8 MiB of inline manifests\n");
    std::printf("%12s %12s %14s %12s %10s\n", "persist ms", "resave ms", "hand-over ms", "load ms", "file MB");
    // The file size is reported in bytes divided by 1e6, so 12,500,000 bytes prints as 12.5.
    std::printf("%12.1f %12.1f %14.1f %12.1f %10.1f\n", save, resave, handOver, load,
                QFileInfo(support + QStringLiteral("/jobs.json")).size() / 1e6);
}

// A file written by an older version with one title of 50 MB among 1,000 jobs.
static void hugeTitle()
{
    QTemporaryDir dir;
    QList<DownloadRow> jobs = makeJobs(1000);
    // One title of 50,000,000 characters, set on the job in the middle of the list.
    jobs[500].title = QString(50 * 1000 * 1000, QLatin1Char('t'));
    writeJobRecords(JobArchive{jobs, {}}.encode(), dir.filePath(QStringLiteral("jobs.json")));
    std::unique_ptr<AppController> controller;
    // Each step runs once here, with no best-of-three, since the file is read only once.
    const double load = elapsedMs([&] { controller = loadController(dir.path()); });
    const double save = elapsedMs([&] { controller->persist(); });
    const double resave = elapsedMs([&] { controller->persist(); });
    std::printf("\n---- a title of 50 MB among 1,000 jobs\n");
    std::printf("%12s %16s %12s %10s\n", "load ms", "first save ms", "resave ms", "file MB");
    std::printf("%12.1f %16.1f %12.1f %10.1f\n", load, save, resave,
                QFileInfo(dir.filePath(QStringLiteral("jobs.json"))).size() / 1e6);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("%10s %12s %12s %12s %16s %16s %10s\n", "jobs", "persist ms", "resave ms", "load ms", "persist/1k ms",
                "load/1k ms", "file MB");
    // Each size gets its own temporary directory, so the runs do not share a file.
    for (int n : {1000, 10000, 100000}) {
        QTemporaryDir dir;
        const QList<DownloadRow> jobs = makeJobs(n);
        JobArchive archive{jobs, {}};
        writeJobRecords(archive.encode(), dir.filePath(QStringLiteral("jobs.json")));

        QElapsedTimer t;
        double load = 1e18, save = 1e18, resave = 1e18;
        for (int round = 0; round < 3; ++round) {
            t.start();
            AppController controller(dir.path(), false, AppController::defaultPairingKeyProvider(),
                                     AppController::defaultBrowserDownloadPresenter(),
                                     AppController::defaultMediaRefresher());
            load = std::min(load, t.nsecsElapsed() / 1e6);
            // A load that lost jobs would also look fast, so a count other than n ends the run
            // with exit code 1.
            if (controller.jobs().size() != n)
                return 1;
            t.start();
            controller.persist();
            save = std::min(save, t.nsecsElapsed() / 1e6);
            // A later save, as after one command changed one job.
            controller.pause(controller.jobs()[1].id);
            t.start();
            controller.persist();
            resave = std::min(resave, t.nsecsElapsed() / 1e6);
        }
        const double mb = QFileInfo(dir.filePath(QStringLiteral("jobs.json"))).size() / 1e6;
        // The per-1,000 figures divide by n / 1000. A 40 ms save of 10,000 jobs prints as 4.00 ms
        // per 1,000 jobs.
        std::printf("%10d %12.1f %12.1f %12.1f %16.2f %16.2f %10.1f\n", n, save, resave, load, save / (n / 1000.0),
                    load / (n / 1000.0), mb);
    }
    atTheBounds();
    hugeTitle();
    return 0;
}
