// The main window over 10,000 jobs while eight of them report progress ten times a second.
// Measures, offscreen: the time from start to the first painted window with the jobs read from
// disk, the main thread's event-loop delay (p50, p99, max), the rows repainted per second and
// the main thread's CPU share. Usage: bench_ui_model [seconds] (30 by default).

#include "support/controller_fixture.h"
#include "views/job_list_model.h"
#include "views/main_window.h"
#include "views/morvane_app.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QSettings>
#include <QTableView>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include "views/download_queue_view.h"

using namespace std::chrono;

namespace {

// The table lists kJobs rows, and the first kActive of them are the transfers that report
// progress.
constexpr int kJobs = 10000;
constexpr int kActive = 8;

// Returns the CPU time used by the calling thread only. It is called on the main thread, so it
// measures that thread's share and not the reporter's or the prober's.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Counts paint events of a viewport and the rows each one covers.
class PaintCounter : public QObject {
public:
    // The filter goes on the viewport, because that is the widget that receives the table's paint
    // events.
    explicit PaintCounter(QAbstractItemView* view) : m_view(view) { view->viewport()->installEventFilter(this); }
    std::function<void()> onFirstPaint;
    qint64 paints = 0;
    qint64 rows = 0;

protected:
    // The painted rectangle is turned into a row range. If its bottom lies below the last row,
    // indexAt gives -1 and the last row is used. If its top lies below all rows, nothing is
    // counted. A paint of rows 3 to 20 adds 18. The filter returns false, so every paint still
    // happens.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            const QRect r = static_cast<QPaintEvent*>(event)->rect();
            const int top = m_view->indexAt(r.topLeft()).row();
            int bottom = m_view->indexAt(QPoint(r.left(), r.bottom())).row();
            if (bottom < 0)
                bottom = m_view->model()->rowCount() - 1;
            if (top >= 0)
                rows += bottom - top + 1;
            if (onFirstPaint) {
                // The callback is moved out and cleared before it is called, so it runs on the
                // first paint only.
                auto f = std::move(onFirstPaint);
                onFirstPaint = nullptr;
                f();
            }
        }
        return false;
    }

private:
    QAbstractItemView* m_view;
};

