// Downloads one HLS or DASH stream with the media engine and prints the wall time; driven by
// bench/compare-media, which compares it with yt-dlp and ffmpeg on the same local stream.
//   bench_compare_media URL hls|dash OUTPUT.mp4 CONNECTIONS [JOB-FOLDER]

#include "engine/http/download_engine.h"
#include "engine/values/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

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
    QElapsedTimer timer;
    timer.start();
    try {
        const QString written = tolvern::MediaDownloader().download(
            spec, QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[3])), job, std::nullopt,
            QString::fromLocal8Bit(argv[4]).toInt(), limiter, [&](const tolvern::TransferProgress&) { ++reports; });
        std::printf("seconds=%.3f reports=%d file=%s\n", double(timer.nsecsElapsed()) / 1e9, reports,
                    qPrintable(written));
    } catch (const tolvern::Error& e) {
        std::fprintf(stderr, "error: %s\n", qPrintable(e.description()));
        return 1;
    }
    return 0;
}
