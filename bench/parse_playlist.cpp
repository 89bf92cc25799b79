// Time and peak memory of reading a 16 MiB manifest, the largest the engine accepts.
//   bench_parse_playlist            every shape, each in a child process of its own
//   bench_parse_playlist SHAPE      one shape in this process
// Shapes:
//   keys       HLS: 10,000 segments, each after key tags of distinct links (about 250,000 tags)
//   segments   HLS: 10,000 segments with long links and a date tag each, padded with comments
//   dash       DASH: representations of 9,800 timeline entries each, as many as fit
// Prints the parse time (the manifest is built in memory first and not counted) and the peak
// resident memory of the process, the manifest itself included.

#include "engine/media/media_dash.h"
#include "engine/media/media_hls.h"
#include "engine/values/errors.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvern;
using namespace tolvern::media;

namespace {

constexpr qint64 kTarget = kMaxManifestBytes - 4096;

QByteArray keysShape()
{
    QByteArray out = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    const int perSegment = int(kTarget / 10000 / 66);
    int tag = 0;
    for (int i = 0; i < 10000; ++i) {
        for (int k = 0; k < perSegment; ++k)
            out += "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/key/" + QByteArray::number(tag++) + "\"\n";
        out += "#EXTINF:1,\nsegment-" + QByteArray::number(i) + ".ts\n";
    }
    return out + "#EXT-X-ENDLIST\n";
}

QByteArray segmentsShape()
{
    QByteArray out = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    const QByteArray path(200, 'p');
    for (int i = 0; i < 10000; ++i) {
        out += "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00.000Z\n#EXTINF:1.001,\nhttps://cdn.example/" + path + '/'
            + QByteArray::number(i) + ".ts?token=abcdef\n";
    }
    const QByteArray comment = "# " + QByteArray(76, 'c') + '\n';
    while (out.size() + comment.size() + 32 < kTarget)
        out += comment;
    return out + "#EXT-X-ENDLIST\n";
}

QByteArray dashShape()
{
    QByteArray out = "<MPD type=\"static\" mediaPresentationDuration=\"PT9000S\"><Period>";
    const int entries = 9800;
    for (int r = 0; r < 50; ++r) {
        out += "<AdaptationSet contentType=\"video\"><Representation id=\"r" + QByteArray::number(r) + "\" bandwidth=\""
            + QByteArray::number(1000 + r) + "\" width=\"1280\" height=\"720\"><SegmentTemplate timescale=\"1000\" "
            "media=\"$RepresentationID$/$Time$.m4s\"><SegmentTimeline>";
        for (int i = 0; i < entries; ++i)
            out += "<S t=\"" + QByteArray::number(qint64(i) * 1000) + "\" d=\"1000\" r=\"0\"/>";
        out += "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>";
        if (out.size() > kTarget - 360000)
            break;
    }
    return out + "</Period></MPD>";
}

int runShape(const char* shape)
{
    QByteArray bytes;
    if (std::strcmp(shape, "keys") == 0)
        bytes = keysShape();
    else if (std::strcmp(shape, "segments") == 0)
        bytes = segmentsShape();
    else if (std::strcmp(shape, "dash") == 0)
        bytes = dashShape();
    else {
        std::fprintf(stderr, "unknown shape %s\n", shape);
        return 2;
    }
    const QUrl base(QStringLiteral("https://cdn.example/stream/index"));
    QElapsedTimer timer;
    timer.start();
    qsizetype items = 0;
    try {
        if (std::strcmp(shape, "dash") == 0) {
            const DashManifest manifest = parseDash(bytes, base);
            const DashChoice choice = chooseDash(manifest, std::nullopt, base);
            items = dashItems(manifest, *choice.video).size();
        } else {
            items = parseHls(bytes, base).media->items.size();
        }
    } catch (const Error& e) {
        std::fprintf(stderr, "%s: %s\n", shape, qPrintable(e.description()));
        return 1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-9s %6.2f MiB  %6lld items  %7.3f s  peak %6.1f MB\n", shape, double(bytes.size()) / 1048576.0,
                static_cast<long long>(items), seconds, double(usage.ru_maxrss) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        return runShape(argv[1]);
    int failures = 0;
    for (const char* shape : {"keys", "segments", "dash"}) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], shape, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        failures += (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
