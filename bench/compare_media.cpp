// Downloads one HLS or DASH stream with the media engine and prints the wall time (and how much
// of it the download and the merge took) and the peak disk use (the job folder and the output file, sampled every 20 ms); driven by
// bench/compare-media, which compares it with yt-dlp and ffmpeg on the same local stream.
//   bench_compare_media URL hls|dash OUTPUT.mp4 CONNECTIONS [JOB-FOLDER]

#include "engine/media/media_downloader.h"
#include "engine/values/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

// Adds the disk bytes of the files under `path` (or of the file itself) to `total`, each file
// once: a file renamed from the job folder to the output while it is walked is not counted twice.
void addDiskBytes(const std::filesystem::path& path, std::set<std::pair<dev_t, ino_t>>& seen, qint64& total)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        if (seen.insert({st.st_dev, st.st_ino}).second)
            total += qint64(st.st_blocks) * 512;
        return;
    }
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second)
            total += qint64(st.st_blocks) * 512;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s URL hls|dash OUTPUT.mp4 CONNECTIONS [JOB-FOLDER]\n", argv[0]);
        return 2;
    }
    tolvern::DownloadSpec spec;
    spec.url = QString::fromLocal8Bit(argv[1]);
    spec.kind = QString::fromLocal8Bit(argv[2]);
    spec.title = QStringLiteral("bench");
    QTemporaryDir scratch;
    const QString job = argc > 5 ? QString::fromLocal8Bit(argv[5]) : scratch.filePath(QStringLiteral("job"));
    tolvern::TransferLimiter limiter;
    int reports = 0;
    const QString output = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[3]));
    std::atomic<bool> done{false};
    std::atomic<qint64> peak{0};
    std::thread sampler([&] {
        while (!done) {
            std::set<std::pair<dev_t, ino_t>> seen;
            qint64 now = 0;
            addDiskBytes(QFile::encodeName(job).toStdString(), seen, now);
            addDiskBytes(QFile::encodeName(output).toStdString(), seen, now);
            peak = std::max<qint64>(peak, now);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto stopSampler = [&] {
        done = true;
        if (sampler.joinable())
            sampler.join();
    };
    QElapsedTimer timer;
    double mergeStart = -1;
    timer.start();
    try {
        const QString written = tolvern::MediaDownloader().download(
            spec, output, job, std::nullopt,
            QString::fromLocal8Bit(argv[4]).toInt(), limiter, [&](const tolvern::TransferProgress& p) {
                ++reports;
                if (p.phase == tolvern::TransferPhase::merging && mergeStart < 0)
                    mergeStart = double(timer.nsecsElapsed()) / 1e9;
            });
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        stopSampler();
        std::printf("seconds=%.3f download=%.3f merge=%.3f reports=%d peakDiskBytes=%lld file=%s\n", seconds,
                    mergeStart, seconds - mergeStart, reports, static_cast<long long>(peak.load()), qPrintable(written));
    } catch (const tolvern::Error& e) {
        stopSampler();
        std::fprintf(stderr, "error: %s\n", qPrintable(e.description()));
        return 1;
    }
    return 0;
}