// The vector is taken by value and sorted as a copy. The index is rounded to the nearest rank:
// with 200 delays and p = 0.99, 197.01 + 0.5 truncates to 197. An empty vector gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv)
{
    // The variable must be set before QApplication is constructed, because the platform plugin is
    // chosen then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Any argument below 1, including text that atoi reads as 0, becomes 1 second.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    // 10,000 jobs on disk: the first eight waiting to start, the rest finished or stopped.
    ControllerFixture f(false);
    f->updatePreferences(tolvern::DownloadPreferences{kActive, 4, 0});
    QList<DownloadRow> rows;
    rows.reserve(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        // Failure is tested before pausing, so 35 is failed, 10 is paused, 9 is completed, and 0
        // to 7 are queued.
        const JobState state = i < kActive ? JobState::queued
            : i % 7 == 0                   ? JobState::failed
            : i % 5 == 0                   ? JobState::paused
                                           : JobState::completed;
        DownloadRow r = makeJob(state, QStringLiteral("https://files%1.example.com/pub/set-%2/file-%3.zip").arg(i % 13).arg(i % 97).arg(i));
        r.title = QStringLiteral("file-%1.zip").arg(i);
        r.fileURL = QUrl::fromLocalFile(f.downloads + QLatin1Char('/') + r.title);
        r.total = 1000000 + i;
        // A completed job has received its whole total; the others have received a third of it, so
        // job 5 has 333,335 of 1,000,005.
        r.received = state == JobState::completed ? r.total : r.total / 3;
        if (state == JobState::queued)
            r.autoResume = true; // queued again after the restart
        if (state == JobState::failed)
            r.error = QStringLiteral("连接被重置");
        // Every eleventh job gets one of four named queues.
        if (i % 11 == 0)
            r.queueName = QStringLiteral("队列%1").arg(i % 4);
        rows << r;
    }
    // The rows are saved before the clock starts, so the start below reads them from disk.
    f->replaceJobsForTesting(rows);
    f->persist();

    // Start: read the records, build the window, show it, until its list is painted.
    QElapsedTimer startClock;
    startClock.start();
    const double startCpu = threadCpuSeconds();
    double firstPaintCpuMs = -1;
    f.start();
    const double controllerMs = double(startClock.nsecsElapsed()) / 1e6;
    QTemporaryDir settingsDir;
    QSettings settings(settingsDir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat);
    MorvaneApp shell(*f.controller, &settings);
    MainWindow& w = *shell.window();
    QTableView* table = w.queueView()->tableView();
    // The clock is not restarted, so the window time includes the time to read the records.
    const double windowMs = double(startClock.nsecsElapsed()) / 1e6;
    PaintCounter counter(table);
    double firstPaintMs = -1;
    counter.onFirstPaint = [&] {
        firstPaintMs = double(startClock.nsecsElapsed()) / 1e6;
        firstPaintCpuMs = (threadCpuSeconds() - startCpu) * 1000;
    };
    shell.show();
    // Events are pumped for up to 20 s. If nothing is painted by then, firstPaintMs stays at -1 in
    // the output.
    while (firstPaintMs < 0 && startClock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::printf("jobs on disk: %d\n", int(f->jobs().size()));
    std::printf("first painted window: %.0f ms (records read: %.0f ms, window built: %.0f ms; main thread CPU "
                "until then: %.0f ms)\n",
                firstPaintMs, controllerMs, windowMs, firstPaintCpuMs);

    // Eight transfers.
    QElapsedTimer wait;
    wait.start();
    // The progress handlers exist only once the engine has received all eight transfers, so the
    // test waits for that or gives up after 20 s.
    while (f.engine->count() < kActive && wait.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (f.engine->count() < kActive) {
        std::fprintf(stderr, "only %d transfers started\n", f.engine->count());
        return 1;
    }
    // Each handler is copied here and then called from the reporter thread, not from the main
    // thread.
    std::vector<tolvern::ProgressHandler> handlers;
    for (int i = 0; i < kActive; ++i)
        handlers.push_back(f.engine->call(i)->progress);

    qint64 changedRows = 0;
    // Each dataChanged signal adds its inclusive row span, so a signal for rows 2 to 4 counts 3
    // rows.
    QObject::connect(w.jobModel(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
        changedRows += b.row() - a.row() + 1;
    });

    std::mutex delaysMutex;
    std::vector<double> delays;
    std::atomic<bool> running{true};
    const auto begin = steady_clock::now();

    // The engine's side: each transfer reports ten times a second, spread over the 100 ms.
    std::thread reporter([&] {
        qint64 received[kActive] = {};
        int tick = 0;
        while (running) {
            const auto next = begin + milliseconds(12) * (tick + 1);
            std::this_thread::sleep_until(next);
            const int i = tick % kActive;
            received[i] += 123456;
            tolvern::TransferProgress p;
            p.received = received[i];
            p.total = 5000000000LL;
            p.speed = 1234567.0 + tick;
            handlers[i](p);
            ++tick;
        }
    });
    // Event-loop delay: a probe posted every 5 ms measures how long it waits to run.
    std::thread prober([&] {
        int n = 0;
        while (running) {
            std::this_thread::sleep_until(begin + milliseconds(5) * (++n));
            const auto posted = steady_clock::now();
            QMetaObject::invokeMethod(
                qApp,
                [&, posted] {
                    const double ms = duration<double, std::milli>(steady_clock::now() - posted).count();
                    std::lock_guard lock(delaysMutex);
                    delays.push_back(ms);
                },
                Qt::QueuedConnection);
        }
    });

    // The paints made during start-up are subtracted, so the rates cover the measured period only.
    const qint64 paintsBefore = counter.paints;
    const qint64 rowsBefore = counter.rows;
    const double cpuBefore = threadCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    // CPU share is CPU time over wall time: 0.6 s of CPU during 30 s is 2% of one core.
    const double cpu = threadCpuSeconds() - cpuBefore;
    running = false;
    reporter.join();
    prober.join();
    // Runs the probes still queued after the threads have stopped, so their delays are counted
    // too.
    QCoreApplication::processEvents();

    // The lock is held until main returns, while the delays are read.
    std::lock_guard lock(delaysMutex);
    std::printf("progress reports: %d transfers x 10/s for %.1f s\n", kActive, wall);
    std::printf("event-loop delay: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu probes)\n", percentile(delays, 0.5),
                percentile(delays, 0.99), delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()),
                delays.size());
    std::printf("rows changed in the model: %.0f/s; table repaints: %.1f/s covering %.0f rows/s\n",
                double(changedRows) / wall, double(counter.paints - paintsBefore) / wall,
                double(counter.rows - rowsBefore) / wall);
    std::printf("main thread CPU: %.1f%% of one core\n", 100.0 * cpu / wall);
    std::printf("goals: p99 < 2 ms, CPU < 4%%, first paint < 350 ms\n");
    // Ends each of the eight transfers with a failure once the measurement is done.
    for (int i = 0; i < kActive; ++i)
        f.engine->fail(i, std::make_exception_ptr(std::runtime_error("bench over")));
    return 0;
}
