// Downloads one link with the engine and reports its throughput.
//
//   bench_engine_bench URL OUT --connections N [--limit BYTES_PER_SECOND] [--no-sync]
//
// The work folder (checkpoint and part file) is a new folder beside OUT. The last line printed
// is "bytes=B seconds=S MB/s=R"; the exit status is non-zero when the download fails.
// --no-sync skips syncing the finished file. ENGINE_BENCH_TRACE=1 prints each progress report
// (seconds, bytes, MB/s) to stderr; ENGINE_BENCH_CHECKPOINT_MS changes the checkpoint interval.

#include "engine/http/download_engine.h"
#include "engine/values/errors.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: bench_engine_bench URL OUT --connections N [--limit BYTES_PER_SECOND] [--no-sync]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString out = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    int connections = 1;
    qint64 limit = 0;
    bool sync = true;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--connections") && i + 1 < argc)
            connections = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--limit") && i + 1 < argc)
            limit = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-sync"))
            sync = false;
        else
            return usage();
    }
    if (connections < 1)
        return usage();

    QByteArray work = QFile::encodeName(QFileInfo(out).absolutePath() + QStringLiteral("/.engine-bench-XXXXXX"));
    if (!::mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const QString folder = QFile::decodeName(work);

    tolvern::DownloadEngine engine;
    engine.tuning.syncFinishedFile = sync;
    if (const char* ms = std::getenv("ENGINE_BENCH_CHECKPOINT_MS"))
        engine.tuning.checkpointInterval = std::chrono::milliseconds(std::atoi(ms));
    tolvern::TransferLimiter limiter(limit);
    tolvern::DownloadSpec spec;
    spec.url = url;
    spec.title = QFileInfo(out).fileName();
    spec.kind = QStringLiteral("file");

    qint64 received = 0;
    const bool trace = std::getenv("ENGINE_BENCH_TRACE") != nullptr;
    const auto started = std::chrono::steady_clock::now();
    try {
        engine.download(spec, out, folder + QStringLiteral("/checkpoint.json"), connections, limiter,
                        [&](const tolvern::TransferProgress& p) {
                            received = p.received;
                            if (trace)
                                std::fprintf(stderr, "%.3f %lld %.1f\n",
                                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                                             static_cast<long long>(p.received), p.speed / 1e6);
                        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(tolvern::describe(e)));
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::rmdir(work.constData());
    const qint64 bytes = QFileInfo(out).size();
    std::printf("bytes=%lld seconds=%.3f MB/s=%.1f\n", static_cast<long long>(bytes), seconds,
                seconds > 0 ? double(bytes) / seconds / 1e6 : 0.0);
    return received == bytes ? 0 : 1;
}
