// Measures saving and loading the job records: for 1,000, 10,000 and 100,000 jobs, the time
// to persist() and to construct the controller from the files, and the cost per 1,000 jobs.

#include "controller/app_controller.h"
#include "controller/records.h"
#include "engine/records/record_writer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace tolvern;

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

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("%10s %12s %12s %12s %16s %16s %10s\n", "jobs", "persist ms", "resave ms", "load ms", "persist/1k ms",
                "load/1k ms", "file MB");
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
        std::printf("%10d %12.1f %12.1f %12.1f %16.2f %16.2f %10.1f\n", n, save, resave, load, save / (n / 1000.0),
                    load / (n / 1000.0), mb);
    }
    return 0;
}
