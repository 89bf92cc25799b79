/*
 * Qt Test suite for the media download engine, covering HLS and DASH parsing, variant choice,
 * request headers, checkpoints, result placement and whole downloads run against a local HTTP test
 * server. The parser tests feed text to the engine and compare a one-line-per-item summary. The
 * download tests drive MediaDownloader on a thread through Run, against fixture files served at
 * the root and under /mirror, or against clips encoded at test time by clipSegments and
 * toneSegments and served by serveClip. cleanlyCut and cutInsideSound spoil segments on purpose,
 * and decodeErrors and probeMedia then check what came out. Every slot shares server_ and
 * limiter_. Qt runs initTestCase before all other slots, and a test that replaces a fixture serves
 * the fixtures again before it returns.
 */
#include "engine/http/download_engine.h"
#include "engine/values/errors.h"
#include "engine/http/file_placement.h"
#include "engine/media/media_dash.h"
#include "engine/media/media_hls.h"
#include "engine/http/http_support.h"
#include "engine/media/media_downloader.h"
#include "engine/media/media_http.h"
#include "engine/media/media_merge.h"
#include "engine/media/media_plan.h"
#include "engine/media/media_staging.h"
#include "engine/records/record_writer.h"
#include "engine/values/rules.h"
#include "support/http_test_server.h"
#include "support/limited_flow.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

using namespace tolvern;
using namespace tolvern::media;
using testsupport::HttpTestServer;
using Resource = HttpTestServer::Resource;

namespace {

// Base URL for the parser rows. The expected summaries show relative links resolving against its
// folder "/v/1/" without inheriting its "token=abc" query.
const QUrl kBase(QStringLiteral("https://cdn.example/v/1/index.m3u8?token=abc"));

// One line per item: "init " for sections, the URL, "@offset+length", " disc", " key K iv HEX".
QString summary(const QList<MediaItem>& items)
{
    QStringList lines;
    for (const MediaItem& i : items) {
        QString line = (i.init ? QStringLiteral("init ") : QString()) + i.uri.toString(QUrl::FullyEncoded);
        if (i.range)
            line += QStringLiteral("@%1+%2").arg(i.range->offset).arg(i.range->length);
        if (!i.init)
            line += QStringLiteral(" %1s").arg(i.duration);
        if (i.discontinuity)
            line += QStringLiteral(" disc");
        // A key index below zero means the segment is not encrypted. Otherwise the index into the
        // plan's key list follows, then the 16-byte IV as 32 hex digits.
        if (i.key >= 0)
            line += QStringLiteral(" key%1 iv%2").arg(i.key).arg(QString::fromLatin1(i.iv.toHex()));
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// Runs `f` and turns any thrown Error into its description, or into the fixed text "<no error>"
// when nothing is thrown, so callers compare one string. Exceptions of other types pass through
// and fail the test.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.description();
    }
    return QStringLiteral("<no error>");
}

// Adds the header every parser row needs, with a target duration of 2. Passing false for `endList`
// leaves out the closing tag.
QByteArray mediaPlaylist(const QByteArray& body, bool endList = true)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + body + (endList ? "#EXT-X-ENDLIST\n" : "");
}

QString fixtureRoot()
{
    // QFINDTESTDATA searches beside the test binary and beside its source. Every fixture path in
    // this suite is relative to the folder it finds.
    return QFINDTESTDATA("fixtures/media");
}

QByteArray fixture(const QString& relative)
{
    QFile f(fixtureRoot() + QLatin1Char('/') + relative);
    // A missing fixture aborts the whole run with qFatal rather than failing one row, because
    // every download test depends on the served files.
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(relative));
    return f.readAll();
}

// Serves every fixture file under `prefix` ("/ts/seg000.ts" or "/mirror/ts/seg000.ts").
void serveFixtures(HttpTestServer& server, const QString& prefix = {})
{
    // Walks every file in every subfolder. A relative path such as "ts/seg000.ts" becomes the
    // resource prefix + "/ts/seg000.ts".
    QDirIterator it(fixtureRoot(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        Resource r;
        r.body = fixture(QDir(fixtureRoot()).relativeFilePath(path));
        // setResource replaces whatever was served at that path. That is why tests that spoil a
        // fixture call this function again afterwards: it brings back the fixture's bytes.
        server.setResource(prefix + QLatin1Char('/') + QDir(fixtureRoot()).relativeFilePath(path), r);
    }
}

DownloadSpec mediaSpec(const QUrl& url, const QString& kind)
{
    // Every media download gets the title "clip". The URL is stored fully encoded so escapes in
    // server URLs keep their form.
    DownloadSpec s;
    s.url = url.toString(QUrl::FullyEncoded);
    s.title = QStringLiteral("clip");
    s.kind = kind;
    return s;
}

// `expected` is the exact summary, or "error: " and a part of the error's description.
void compareSummary(const QString& actual, const QString& expected)
{
    // "error: " is seven characters long, so mid(7) is the fragment the actual description must
    // contain. Any other expected value must match the summary exactly.
    if (expected.startsWith(QLatin1String("error: ")))
        QVERIFY2(actual.startsWith(QLatin1String("error: ")) && actual.contains(expected.mid(7)), qPrintable(actual));
    else
        QCOMPARE(actual, expected);
}

// What libavcodec reports while it decodes every stream of `path` from start to end: errors
// returned by the decoders and messages logged at error level. -1 when the file cannot be read.
std::atomic<int> loggedErrors{0};

// Opens the file, opens a decoder for each stream it can, feeds every packet to its stream's
// decoder with a drain after each, then flushes every decoder. The sum counts failed decoder
// opens, refused packets, abnormal receive results and log lines at error level.
int decodeErrors(const QString& path)
{
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return -1;
    if (avformat_find_stream_info(ic, nullptr) < 0) {
        avformat_close_input(&ic);
        return -1;
    }
    // The counter is reset before the callback is installed, so only messages of this decode run
    // are counted.
    loggedErrors = 0;
    // A captureless lambda converts to the plain function pointer av_log_set_callback takes.
    // Levels at or below AV_LOG_ERROR are the error, fatal and panic levels. The callback serves
    // the whole process until it is restored below.
    av_log_set_callback([](void*, int level, const char*, va_list) {
        if (level <= AV_LOG_ERROR)
            ++loggedErrors;
    });
    int errors = 0;
    // One slot per stream index. A stream whose decoder could not be opened keeps nullptr and
    // counts once as an error, and its packets are skipped in the read loop.
    std::vector<AVCodecContext*> decoders(ic->nb_streams, nullptr);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodec* codec = avcodec_find_decoder(ic->streams[i]->codecpar->codec_id);
        AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx || avcodec_parameters_to_context(ctx, ic->streams[i]->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
            ++errors;
            avcodec_free_context(&ctx);
            continue;
        }
        decoders[i] = ctx;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Pulls every frame the decoder has ready and throws it away. EAGAIN (the decoder wants more
    // input) and AVERROR_EOF (it is fully flushed) are the two normal stops; any other result
    // counts as an error.
    const auto drain = [&](AVCodecContext* ctx) {
        int r;
        while ((r = avcodec_receive_frame(ctx, frame)) == 0)
            av_frame_unref(frame);
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF)
            ++errors;
    };
    // Packets are decoded in file order and drained after each send, so no decoder keeps frames
    // that would make it refuse the next packet.
    while (av_read_frame(ic, packet) >= 0) {
        AVCodecContext* ctx = decoders[size_t(packet->stream_index)];
        if (ctx) {
            if (avcodec_send_packet(ctx, packet) < 0)
                ++errors;
            drain(ctx);
        }
        av_packet_unref(packet);
    }
    for (AVCodecContext*& ctx : decoders) {
        if (!ctx)
            continue;
        // A null packet puts the decoder into draining mode. Frames it still holds, such as those
        // reordered around B-frames, then come out and are checked too.
        avcodec_send_packet(ctx, nullptr);
        drain(ctx);
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&ic);
    // Restores the default logger, so later libav calls in the test log as usual and stop adding
    // to the counter.
    av_log_set_callback(av_log_default_callback);
    // Zero means no decoder reported a failure and nothing was logged at error level during the
    // run.
    return errors + loggedErrors;
}

// The names created in a job folder's "media-staging" while this watches it.
class StagingWatch {
public:
    // The inotify descriptor is non-blocking and close-on-exec. The watching thread polls it, so
    // its reads return at once when no event is pending.
    explicit StagingWatch(const QString& job) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        // The job folder must exist before it can be watched. The download creates "media-staging"
        // inside it later, and this watch sees that creation.
        makeDirectories(job);
        const int jobWatch = inotify_add_watch(fd_, QFile::encodeName(job).constData(), IN_CREATE);
        // The thread does all the reading. names_ is the only data it shares with the test thread
        // and is guarded by mutex_; quit_ is atomic so the destructor can stop the loop.
        thread_ = std::thread([this, job, jobWatch] {
            alignas(inotify_event) char buffer[8192];
            while (!quit_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms poll timeout bounds how long the destructor waits for the thread to
                // notice quit_.
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                // Each event is a fixed header followed by `len` bytes of padded name, so the
                // cursor steps over both to reach the next event in the buffer.
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    const QString name = e->len ? QFile::decodeName(e->name) : QString();
                    // The staging folder's own creation adds a second watch on it, for creations
                    // and renames into it. Only that folder's direct entries are recorded; files
                    // inside track folders are not watched.
                    if (e->wd == jobWatch && name == QLatin1String("media-staging")) {
                        inotify_add_watch(fd_, QFile::encodeName(job + QStringLiteral("/media-staging")).constData(),
                                          IN_CREATE | IN_MOVED_TO);
                    } else if (e->wd != jobWatch && (e->mask & (IN_CREATE | IN_MOVED_TO)) && !name.isEmpty()) {
                        // Events from any watch other than the job folder's come from the staging
                        // folder. Nameless events are skipped, and each name is appended once per
                        // event.
                        std::lock_guard lock(mutex_);
                        names_.append(name);
                    }
                    at += ssize_t(sizeof(inotify_event)) + e->len;
                }
            }
        });
    }
    // quit_ is set first and the thread joined before the descriptor is closed, so the descriptor
    // is never closed while the thread can still read from it.
    ~StagingWatch()
    {
        quit_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Returns a copy taken under the lock, so the caller's list does not change as more events
    // arrive.
    QStringList names()
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    int fd_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    QStringList names_;
    std::thread thread_;
};

// A playlist of `segments` segments, each after `tagsPerSegment` key tags of distinct links.
QByteArray keyTagPlaylist(int segments, int tagsPerSegment)
{
    // The target duration is 1 and every segment lasts one second. Link numbers run on across
    // segments: keyTagPlaylist(2, 2) writes keys k0 and k1, segment s0, keys k2 and k3, then
    // segment s1. Only the last key tag before a segment applies to it.
    QByteArray out = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    int tag = 0;
    for (int i = 0; i < segments; ++i) {
        for (int k = 0; k < tagsPerSegment; ++k)
            out += "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k" + QByteArray::number(tag++) + "\"\n";
        out += "#EXTINF:1,\ns" + QByteArray::number(i) + ".ts\n";
    }
    return out + "#EXT-X-ENDLIST\n";
}

// The ID3 tag with the timestamp that packed audio carries in front of each segment.
QByteArray packedAudioTag()
{
    const QByteArray owner("com.apple.streaming.transportStreamTimestamp");
    // The frame body is two flag bytes, the 44-byte owner, its terminating zero and an 8-byte
    // timestamp left at zero. That makes 55 bytes, of which the frame's size field counts 53,
    // because the flags belong to the frame header.
    const QByteArray frameBody = QByteArray(2, '\0') + owner + '\0' + QByteArray(8, '\0');
    // ID3 sizes carry seven bits per byte, with the top bit always clear. For example, 300 is
    // written 0, 0, 2, 44, since 300 = 2 × 128 + 44.
    const auto size4 = [](int n) {
        const char bytes[] = {char(n >> 21 & 0x7f), char(n >> 14 & 0x7f), char(n >> 7 & 0x7f), char(n & 0x7f)};
        return QByteArray(bytes, 4);
    };
    const QByteArray tagBody = "PRIV" + size4(int(frameBody.size()) - 2) + frameBody;
    // The header is "ID3", major version 4, a zero revision and zero flags, followed by the body
    // size. The body is 63 bytes here (4 + 4 + 55), so the whole tag is 73 bytes, the length
    // cleanlyCut skips before the first ADTS frame.
    return "ID3\x04" + QByteArray(2, '\0') + size4(int(tagBody.size())) + tagBody;
}

// `count` one-second segments of a tone from one AAC encoder, at `rate` Hz with `channels`
// channels, its timestamps starting at `start` seconds; each segment muxed on its own as
// "mpegts", or as "adts" behind the ID3 tag that packed audio carries.
QList<QByteArray> toneSegments(const char* format, int rate, int channels, int start, int count)
{
    // The library's log level drops to errors only for the length of this call and is restored
    // before returning.
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_rate = rate;
    av_channel_layout_default(&enc->ch_layout, channels);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = 48000;
    // A time base of 1/rate makes every timestamp a count of samples.
    enc->time_base = AVRational{1, rate};
    if (avcodec_open2(enc, codec, nullptr) < 0)
        qFatal("no AAC encoder");

    // One muxer per segment, each writing into a growable memory buffer instead of a file. All
    // headers are written before the first packet is encoded.
    std::vector<AVFormatContext*> muxers;
    for (int i = 0; i < count; ++i) {
        AVFormatContext* oc = nullptr;
        avformat_alloc_output_context2(&oc, nullptr, format, nullptr);
        AVStream* st = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(st->codecpar, enc);
        st->time_base = enc->time_base;
        if (avio_open_dyn_buf(&oc->pb) < 0 || avformat_write_header(oc, nullptr) < 0)
            qFatal("cannot mux %s", format);
        muxers.push_back(oc);
    }
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(enc, packet) == 0) {
            // A packet belongs to the segment of its whole second since `start`. At 48000 Hz with
            // start 10, a pts of 528000 samples (11 s) gives index 1, the second segment. The
            // clamp puts packets that the encoder's delay pushes before the start or past the end
            // into the first or last segment.
            const int64_t at = packet->pts / rate - start;
            AVFormatContext* oc = muxers[size_t(std::clamp<int64_t>(at, 0, count - 1))];
            // Writing the header may replace the stream time base set above with the container's
            // own, so packets are rescaled to whatever the muxer uses now.
            av_packet_rescale_ts(packet, enc->time_base, oc->streams[0]->time_base);
            packet->stream_index = 0;
            av_interleaved_write_frame(oc, packet);
        }
    };
    AVFrame* frame = av_frame_alloc();
    // Each frame holds exactly the encoder's frame size, which the AAC encoder requires for every
    // frame it is sent here.
    frame->nb_samples = enc->frame_size;
    frame->format = enc->sample_fmt;
    frame->sample_rate = rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    av_frame_get_buffer(frame, 0);
    // Runs from start × rate to (start + count) × rate samples. With start 12 and count 2 at 22050
    // Hz, that is samples 264600 up to 308700.
    for (int64_t n = int64_t(start) * rate; n < int64_t(start + count) * rate; n += frame->nb_samples) {
        av_frame_make_writable(frame);
        // The phase comes from the absolute sample index. Consecutive segments therefore join
        // without a step, and a second call at another rate continues the same 440 Hz tone at the
        // matching time.
        for (int c = 0; c < channels; ++c) {
            auto* samples = reinterpret_cast<float*>(frame->data[c]);
            for (int i = 0; i < frame->nb_samples; ++i)
                samples[i] = float(0.3 * std::sin(2 * M_PI * 440 * double(n + i) / rate));
        }
        frame->pts = n;
        avcodec_send_frame(enc, frame);
        drain();
    }
    // A null frame flushes the encoder, so its last delayed packets still reach the final segment.
    avcodec_send_frame(enc, nullptr);
    drain();

    QList<QByteArray> segments;
    for (AVFormatContext* oc : muxers) {
        // The trailer completes each muxer before its buffer is taken. avio_close_dyn_buf hands
        // over the bytes, which are copied into the segment and then released with av_free.
        av_write_trailer(oc);
        uint8_t* bytes = nullptr;
        const int size = avio_close_dyn_buf(oc->pb, &bytes);
        QByteArray segment(reinterpret_cast<const char*>(bytes), size);
        av_free(bytes);
        avformat_free_context(oc);
        // Packed audio is a run of bare ADTS frames, so each segment gets the ID3 tag in front, as
        // packed-audio segments carry it.
        if (qstrcmp(format, "adts") == 0)
            segment.prepend(packedAudioTag());
        segments.append(segment);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    av_log_set_level(logLevel);
    return segments;
}

// A clip made at test time: H.264 pictures (96x64, 25 frames/s) and AAC sound (48 kHz, mono)
// whose timestamps start at 10 s, cut into segments of the given lengths. A key frame starts
// every segment and every fragment.
struct Clip {
    QList<double> segments; // seconds
    bool video = true;
    bool audio = true;
    // Lets the encoder use up to two B-frames, so decode order differs from presentation order and
    // pts runs ahead of dts.
    bool bFrames = false;
    double audioDelay = 0; // the sound starts this much after the pictures
    // -1 turns the jump off. Otherwise every packet whose unit lies in segment `jumpAt` or later
    // is shifted in both pts and dts.
    int jumpAt = -1;       // from this segment on, the timestamps run `jump` seconds later
    double jump = 0;
    // For example, a fragment of 1 with segments of 2 s gives two fragments per segment.
    double fragment = 0;   // fragmented MP4: a fragment every this many seconds; 0: one a segment
};

// The segments of `clip` as `format`: "mpegts", each segment muxed on its own; "adts", packed
// audio (the sound only) behind its ID3 tag; or "mp4", one stream fragmented, its
// initialisation section first.
QList<QByteArray> clipSegments(const Clip& clip, const char* format)
{
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    // With 25 frames per second, 48 kHz sound and a 10 s start fixed here, serveClip's recipes get
    // their durations from the segment lengths alone.
    constexpr int kFps = 25;
    constexpr int kRate = 48000;
    // Every packet is rescaled to 90 kHz ticks, so sound and pictures can be sorted and assigned
    // to units on one clock.
    constexpr AVRational kTime{1, 90000};
    // Timestamps start at 10 s rather than zero, so the merge must handle a nonzero start.
    constexpr double kStart = 10;
    const bool fragmented = qstrcmp(format, "mp4") == 0;

    // Where each unit (a segment, or a fragment of one) starts, and its segment.
    QList<double> unitStart;
    QList<int> unitSegment;
    double total = 0;
    // Segments {2, 2} with a fragment of 1 give units at 10, 11, 12 and 13 s, belonging to
    // segments 0, 0, 1 and 1. With no fragment length, the step is each segment's own length, one
    // unit per segment.
    for (int s = 0; s < clip.segments.size(); ++s) {
        const double length = clip.segments[s];
        const double step = clip.fragment > 0 ? clip.fragment : length;
        // The 1e-9 margin keeps a floating-point sum that ends a hair under the length from adding
        // an extra, nearly empty unit.
        for (double f = 0; f < length - 1e-9; f += step) {
            unitStart.append(kStart + total + f);
            unitSegment.append(s);
        }
        total += length;
    }
    // Finds the last unit starting at or before `ts`, allowing 1 µs for rounding. With units at 10
    // and 12.4 s, a packet at 12.4 s belongs to unit 1 and one at 12.39 s to unit 0. Times before
    // the first unit map to unit 0.
    const auto unitAt = [&](int64_t ts) {
        const double t = double(ts) * av_q2d(kTime);
        int u = 0;
        while (u + 1 < unitStart.size() && unitStart[u + 1] <= t + 1e-6)
            ++u;
        return u;
    };

    struct Coded {
        AVPacket* packet; // timestamps in kTime
        bool video;
    };
    QList<Coded> coded;
    // Collects every packet the encoder has ready, each in its own allocation and converted to 90
    // kHz ticks. The spare packet left over when the encoder has nothing more is freed.
    const auto drain = [&](AVCodecContext* enc, bool video) {
        AVPacket* p = av_packet_alloc();
        while (avcodec_receive_packet(enc, p) == 0) {
            av_packet_rescale_ts(p, enc->time_base, kTime);
            coded.append({p, video});
            p = av_packet_alloc();
        }
        av_packet_free(&p);
    };

    AVCodecContext* venc = nullptr;
    if (clip.video) {
        // libx264 is looked up by name. If it is missing, the check below aborts the run.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        venc = avcodec_alloc_context3(codec);
        venc->width = 96;
        venc->height = 64;
        venc->pix_fmt = AV_PIX_FMT_YUV420P;
        venc->time_base = AVRational{1, kFps};
        venc->framerate = AVRational{kFps, 1};
        // The group size is far longer than any clip (12 s is 300 frames), so the forced pictures
        // are the only key frames.
        venc->gop_size = 1000;
        venc->max_b_frames = clip.bFrames ? 2 : 0;
        venc->thread_count = 1;
        venc->bit_rate = 150000;
        // MP4 keeps the codec set-up in its initialisation section, so the encoder must put it in
        // extradata rather than inside the stream.
        if (fragmented)
            venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(venc->priv_data, "preset", "veryfast", 0);
        av_opt_set(venc->priv_data, "forced-idr", "1", 0);
        // scenecut=0 stops the encoder from inserting key frames of its own, so key frames fall
        // only at unit starts.
        av_opt_set(venc->priv_data, "x264-params", "scenecut=0", 0);
        if (!codec || avcodec_open2(venc, codec, nullptr) < 0)
            qFatal("no H.264 encoder");
        AVFrame* frame = av_frame_alloc();
        frame->format = venc->pix_fmt;
        frame->width = venc->width;
        frame->height = venc->height;
        av_frame_get_buffer(frame, 0);
        // Frame numbers of the unit starts. A unit at 12.4 s is frame 60, that is (12.4 − 10) ×
        // 25.
        QSet<int> keys;
        for (double t : unitStart)
            keys.insert(int(std::lround((t - kStart) * kFps)));
        quint32 noise = 1;
        for (int i = 0; i < int(std::lround(total * kFps)); ++i) {
            av_frame_make_writable(frame);
            for (int y = 0; y < frame->height; ++y) {
                for (int x = 0; x < frame->width; ++x) {
                    // A linear congruential step produces noise. Its top five bits (0 to 31) are
                    // added to a moving gradient, so every block carries detail and every frame
                    // differs from the last.
                    noise = noise * 1664525u + 1013904223u;
                    frame->data[0][y * frame->linesize[0] + x] = uint8_t(x * 2 + y + i * 3 + (noise >> 27));
                }
            }
            // Both chroma planes are flat, at 148 and 168, across their half-height rows.
            for (int c = 1; c <= 2; ++c)
                memset(frame->data[c], 128 + 20 * c, size_t(frame->linesize[c]) * size_t(frame->height / 2));
            // In 1/25 s ticks, frame i is at 250 + i, which is 10 s + i/25.
            frame->pts = std::lround(kStart * kFps) + i;
            // Forces a key frame at each unit start. NONE leaves the choice to the encoder, which
            // with the settings above inserts none.
            frame->pict_type = keys.contains(i) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            avcodec_send_frame(venc, frame);
            drain(venc, true);
        }
        avcodec_send_frame(venc, nullptr);
        drain(venc, true);
        av_frame_free(&frame);
    }

    AVCodecContext* aenc = nullptr;
    if (clip.audio) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        aenc = avcodec_alloc_context3(codec);
        aenc->sample_rate = kRate;
        av_channel_layout_default(&aenc->ch_layout, 1);
        aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        aenc->bit_rate = 64000;
        aenc->time_base = AVRational{1, kRate};
        if (avcodec_open2(aenc, codec, nullptr) < 0)
            qFatal("no AAC encoder");
        AVFrame* frame = av_frame_alloc();
        frame->nb_samples = aenc->frame_size;
        frame->format = aenc->sample_fmt;
        frame->sample_rate = kRate;
        av_channel_layout_copy(&frame->ch_layout, &aenc->ch_layout);
        av_frame_get_buffer(frame, 0);
        // The end of the sound in samples, for example (10 + 12) × 48000 = 1056000 for five
        // segments of 2.4 s. The sound ends with the pictures.
        const int64_t end = std::llround((kStart + total) * kRate);
        // audioDelay moves only the start. A delay of 0.06 s makes the first sample 482880 instead
        // of 480000.
        for (int64_t n = std::llround((kStart + clip.audioDelay) * kRate); n < end; n += frame->nb_samples) {
            av_frame_make_writable(frame);
            auto* samples = reinterpret_cast<float*>(frame->data[0]);
            for (int i = 0; i < frame->nb_samples; ++i)
                samples[i] = float(0.3 * std::sin(2 * M_PI * 440 * double(n + i) / kRate));
            frame->pts = n;
            avcodec_send_frame(aenc, frame);
            drain(aenc, false);
        }
        avcodec_send_frame(aenc, nullptr);
        drain(aenc, false);
        av_frame_free(&frame);
    }
    // Merges both streams into one list in decode order. The stable sort keeps packets with equal
    // dts in the order the encoders produced them, video before audio.
    std::stable_sort(coded.begin(), coded.end(), [](const Coded& a, const Coded& b) { return a.packet->dts < b.packet->dts; });

    // Each packet's unit: a sound by its own time, a picture by the key frame that starts its
    // group. Then the jump.
    QList<int> unitOf;
    int videoUnit = 0;
    for (const Coded& c : coded) {
        // A picture goes to the unit of the key frame that opened its group, because with B-frames
        // its pts can fall before that unit's start. Sound is placed by its own pts.
        if (c.video && (c.packet->flags & AV_PKT_FLAG_KEY))
            videoUnit = unitAt(c.packet->pts);
        unitOf.append(c.video ? videoUnit : unitAt(c.packet->pts));
    }
    for (int i = 0; i < coded.size(); ++i) {
        // When the jump is on, every packet whose unit lies in segment `jumpAt` or later moves by
        // 0.5 s = 45000 ticks on both timestamps. This leaves a gap that the playlist does not
        // mark.
        if (clip.jumpAt >= 0 && unitSegment[unitOf[i]] >= clip.jumpAt) {
            const int64_t shift = std::llround(clip.jump / av_q2d(kTime));
            coded[i].packet->pts += shift;
            coded[i].packet->dts += shift;
        }
    }

    // Creates a muxer with the video stream first and then the audio, whichever exist, and writes
    // its header into a memory buffer. Any failure to start aborts the run.
    const auto open = [&] {
        AVFormatContext* oc = nullptr;
        avformat_alloc_output_context2(&oc, nullptr, format, nullptr);
        for (AVCodecContext* enc : {venc, aenc}) {
            if (!enc)
                continue;
            AVStream* st = avformat_new_stream(oc, nullptr);
            avcodec_parameters_from_context(st->codecpar, enc);
            st->time_base = kTime;
        }
        AVDictionary* options = nullptr;
        // frag_custom writes a fragment only when asked, through the null writes below. empty_moov
        // leaves samples out of the initialisation section. default_base_moof makes each
        // fragment's data offsets count from its own moof box.
        if (fragmented)
            av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
        if (avio_open_dyn_buf(&oc->pb) < 0 || avformat_write_header(oc, &options) < 0)
            qFatal("cannot mux %s", format);
        av_dict_free(&options);
        return oc;
    };
    const auto write = [&](AVFormatContext* oc, const Coded& c) {
        // A clone is written because the write call takes over the packet's contents. The packets
        // kept in `coded` are freed only at the end.
        AVPacket* p = av_packet_clone(c.packet);
        // Pictures are stream 0. Sound is stream 1 when the muxer also carries video, and stream 0
        // in an audio-only muxer.
        p->stream_index = c.video || !venc ? 0 : 1;
        av_packet_rescale_ts(p, kTime, oc->streams[p->stream_index]->time_base);
        // Fragmented output uses the direct write, so packets enter exactly in the sorted order
        // and each null write closes exactly what came before it. Segment muxers interleave. Any
        // write error aborts the run.
        if (fragmented ? av_write_frame(oc, p) : av_interleaved_write_frame(oc, p))
            qFatal("cannot write a packet");
        av_packet_free(&p);
    };
    // Finishes the muxer, copies out its buffered bytes, and frees both the buffer and the
    // context.
    const auto close = [](AVFormatContext* oc) {
        av_write_trailer(oc);
        uint8_t* bytes = nullptr;
        const int size = avio_close_dyn_buf(oc->pb, &bytes);
        QByteArray out(reinterpret_cast<const char*>(bytes), size);
        av_free(bytes);
        avformat_free_context(oc);
        return out;
    };

    QList<QByteArray> segments;
    if (!fragmented) {
        std::vector<AVFormatContext*> muxers;
        for (int s = 0; s < clip.segments.size(); ++s)
            muxers.push_back(open());
        // Each packet goes to the muxer of its unit's segment. Without fragments there is one unit
        // per segment, so the packets split by segment.
        for (int i = 0; i < coded.size(); ++i)
            write(muxers[size_t(unitSegment[unitOf[i]])], coded[i]);
        // Packed-audio segments get the ID3 tag in front; MPEG-TS segments stand alone.
        for (AVFormatContext* oc : muxers)
            segments.append((qstrcmp(format, "adts") == 0 ? packedAudioTag() : QByteArray()) + close(oc));
    } else {
        // One stream: a fragment ends where the next unit begins.
        AVFormatContext* oc = open();
        for (int i = 0; i < coded.size(); ++i) {
            // A null packet closes the open fragment, so each unit boundary in the sorted list
            // ends exactly one fragment.
            if (i > 0 && unitOf[i] != unitOf[i - 1])
                av_write_frame(oc, nullptr);
            write(oc, coded[i]);
        }
        const QByteArray all = close(oc);
        // The boxes before the first fragment are the initialisation section; each fragment
        // goes to its unit's segment.
        segments.append(QByteArray());
        // Slot 0 holds the initialisation section, and one slot per segment follows. Boxes are
        // appended to the slot their fragment belongs to.
        segments.append(QList<QByteArray>(clip.segments.size()));
        int fragment = -1;
        // Walks the top-level boxes, each a 4-byte big-endian size followed by a 4-byte type.
        // Sizes below 8 (0 means "to the end", 1 means a 64-bit size follows) cannot be walked
        // this way and abort the run.
        for (qsizetype at = 0; at + 8 <= all.size();) {
            const qsizetype size = qFromBigEndian<quint32>(all.constData() + at);
            const QByteArray type = all.mid(at + 4, 4);
            if (size < 8)
                qFatal("unexpected box size");
            // The counter moves at each moof, so a fragment's mdat follows its moof into the same
            // segment. Boxes before the first moof, while the counter is still −1, go to slot 0.
            fragment += type == "moof" ? 1 : 0;
            // The mfra index at the end of the file belongs to no segment and is dropped.
            if (type != "mfra")
                segments[fragment < 0 ? 0 : 1 + unitSegment.value(fragment, 0)] += all.mid(at, size);
            at += size;
        }
        // Each unit must have produced exactly one fragment; otherwise the split into segments
        // would not match the plan.
        if (fragment + 1 != unitStart.size())
            qFatal("unexpected fragments");
    }
    for (Coded& c : coded)
        av_packet_free(&c.packet);
    avcodec_free_context(&venc);
    avcodec_free_context(&aenc);
    av_log_set_level(logLevel);
    return segments;
}

// A segment cut short the way a cache that stored a truncated object serves it: at a whole
// MPEG-TS packet that starts a new packet of a stream, after a whole ADTS frame, or after the
// first whole fragment of fragmented MP4 (`keep` 0); at most `keep` of its bytes.
QByteArray cleanlyCut(const QByteArray& segment, double keep)
{
    // The byte budget. For example, a keep of 0.5 on a 94000-byte segment gives 47000.
    const auto limit = qsizetype(double(segment.size()) * keep);
    // A leading sync byte 0x47 means MPEG-TS, a leading "ID3" means packed audio, and anything
    // else is taken as fragmented MP4.
    if (segment.startsWith('\x47')) {
        qsizetype cut = 0;
        // Looks only at packets that end within the budget and cuts just before the last one whose
        // payload-unit-start bit (0x40 of its second byte) is set. Every stream packet kept is
        // therefore complete. With a 940-byte budget, the packets at 0 to 752 are examined.
        for (qsizetype at = 0; at + 188 <= limit; at += 188) {
            if (quint8(segment[at + 1]) & 0x40)
                cut = at;
        }
        return segment.left(cut);
    }
    if (segment.startsWith("ID3")) {
        // Skips the tag, which has the length packedAudioTag gives, and then steps one ADTS frame
        // at a time.
        qsizetype at = packedAudioTag().size();
        while (at + 6 < segment.size()) {
            // The 13-bit ADTS frame length: the two low bits of header byte 3, all of byte 4 and
            // the three high bits of byte 5. It includes the frame's own header.
            const qsizetype length = ((quint8(segment[at + 3]) & 3) << 11) | (quint8(segment[at + 4]) << 3)
                | (quint8(segment[at + 5]) >> 5);
            // The first frame that would end past the budget is left out, together with everything
            // after it.
            if (at + length > limit)
                break;
            at += length;
        }
        return segment.left(at);
    }
    // Finds the type string of the second moof. Its box starts four bytes earlier, at the size
    // field, so the result is everything before the second fragment. `keep` plays no part for MP4.
    const qsizetype second = segment.indexOf("moof", segment.indexOf("moof") + 4);
    return segment.left(second - 4);
}

// An MPEG-TS segment cut in the middle of a packet of sound: after the first TS packet of the
// first such packet that starts past `keep` of the segment and spans more than one.
QByteArray cutInsideSound(const QByteArray& segment, double keep)
{
    // Starts at the packet boundary at or below `keep` of the size. With 18800 bytes and 0.7, that
    // is 13160, exactly packet 70. The loop stops once there is no following packet left to
    // compare with.
    for (auto at = qsizetype(double(segment.size()) * keep) / 188 * 188; at + 2 * 188 <= segment.size(); at += 188) {
        const auto* p = reinterpret_cast<const quint8*>(segment.constData() + at);
        // Only packets that begin a new stream packet are candidates.
        if (!(p[1] & 0x40))
            continue;
        // The payload starts after the 4-byte header. When bit 0x20 of byte 3 is set, it also
        // starts after the adaptation field's length byte and that many bytes.
        const int payload = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        // The payload must open with the 00 00 01 start code and a stream id whose top three bits
        // are 110, the audio stream range.
        const bool sound = payload + 4 <= 188 && p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1
            && (p[payload + 3] & 0xE0) == 0xC0;
        const auto* next = p + 188;
        // The next TS packet continues the same stream packet when it has the same 13-bit PID and
        // no start bit. Cutting after the first packet then leaves the sound packet incomplete.
        const bool continued = ((next[1] & 0x1f) << 8 | next[2]) == ((p[1] & 0x1f) << 8 | p[2]) && !(next[1] & 0x40);
        if (sound && continued)
            return segment.left(at + 188);
    }
    // A segment without such a packet past `keep` aborts the run, because the test cannot be built
    // from it.
    qFatal("no packet of sound to cut");
}

// A media download on its own thread, as the controller runs it.
class Run {
public:
    // `placeFolder`: an open handle on `to`'s folder, or -1 for the engine to open its own.
    Run(DownloadSpec spec, QString to, QString folder, std::optional<QUrl> variant, int connections,
        TransferLimiter& limiter, int placeFolder = -1)
    {
        // The download runs on its own thread. `spec`, the paths and the variant are copied into
        // the lambda, while `limiter` is shared by reference and must outlive the Run.
        thread_ = std::thread([=, this, &limiter] {
            try {
                result_ = MediaDownloader().download(
                    spec, to, folder, variant, connections, limiter,
                    [this](const TransferProgress& p) {
                        std::lock_guard lock(mutex_);
                        if (p.completedSegments)
                            completed_ = *p.completedSegments;
                        if (phases_.isEmpty() || phases_.last() != p.phase)
                            phases_.append(p.phase);
                        ++reports_;
                    },
                    source_.get_token(), placeFolder);
            } catch (const Error& e) {
                error_ = e.description();
                // Each field is set from the concrete type caught: the cancellation flag, the
                // source-mismatch flag and the HTTP status. The description is kept for every
                // Error.
                cancelled_ = dynamic_cast<const CancelledError*>(&e) != nullptr;
                if (auto* d = dynamic_cast<const DownloadError*>(&e))
                    mismatch_ = d->kind() == DownloadError::Kind::sourceMismatch;
                if (auto* h = dynamic_cast<const HttpStatusError*>(&e))
                    status_ = h->status();
            }
            // Set last, after result_ or the error fields have been written. finished() sees it
            // and joins the thread.
            done_ = true;
        });
    }
    ~Run()
    {
        // The stop is requested before the join, so a test that returns early does not wait for a
        // whole download to end.
        source_.request_stop();
        if (thread_.joinable())
            thread_.join();
    }
    // Joins once the thread reports it is done. The join makes result_ and the error fields
    // readable from the test thread. Tests call this repeatedly through the QTRY macros.
    bool finished()
    {
        if (done_ && thread_.joinable())
            thread_.join();
        return done_;
    }
    int completed()
    {
        std::lock_guard lock(mutex_);
        return completed_;
    }
    int reports()
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    QList<TransferPhase> phases()
    {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    void stop() { source_.request_stop(); }

    // Written only by the download thread, and read after finished() has returned true.
    QString result_;
    QString error_;
    bool cancelled_ = false;
    bool mismatch_ = false;
    // The HTTP status of an HttpStatusError, and 0 for any other outcome.
    int status_ = 0;

private:
    std::thread thread_;
    std::stop_source source_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    int completed_ = 0;
    int reports_ = 0;
    QList<TransferPhase> phases_;
};

} // namespace

// Qt Test runs initTestCase before every other slot, wherever it is declared, so all download
// slots find the fixtures already served. A slot with a matching _data slot runs once per row.
class TestMediaEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hlsMediaPlaylist_data();
    void hlsMediaPlaylist();
    void hlsMasterVariants();
    void hlsHostileMaster();
    void dashManifest_data();
    void dashManifest();
    void inlineManifestVariants_data();
    void inlineManifestVariants();
    void requestHeaders_data();
    void requestHeaders();
    void checkpointRoundTrip();
    void placeResultNeverReplaces();

    void initTestCase();
    void downloadsAndMerges_data();
    void downloadsAndMerges();
    void cancelThenResume();
    void credentialsNeverFollowARedirectElsewhere();
    void limiterHoldsSegments();
    void limitHoldsForMediaFetches_data();
    void limitHoldsForMediaFetches();
    void damagedCheckpoint();
    void failingSegment_data();
    void failingSegment();
    void fetcherBlamesTheServerForBrokenAnswers_data();
    void fetcherBlamesTheServerForBrokenAnswers();
    void liveAndHostileSources_data();
    void liveAndHostileSources();
    void refreshSource_data();
    void refreshSource();
    void refreshSourceKeepsVariant();

    void manyKeyTags();
    void cancelStopsReading_data();
    void cancelStopsReading();
    void sharedRenditionNames();
    void storedVariantOfOlderForm();
    void emptyAnswers_data();
    void emptyAnswers();
    void mergeReadsPartsInPlace();
    void sampleRateChangeRefused();
    void trackWithoutItsStreamRefused();
    void folderSwappedForLinkDuringDownload_data();
    void folderSwappedForLinkDuringDownload();
    void jobFolderSwappedForLinkDuringDownload();
    void mergeRunsBesideTheDownload();
    void badSegmentFetchedAgain_data();
    void badSegmentFetchedAgain();
    void holeInTheResult_data();
    void holeInTheResult();
    void untaggedParameterChange_data();
    void untaggedParameterChange();
    void mergeWriteFailureInTheUsersWords();
    void cutSegmentsFetchedAgain_data();
    void cutSegmentsFetchedAgain();
    void invalidPacketFetchedAgain();
    void olderDashCheckpointFinishes_data();
    void olderDashCheckpointFinishes();

private:
    // A stream made at test time and served: its playlist or manifest inline, every file whole.
    struct Served {
        DownloadSpec spec;
        QMap<QString, QByteArray> files; // by path
        QStringList segments;            // the media segments in order (DASH: the pictures' first)
    };
    Served serveClip(const QString& recipe);
    QString segmentName(const Served& served, int index) const;
    QSet<QString> notDone(const QString& job) const;
    // The last segment of "ts/index.m3u8" trickles in from now on (about three seconds).
    void slowLastSegment();
    // Downloads `path` until `segments` are done, then cancels; returns the job folder.
    void partialDownload(const QString& path, const std::optional<QUrl>& variant, const QString& stallPath,
                         int segments, const QString& folder);

    // One local HTTP server for all slots. Tests change its resources and counters, and those that
    // spoil a fixture serve the fixtures again before they return.
    HttpTestServer server_;
    // The limiter given to every download that is not itself testing a rate.
    TransferLimiter limiter_;
};

void TestMediaEngine::hlsMediaPlaylist_data()
{
    QTest::addColumn<QByteArray>("playlist");
    QTest::addColumn<QString>("expected"); // the summary, or "error: <part of the message>"

    // Relative links resolve against the playlist's folder "/v/1/", so "../x/seg2.ts?s=2" becomes
    // "/v/x/seg2.ts?s=2". A root path keeps the host, and an absolute link, even a plain http one,
    // stays as written.
    QTest::newRow("relative links") << mediaPlaylist("#EXTINF:2.5,\nseg1.ts\n#EXTINF:2,\n../x/seg2.ts?s=2\n"
                                             "#EXTINF:2,\n/abs/seg3.ts\n#EXTINF:2,\nhttp://other.example/seg4.ts\n")
                                    << QStringLiteral("https://cdn.example/v/1/seg1.ts 2.5s\n"
                                                      "https://cdn.example/v/x/seg2.ts?s=2 2s\n"
                                                      "https://cdn.example/abs/seg3.ts 2s\n"
                                                      "http://other.example/seg4.ts 2s");
    // A range without "@" starts where the previous one ended: 100@0 followed by 50 gives offset
    // 100 and length 50. An explicit offset such as 7@1000 does not depend on what came before.
    QTest::newRow("byte ranges") << mediaPlaylist("#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\nall.ts\n"
                                          "#EXTINF:1,\n#EXT-X-BYTERANGE:50\nall.ts\n"
                                          "#EXTINF:1,\n#EXT-X-BYTERANGE:7@1000\nall.ts\n")
                                 << QStringLiteral("https://cdn.example/v/1/all.ts@0+100 1s\n"
                                                   "https://cdn.example/v/1/all.ts@100+50 1s\n"
                                                   "https://cdn.example/v/1/all.ts@1000+7 1s");
    // This is the first range, with nothing before it, so a range without "@" cannot be placed.
    QTest::newRow("byte range without start")
        << mediaPlaylist("#EXTINF:1,\n#EXT-X-BYTERANGE:50\nall.ts\n") << QStringLiteral("error: 缺少起点");
    // The map's "720@0" becomes an init item at offset 0 with length 720. The second map has no
    // range, and the discontinuity marks only the first segment after it.
    QTest::newRow("map and discontinuity")
        << mediaPlaylist("#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:2,\na.m4s\n"
                 "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:2,\nb.m4s\n#EXTINF:2,\nc.m4s\n")
        << QStringLiteral("init https://cdn.example/v/1/init.mp4@0+720\nhttps://cdn.example/v/1/a.m4s 2s\n"
                          "init https://cdn.example/v/1/init2.mp4\nhttps://cdn.example/v/1/b.m4s 2s disc\n"
                          "https://cdn.example/v/1/c.m4s 2s");
    // Without an IV attribute, the IV is the segment's media sequence number: 258 is 0x102 for
    // a.ts, 259 for b.ts, and d.ts at 261 gets 0x105. Keys are numbered by first use, so k1 coming
    // back is key 0 again, and METHOD=NONE leaves e.ts unencrypted.
    QTest::newRow("aes iv from sequence and tag")
        << mediaPlaylist("#EXT-X-MEDIA-SEQUENCE:258\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
                 "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0xABC\n#EXTINF:1,\nc.ts\n"
                 "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:1,\nd.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\ne.ts\n")
        << QStringLiteral("https://cdn.example/v/1/a.ts 1s key0 iv00000000000000000000000000000102\n"
                          "https://cdn.example/v/1/b.ts 1s key0 iv00000000000000000000000000000103\n"
                          "https://cdn.example/v/1/c.ts 1s key1 iv00000000000000000000000000000abc\n"
                          "https://cdn.example/v/1/d.ts 1s key0 iv00000000000000000000000000000105\n"
                          "https://cdn.example/v/1/e.ts 1s");
    QTest::newRow("sample-aes refused")
        << mediaPlaylist("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\n#EXTINF:1,\na.ts\n")
        << QStringLiteral("error: 只支持 AES-128");
    QTest::newRow("file link refused") << mediaPlaylist("#EXTINF:1,\nfile:///etc/passwd\n")
                                       << QStringLiteral("error: 只支持 http 或 https");
    QTest::newRow("data key refused")
        << mediaPlaylist("#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n#EXTINF:1,\na.ts\n")
        << QStringLiteral("error: 只支持 http 或 https");
    // A link starting with "//" takes the scheme of the base, https here.
    QTest::newRow("scheme-relative stays https") << mediaPlaylist("#EXTINF:1,\n//evil.example/a.ts\n")
                                                 << QStringLiteral("https://evil.example/a.ts 1s");
    QByteArray many;
    // Counting from 0 up to and including kMaxSegments writes one segment more than the limit.
    for (int i = 0; i <= kMaxSegments; ++i)
        many += "#EXTINF:1,\ns" + QByteArray::number(i) + ".ts\n";
    QTest::newRow("too many segments") << mediaPlaylist(many) << QStringLiteral("error: 分段超过 10000 个");
    QTest::newRow("not a playlist") << QByteArray("<html>hello</html>") << QStringLiteral("error: 缺少 #EXTM3U");
    QTest::newRow("link without duration") << mediaPlaylist("a.ts\n") << QStringLiteral("error: 缺少 #EXTINF");
    QTest::newRow("bad duration") << mediaPlaylist("#EXTINF:nan,\na.ts\n") << QStringLiteral("error: 分段时长无效");
    // Two keyed segments whose sequence numbering starts at the largest 64-bit value. The row
    // expects an error rather than any summary.
    QTest::newRow("media sequence at the 64-bit limit")
        << mediaPlaylist("#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
                         "#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n")
        << QStringLiteral("error: 数值无效");
    // A UTF-8 byte-order mark and CRLF line ends are accepted, and the text parses like the plain
    // form.
    QTest::newRow("crlf and bom") << QByteArray("\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:3,\r\na.ts\r\n#EXT-X-ENDLIST\r\n")
                                  << QStringLiteral("https://cdn.example/v/1/a.ts 3s");
}

void TestMediaEngine::hlsMediaPlaylist()
{
    QFETCH(QByteArray, playlist);
    QFETCH(QString, expected);
    QString actual;
    try {
        const HlsPlaylist p = parseHls(playlist, kBase);
        QVERIFY(p.media);
        QVERIFY(!p.master);
        actual = summary(p.media->items);
    } catch (const DownloadError& e) {
        actual = QStringLiteral("error: ") + e.description();
    }
    compareSummary(actual, expected);
}

void TestMediaEngine::hlsMasterVariants()
{
    const QByteArray master = "#EXTM3U\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"English\",LANGUAGE=\"en\",URI=\"en.m3u8\"\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Deutsch\",DEFAULT=YES,URI=\"de.m3u8\"\n"
                              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"subs\",URI=\"s.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\","
                              "AUDIO=\"a\"\nlow/index.m3u8\n"
                              "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"iframes.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,FRAME-RATE=60,"
                              "CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"a\"\nhigh/index.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\naudio-only.m3u8\n";
    const HlsPlaylist p = parseHls(master, kBase);
    QVERIFY(p.master);
    const QList<MediaVariant> v = hlsVariants(*p.master);
    QStringList labels;
    for (const MediaVariant& x : v)
        labels.append(x.label + QLatin1Char('|') + x.audioName.value_or(QStringLiteral("-")) + QLatin1Char('|')
                      + x.url.toString());
    // Variants come highest bandwidth first. Each stream appears once per audio rendition of its
    // group, with the rendition and group named in the fragment. The I-frame stream is not
    // offered, and the audio-only stream has no fragment.
    QCOMPARE(labels, (QStringList{
                         QStringLiteral("1920×1080 60fps|Deutsch|https://cdn.example/v/1/high/index.m3u8#audio=Deutsch&group=a"),
                         QStringLiteral("1920×1080 60fps|English|https://cdn.example/v/1/high/index.m3u8#audio=English&group=a"),
                         QStringLiteral("640×360|Deutsch|https://cdn.example/v/1/low/index.m3u8#audio=Deutsch&group=a"),
                         QStringLiteral("640×360|English|https://cdn.example/v/1/low/index.m3u8#audio=English&group=a"),
                         QStringLiteral("仅音频|-|https://cdn.example/v/1/audio-only.m3u8"),
                     }));
    // v[0] is the 1920×1080 stream, with the bandwidth and codecs kept from its tag.
    QCOMPARE(v[0].bandwidth, std::optional<qint64>(5000000));
    QCOMPARE(v[0].codecs, std::optional<QString>(QStringLiteral("avc1.640028,mp4a.40.2")));

    // A chosen URL leads back to its stream and rendition; no URL means the first choice.
    const HlsChoice english = chooseHlsVariant(*p.master, v[3].url);
    QCOMPARE(english.stream.resolution, QStringLiteral("640x360"));
    QCOMPARE(english.audio->uri->toString(), QStringLiteral("https://cdn.example/v/1/en.m3u8"));
    // Without a URL, the choice is whatever the list offers first.
    QCOMPARE(chooseHlsVariant(*p.master, std::nullopt).variant.url, v[0].url);
    QVERIFY(errorOf([&] { chooseHlsVariant(*p.master, QUrl(QStringLiteral("https://cdn.example/gone.m3u8"))); })
                .contains(QStringLiteral("已不在播放列表中")));
}

void TestMediaEngine::hlsHostileMaster()
{
    // Markup and control characters in remote text stay plain text; links stay http(s).
    const QByteArray master = "#EXTM3U\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"<b>Bold</b>\x07\xE2\x80\xAE" "evil\",URI=\"a.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"<img src=x>\",AUDIO=\"a\"\nv.m3u8\n";
    const QList<MediaVariant> v = hlsVariants(*parseHls(master, kBase).master);
    QCOMPARE(v.size(), 1);
    // The two control characters between "Bold</b>" and "evil" come out as a single space, while
    // the markup is kept as literal text.
    QCOMPARE(*v[0].audioName, QStringLiteral("<b>Bold</b> evil"));
    QCOMPARE(*v[0].codecs, QStringLiteral("<img src=x>"));

    // A variant link with the file scheme is refused while parsing.
    QVERIFY(errorOf([] {
                parseHls("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n", kBase);
            }).contains(QStringLiteral("只支持 http 或 https")));
    QByteArray many = "#EXTM3U\n";
    // kMaxVariants + 1 streams, one more than allowed, each with a distinct bandwidth and link.
    for (int i = 0; i <= kMaxVariants; ++i)
        many += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(i + 1) + "\nv" + QByteArray::number(i) + ".m3u8\n";
    QVERIFY(errorOf([&] { parseHls(many, kBase); }).contains(QStringLiteral("清晰度选项超过 200 个")));
}

void TestMediaEngine::dashManifest_data()
{
    QTest::addColumn<QByteArray>("mpd");
    QTest::addColumn<QString>("expected"); // items of the chosen video, or "error: ..."

    // A static manifest with a total length of 5 s, which bounds how many segments the template
    // rows below produce.
    const QByteArray head = "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                            "mediaPresentationDuration=\"PT5S\">";
    // A duration of 2000 at timescale 1000 is 2 s, so 5 s makes three segments numbered from 7.
    // %03d pads the numbers, $Bandwidth$ becomes 900, and the last segment lasts only 1 s.
    QTest::newRow("number template with duration")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"1000\" duration=\"2000\" "
                  "startNumber=\"7\" initialization=\"$RepresentationID$/init.mp4\" "
                  "media=\"$RepresentationID$/$Number%03d$.m4s?b=$Bandwidth$\"/>"
                  "<Representation id=\"v1\" bandwidth=\"900\" width=\"640\" height=\"360\"/>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("init https://cdn.example/v/1/v1/init.mp4\n"
                          "https://cdn.example/v/1/v1/007.m4s?b=900 2s\n"
                          "https://cdn.example/v/1/v1/008.m4s?b=900 2s\n"
                          "https://cdn.example/v/1/v1/009.m4s?b=900 1s"); // the period ends 1 s into it
    // At timescale 10, t=5 with d=20 and r=1 gives t5 and t25 at 2 s each. d=10 with r=-1 then
    // repeats toward the period's end at 50 ticks, giving t45.
    QTest::newRow("time template with timeline")
        << head + "<Period><BaseURL>media/</BaseURL><AdaptationSet mimeType=\"video/mp4\">"
                  "<Representation id=\"hd\" bandwidth=\"5\"><SegmentTemplate timescale=\"10\" "
                  "media=\"t$Time$.m4s\" initialization=\"i.mp4\"><SegmentTimeline><S t=\"5\" d=\"20\" r=\"1\"/>"
                  "<S d=\"10\" r=\"-1\"/></SegmentTimeline></SegmentTemplate></Representation>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("init https://cdn.example/v/1/media/i.mp4\n"
                          "https://cdn.example/v/1/media/t5.m4s 2s\n"
                          "https://cdn.example/v/1/media/t25.m4s 2s\n"
                          "https://cdn.example/v/1/media/t45.m4s 1s");
    // Ranges are inclusive, so "100-199" is offset 100 with length 100. Timescale 2 and duration 5
    // make 2.5 s. A SegmentURL without media uses the representation's BaseURL.
    QTest::newRow("segment list with ranges")
        << head + "<Period><AdaptationSet contentType=\"video\"><Representation id=\"r\" bandwidth=\"1\">"
                  "<BaseURL>https://media.example/file.mp4</BaseURL><SegmentList timescale=\"2\" duration=\"5\">"
                  "<Initialization range=\"0-99\"/><SegmentURL mediaRange=\"100-199\"/>"
                  "<SegmentURL media=\"other.mp4\" mediaRange=\"0-9\"/></SegmentList></Representation>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("init https://media.example/file.mp4@0+100\n"
                          "https://media.example/file.mp4@100+100 2.5s\n"
                          "https://media.example/other.mp4@0+10 2.5s");
    // SegmentBase yields one item for the whole file, spanning the period's 5 s. The index range
    // produces no items of its own.
    QTest::newRow("segment base")
        << head + "<Period><AdaptationSet contentType=\"video\"><Representation id=\"r\" bandwidth=\"1\">"
                  "<BaseURL>whole.mp4</BaseURL><SegmentBase indexRange=\"800-900\"/></Representation>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("https://cdn.example/v/1/whole.mp4 5s");
    QTest::newRow("dynamic refused")
        << QByteArray("<MPD type=\"dynamic\"><Period/></MPD>") << QStringLiteral("error: 直播流");
    QTest::newRow("file base refused")
        << head + "<BaseURL>file:///tmp/</BaseURL><Period><AdaptationSet contentType=\"video\">"
                  "<Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 只支持 http 或 https");
    // Timescale 10000 with duration 1 is 0.1 ms per segment, so 5 s would need 50000 segments,
    // over the cap.
    QTest::newRow("too many segments")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"10000\" duration=\"1\" "
                  "media=\"$Number$.m4s\"/><Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 分段超过 10000 个");
    // A repeat count far past the cap. It must be refused by count rather than expanded.
    QTest::newRow("huge repeat")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate media=\"$Number$.m4s\">"
                  "<SegmentTimeline><S d=\"1\" r=\"9000000000000\"/></SegmentTimeline></SegmentTemplate>"
                  "<Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 分段超过 10000 个");
    QTest::newRow("repeat count at the 64-bit limit")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate media=\"$Number$.m4s\">"
                  "<SegmentTimeline><S d=\"1\" r=\"9223372036854775807\"/></SegmentTimeline></SegmentTemplate>"
                  "<Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 分段超过 10000 个");
    // An open repeat of 1 µs segments toward a period of 99999999999999 s, about 1e20 segments.
    QTest::newRow("open repeat to a far end")
        << QByteArray(head).replace("PT5S", "PT99999999999999S")
               + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate media=\"$Number$.m4s\" "
                 "timescale=\"1000000\"><SegmentTimeline><S t=\"0\" d=\"1\" r=\"-1\"/></SegmentTimeline>"
                 "</SegmentTemplate><Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 分段超过 10000 个");
    // The second segment's number would pass the 64-bit maximum.
    QTest::newRow("start number overflows")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"1\" duration=\"2\" "
                  "startNumber=\"9223372036854775807\" media=\"$Number$.m4s\"/><Representation id=\"r\"/>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 超出范围");
    // Starting at 9223372036854775800 with 5-tick segments, the third segment's start of ...810
    // passes the 64-bit maximum of ...807.
    QTest::newRow("segment time overflows")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate media=\"$Time$.m4s\">"
                  "<SegmentTimeline><S t=\"9223372036854775800\" d=\"5\" r=\"2\"/></SegmentTimeline>"
                  "</SegmentTemplate><Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 超出范围");
    // An offset two below the 64-bit maximum makes the $Time$ arithmetic overflow.
    QTest::newRow("time offset overflows")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"1\" duration=\"2\" "
                  "presentationTimeOffset=\"9223372036854775806\" media=\"$Time$.m4s\"/>"
                  "<Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 超出范围");
    // An unprotected audio set reused by the rows below, so only the video's protection decides
    // them.
    const QByteArray audio = "<AdaptationSet contentType=\"audio\"><SegmentTemplate timescale=\"1\" duration=\"5\" "
                             "media=\"a$Number$.m4s\"/><Representation id=\"a\" bandwidth=\"1\"/></AdaptationSet>";
    // Placed inside a set or a representation, it marks that element as protected.
    const QByteArray drm = "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>";
    // The only video set is protected, so no video remains to choose.
    QTest::newRow("protected video is no choice")
        << head + "<Period><AdaptationSet contentType=\"video\">" + drm
               + "<SegmentTemplate timescale=\"1\" duration=\"5\" media=\"v$Number$.m4s\"/>"
                 "<Representation id=\"v\" bandwidth=\"9\"/></AdaptationSet>" + audio + "</Period></MPD>"
        << QStringLiteral("error: 视频都受数字版权保护");
    // The protection element goes into the audio set, so no audio remains to choose.
    QTest::newRow("protected audio is no choice")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"1\" duration=\"5\" "
                  "media=\"v$Number$.m4s\"/><Representation id=\"v\" bandwidth=\"9\"/></AdaptationSet>"
               + QByteArray(audio).replace("<SegmentTemplate", drm + "<SegmentTemplate") + "</Period></MPD>"
        << QStringLiteral("error: 音频都受数字版权保护");
    // The protected representation and the one with an empty media template are passed over,
    // despite their higher bandwidths. "plain" gives one 5 s segment, number 1.
    QTest::newRow("unreadable renditions passed over")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"1\" duration=\"5\" "
                  "media=\"$RepresentationID$-$Number$.m4s\"/>"
                  "<Representation id=\"drm\" bandwidth=\"900\">" + drm + "</Representation>"
                  "<Representation id=\"nolinks\" bandwidth=\"800\"><SegmentTemplate media=\"\"/></Representation>"
                  "<Representation id=\"plain\" bandwidth=\"100\"/></AdaptationSet>" + audio + "</Period></MPD>"
        << QStringLiteral("https://cdn.example/v/1/plain-1.m4s 5s");
    QTest::newRow("doctype refused")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ENTITY a \"aaaa\">]><MPD/>")
        << QStringLiteral("error: 文档类型定义");
    QTest::newRow("not xml") << QByteArray("#EXTM3U\n") << QStringLiteral("error: XML");
}

void TestMediaEngine::dashManifest()
{
    QFETCH(QByteArray, mpd);
    QFETCH(QString, expected);
    QString actual;
    try {
        const DashManifest m = parseDash(mpd, kBase);
        const DashChoice choice = chooseDash(m, std::nullopt, kBase);
        QVERIFY(choice.video);
        actual = summary(dashItems(m, *choice.video));
    } catch (const DownloadError& e) {
        actual = QStringLiteral("error: ") + e.description();
    }
    compareSummary(actual, expected);
}

void TestMediaEngine::inlineManifestVariants_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<QStringList>("expected"); // label|url, or "error: ..."

    // The fixture master is read here rather than served. Its links resolve against the spec URL's
    // origin.example folder, as the expected URLs show.
    QFile master(QFINDTESTDATA("fixtures/media/master/master.m3u8"));
    QVERIFY(master.open(QIODevice::ReadOnly));
    QTest::newRow("fixture master") << QStringLiteral("hls") << QString::fromUtf8(master.readAll())
                                    << QStringList{QStringLiteral("320×180|https://origin.example/m/high.m3u8#audio=audio_2&group=group_aud"),
                                                   QStringLiteral("160×90|https://origin.example/m/low.m3u8#audio=audio_2&group=group_aud")};
    // A media playlist offers no variants: the list is empty and no error is raised.
    QTest::newRow("media playlist") << QStringLiteral("hls")
                                    << QStringLiteral("#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n") << QStringList{};
    // Without the end tag the playlist is live, and inspection refuses it.
    QTest::newRow("live playlist")
        << QStringLiteral("hls") << QStringLiteral("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1,\na.ts\n")
        << QStringList{QStringLiteral("error: 这是直播流")};
    // DASH variants are the manifest URL with a representation fragment, the larger picture first.
    QTest::newRow("dash two videos")
        << QStringLiteral("dash")
        << QStringLiteral("<MPD mediaPresentationDuration=\"PT2S\"><Period><AdaptationSet contentType=\"video\">"
                          "<SegmentTemplate media=\"$RepresentationID$-$Number$.m4s\" duration=\"1\"/>"
                          "<Representation id=\"sd\" bandwidth=\"100000\" width=\"320\" height=\"180\"/>"
                          "<Representation id=\"hd\" bandwidth=\"900000\" width=\"1280\" height=\"720\"/>"
                          "</AdaptationSet></Period></MPD>")
        << QStringList{QStringLiteral("1280×720|https://origin.example/m/master.m3u8#representation=hd"),
                       QStringLiteral("320×180|https://origin.example/m/master.m3u8#representation=sd")};
    // One character over kMaxManifestBytes.
    QTest::newRow("oversized inline") << QStringLiteral("hls")
                                      << QString(int(kMaxManifestBytes + 1), QLatin1Char('#'))
                                      << QStringList{QStringLiteral("error: 16 MiB")};
}

void TestMediaEngine::inlineManifestVariants()
{
    QFETCH(QString, kind);
    QFETCH(QString, manifest);
    QFETCH(QStringList, expected);
    DownloadSpec spec;
    // Nothing listens here: an inline manifest is never fetched.
    spec.url = QStringLiteral("https://origin.example/m/master.m3u8");
    spec.kind = kind;
    spec.inlineManifest = manifest;
    TransferLimiter limiter;
    QStringList actual;
    try {
        // variants() reads the inline text without fetching the spec URL. Each variant is recorded
        // as label|URL.
        for (const MediaVariant& v : MediaDownloader().variants(spec, limiter))
            actual.append(v.label + QLatin1Char('|') + v.url.toString());
    } catch (const Error& e) {
        actual = QStringList{QStringLiteral("error: ") + e.description()};
    }
    // Error rows need exactly one entry that contains the expected fragment. Other rows compare
    // the whole list, including an empty one.
    if (!expected.isEmpty() && expected.first().startsWith(QLatin1String("error: ")))
        QVERIFY2(actual.size() == 1 && actual.first().contains(expected.first().mid(7)), qPrintable(actual.join(';')));
    else
        QCOMPARE(actual, expected);
}

void TestMediaEngine::requestHeaders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected"); // the line sent, "" = dropped, "error" = refused

    QTest::newRow("plain") << QStringLiteral("Referer") << QStringLiteral("https://a.example/") << QStringLiteral("Referer: https://a.example/");
    // An empty value is sent as "Name;", the form libcurl takes for a header with no value.
    QTest::newRow("empty value") << QStringLiteral("X-Empty") << QString() << QStringLiteral("X-Empty;");
    // Headers that describe the connection or the message framing are dropped rather than sent.
    QTest::newRow("host dropped") << QStringLiteral("Host") << QStringLiteral("evil") << QString();
    QTest::newRow("connection dropped") << QStringLiteral("connection") << QStringLiteral("close") << QString();
    QTest::newRow("length dropped") << QStringLiteral("Content-Length") << QStringLiteral("5") << QString();
    QTest::newRow("encoding dropped") << QStringLiteral("Transfer-Encoding") << QStringLiteral("chunked") << QString();
    // A CR, LF or NUL in a name or value, or a colon in a name, would split or end a header line.
    // The whole set is refused with a DownloadError.
    QTest::newRow("lf in value") << QStringLiteral("Cookie") << QStringLiteral("a=1\nX: y") << QStringLiteral("error");
    QTest::newRow("cr in name") << QStringLiteral("X\rY") << QStringLiteral("1") << QStringLiteral("error");
    QTest::newRow("nul in value") << QStringLiteral("X") << QStringLiteral("a") + QChar(0) + QStringLiteral("b")
                                  << QStringLiteral("error");
    QTest::newRow("colon in name") << QStringLiteral("X:Y") << QStringLiteral("1") << QStringLiteral("error");
}

void TestMediaEngine::requestHeaders()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QMap<QString, QString> headers{{name, value}};
    QString actual;
    try {
        // value(0) is empty when the only header was dropped, which is what the "" rows expect.
        actual = QString::fromUtf8(tolvern::http::requestHeaderLines(headers).value(0));
    } catch (const DownloadError&) {
        actual = QStringLiteral("error");
    }
    QCOMPARE(actual, expected);
}

void TestMediaEngine::checkpointRoundTrip()
{
    MediaPlan plan;
    plan.kind = QStringLiteral("hls");
    plan.manifestURL = QStringLiteral("https://cdn.example/v/master.m3u8");
    plan.variant = VariantRecord{QUrl(QStringLiteral("https://cdn.example/v/low.m3u8#audio=en&group=a")), 800000,
                                 QStringLiteral("640x360"), QStringLiteral("avc1"), QStringLiteral("en"),
                                 QStringLiteral("a")};
    plan.keys.append(MediaKey{QUrl(QStringLiteral("https://keys.example/k?id=1")), QByteArray(32, 'k')});
    MediaTrack track;
    track.playlist = QUrl(QStringLiteral("https://cdn.example/v/low.m3u8?tok=1"));
    MediaItem init;
    init.init = true;
    init.uri = QUrl(QStringLiteral("https://cdn.example/v/init.mp4"));
    init.range = ByteRange{0, 720};
    MediaItem seg;
    // A colon in the path and an escaped slash in the query must come back as the same URL.
    seg.uri = QUrl(QStringLiteral("https://other.example/seg:1.ts?x=%2F"));
    seg.duration = 1.001;
    seg.discontinuity = true;
    seg.key = 0;
    seg.iv = QByteArray(16, '\x01');
    seg.done = true;
    seg.size = 1234;
    seg.sha256 = QByteArray(32, 's');
    MediaItem relative = seg;
    // Like init.mp4, it lies in the playlist's folder. The colon in "a:b.ts" must not turn the
    // stored link into a scheme when read back.
    relative.uri = QUrl(QStringLiteral("https://cdn.example/v/a:b.ts"));
    relative.done = false;
    track.items = {init, seg, relative};
    track.wholeSeconds = true;
    plan.tracks.append(track);

    const QByteArray bytes = plan.toJson();
    // The init link is written relative to the playlist's folder rather than in full.
    QVERIFY(bytes.contains("\"uri\":\"init.mp4\""));
    const MediaPlan back = MediaPlan::fromJson(bytes);
    // Reading and writing again gives identical bytes, so no field is lost or changes form.
    QCOMPARE(back.toJson(), bytes);
    QCOMPARE(back.tracks[0].items[0].uri, init.uri);
    QCOMPARE(back.tracks[0].items[1].uri, seg.uri);
    QCOMPARE(back.tracks[0].items[2].uri, relative.uri);
    QCOMPARE(back.tracks[0].items[1].duration, 1.001);
    QCOMPARE(back.variant->url, plan.variant->url);
    QCOMPARE(back.variant->audioGroup, plan.variant->audioGroup);
    QVERIFY(back.tracks[0].wholeSeconds);
    // A checkpoint of an older version does not say.
    const QByteArray older = QByteArray(bytes).replace(",\"wholeSeconds\":true", "");
    QVERIFY(older.size() < bytes.size());
    QVERIFY(!MediaPlan::fromJson(older).tracks[0].wholeSeconds);
    // A checkpoint of an older version records no group.
    QVERIFY(!MediaPlan::fromJson(QByteArray(bytes).replace("\"audioGroup\":\"a\",", "")).variant->audioGroup);

    // Damage of any kind is a FormatError, never a half-read plan.
    for (const QByteArray& bad :
         {QByteArray("{}"), QByteArray(bytes).replace("\"v\":1", "\"v\":2"), QByteArray(bytes).replace("track-0", "track-1"),
          QByteArray(bytes).replace("\"key\":0", "\"key\":5"), QByteArray(bytes).replace("\"uri\":\"init.mp4\"", "\"uri\":\"file:///x\""),
          bytes.left(bytes.size() / 2)}) {
        // The six damaged forms are an empty object, an unknown version, "track-0" renamed to
        // "track-1", a key index past the key list, a file: link, and JSON cut in half. Each must
        // throw.
        QVERIFY2(errorOf([&] { MediaPlan::fromJson(bad); }) != QStringLiteral("<no error>"), bad.constData());
    }
}

void TestMediaEngine::placeResultNeverReplaces()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Staging staging(dir.filePath(QStringLiteral("job")));
    staging.prepare(0);
    const QString source = staging.resultPath();
    const QString taken = dir.filePath(QStringLiteral("clip.mp4"));
    // The staged result, the wanted name and its "-2" form are all occupied, each file holding its
    // own path as content.
    for (const QString& path : {source, taken, dir.filePath(QStringLiteral("clip-2.mp4"))}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(path.toUtf8());
    }
    const FolderHandle folder = FolderHandle::open(dir.path());
    // The next free name is clip-3.mp4. The staged result is moved there, and clip.mp4 keeps its
    // content.
    const QString placed = placeResult(staging, folder.fd(), taken);
    QCOMPARE(placed, dir.filePath(QStringLiteral("clip-3.mp4")));
    QVERIFY(!QFile::exists(source));
    QFile old(taken);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), taken.toUtf8());

    // A name with another extension becomes .mp4; a symbolic link counts as taken.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("show.mp4"))));
    // A dangling link at show.mp4 still occupies the name. The first placement moved the staged
    // result away, so an empty one is made again.
    QFile again(source);
    QVERIFY(again.open(QIODevice::WriteOnly));
    again.close();
    QCOMPARE(placeResult(staging, folder.fd(), dir.filePath(QStringLiteral("show.m3u8"))),
             dir.filePath(QStringLiteral("show-2.mp4")));
}

void TestMediaEngine::initTestCase()
{
    QVERIFY(server_.start());
    // Fixtures are served twice, at the root and under /mirror, so the same bytes are reachable
    // under a second link for the refresh tests.
    serveFixtures(server_);
    serveFixtures(server_, QStringLiteral("/mirror"));
}

void TestMediaEngine::downloadsAndMerges_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("inlineManifest");
    QTest::addColumn<QString>("variant");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QStringList>("requests"); // "path=count" checked after the download

    // Each file is fetched exactly once, including the playlist, which is not read again after
    // planning.
    QTest::newRow("mpeg-ts") << "hls" << "/ts/index.m3u8" << QString() << QString() << 4.09
                             << QStringList{"/ts/index.m3u8=1", "/ts/seg000.ts=1", "/ts/seg003.ts=1"};
    QTest::newRow("fmp4") << "hls" << "/fmp4/index.m3u8" << QString() << QString() << 4.09
                          << QStringList{"/fmp4/init.mp4=1", "/fmp4/seg003.m4s=1"};
    QTest::newRow("aes-128") << "hls" << "/aes/index.m3u8" << QString() << QString() << 4.09
                             << QStringList{"/aes/key.bin=1", "/aes/key2.bin=1", "/aes/seg000.ts=1"};
    // One file holds all four segments and is fetched once per byte range.
    QTest::newRow("byte ranges") << "hls" << "/single/index.m3u8" << QString() << QString() << 4.09
                                 << QStringList{"/single/all.ts=4"};
    // Only the chosen low video and the audio_2 rendition are fetched; no high-variant file is
    // requested.
    QTest::newRow("master, chosen variant and audio")
        << "hls" << "/master/master.m3u8" << QString() << "/master/low.m3u8#audio=audio_2" << 4.09
        << QStringList{"/master/low_000.ts=1", "/master/high_000.ts=0", "/master/audio_004.ts=1"};
    QTest::newRow("master, variant and audio of one group")
        << "hls" << "/master/master.m3u8" << QString() << "/master/high.m3u8#audio=audio_2&group=group_aud" << 4.09
        << QStringList{"/master/high_000.ts=1", "/master/low_000.ts=0", "/master/audio_004.ts=1"};
    // With no choice, the high variant is taken.
    QTest::newRow("master, best variant") << "hls" << "/master/master.m3u8" << QString() << QString() << 4.09
                                          << QStringList{"/master/high_003.ts=1", "/master/low_000.ts=0"};
    QTest::newRow("dash timeline") << "dash" << "/dash/manifest.mpd" << QString() << QString() << 4.09
                                   << QStringList{"/dash/init-0.m4s=1", "/dash/chunk-1-00005.m4s=1"};
    // The inline manifest is never fetched (list.mpd=0). Its relative links resolve as though it
    // sat at /dash/. The audio timeline sums to 18432 + 21504 + 2 × 22528 + 3208 = 88200 ticks, 4
    // s at 22050 Hz.
    QTest::newRow("dash segment list, inline")
        << "dash" << "/dash/list.mpd"
        << "<MPD type=\"static\" mediaPresentationDuration=\"PT4S\"><Period>"
           "<AdaptationSet mimeType=\"video/mp4\"><Representation id=\"v\" bandwidth=\"60000\" codecs=\"avc1.4d500b\">"
           "<SegmentList timescale=\"1\" duration=\"1\"><Initialization sourceURL=\"init-0.m4s\"/>"
           "<SegmentURL media=\"chunk-0-00001.m4s\"/><SegmentURL media=\"chunk-0-00002.m4s\"/>"
           "<SegmentURL media=\"chunk-0-00003.m4s\"/><SegmentURL media=\"chunk-0-00004.m4s\"/>"
           "</SegmentList></Representation></AdaptationSet>"
           "<AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" bandwidth=\"24000\">"
           "<SegmentTemplate media=\"chunk-1-$Number%05d$.m4s\" initialization=\"init-1.m4s\" timescale=\"22050\">"
           "<SegmentTimeline><S t=\"0\" d=\"18432\"/><S d=\"21504\"/><S d=\"22528\" r=\"1\"/><S d=\"3208\"/>"
           "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>"
        << QString() << 4.09 << QStringList{"/dash/list.mpd=0", "/dash/chunk-0-00004.m4s=1"};
    // Segments from /ts and /alt joined at a discontinuity give 4.0 s.
    QTest::newRow("discontinuity, inline")
        << "hls" << "/ts/joined.m3u8"
        << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg000.ts\n#EXTINF:1,\nseg001.ts\n"
           "#EXT-X-DISCONTINUITY\n#EXTINF:1,\n../alt/seg000.ts\n#EXTINF:1,\n../alt/seg001.ts\n#EXT-X-ENDLIST\n"
        << QString() << 4.0 << QStringList{"/alt/seg001.ts=1", "/ts/joined.m3u8=0"};
}

void TestMediaEngine::downloadsAndMerges()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(QString, inlineManifest);
    QFETCH(QString, variant);
    QFETCH(double, duration);
    QFETCH(QStringList, requests);

    server_.resetCounters();
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    DownloadSpec spec = mediaSpec(server_.url(path), kind);
    if (!inlineManifest.isEmpty())
        spec.inlineManifest = inlineManifest;
    std::optional<QUrl> variantURL;
    // The variant's path becomes a server URL, and its fragment, the rendition choice, is attached
    // again.
    if (!variant.isEmpty())
        variantURL = server_.url(variant.section(QLatin1Char('#'), 0, 0)).toString() + QLatin1Char('#')
            + variant.section(QLatin1Char('#'), 1);

    // Three connections. The test waits up to 30 s for the thread.
    Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), job, variantURL, 3, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
    QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
    QCOMPARE(run.result_, dir.filePath(QStringLiteral("clip.mp4")));
    // Run records a phase once per stretch, so this is exactly downloading followed by merging.
    QCOMPARE(run.phases(), (QList<TransferPhase>{TransferPhase::downloading, TransferPhase::merging}));

    const MediaProbe probe = probeMedia(run.result_);
    QCOMPARE(probe.videoStreams, 1);
    QCOMPARE(probe.audioStreams, 1);
    // The result's length must be within 0.25 s of the expected length.
    QVERIFY2(std::abs(probe.duration - duration) < 0.25, qPrintable(QString::number(probe.duration)));
    QCOMPARE(decodeErrors(run.result_), 0);

    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(run.result_).constData(), &st), 0);
    // The result has no execute bit for owner, group or others.
    QCOMPARE(st.st_mode & 0111, 0u);
    // A job that succeeds leaves neither its checkpoint nor its staging folder behind.
    QVERIFY(!entryExists(job + QStringLiteral("/media-checkpoint.json")));
    QVERIFY(!entryExists(job + QStringLiteral("/media-staging")));

    for (const QString& check : requests) {
        const QString p = check.section(QLatin1Char('='), 0, 0);
        QCOMPARE(server_.requestCount(p), check.section(QLatin1Char('='), 1).toInt());
    }
}

void TestMediaEngine::partialDownload(const QString& path, const std::optional<QUrl>& variant,
                                      const QString& stallPath, int segments, const QString& folder)
{
    Resource stalled;
    stalled.body = fixture(stallPath.mid(1));
    // The first request for stallPath stops after 100 bytes. With one connection, the download
    // finishes the segments before it and then waits there.
    stalled.stallAfterBytes = 100;
    stalled.stallRequests = 1;
    server_.setResource(stallPath, stalled);

    Run run(mediaSpec(server_.url(path), QStringLiteral("hls")), folder + QStringLiteral("/clip.mp4"),
            folder + QStringLiteral("/job"), variant, 1, limiter_);
    // Waits for exactly `segments` completed items and then cancels. Cancellation must leave the
    // checkpoint in place.
    QTRY_COMPARE_WITH_TIMEOUT(run.completed(), segments, 20000);
    run.stop();
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 5000);
    QVERIFY(run.cancelled_);
    QVERIFY(entryExists(folder + QStringLiteral("/job/media-checkpoint.json")));
}

void TestMediaEngine::cancelThenResume()
{
    server_.resetCounters();
    QTemporaryDir dir;
    partialDownload(QStringLiteral("/ts/index.m3u8"), std::nullopt, QStringLiteral("/ts/seg002.ts"), 2, dir.path());
    if (QTest::currentTestFailed())
        return;
    const MediaPlan plan = MediaPlan::fromJson(readWholeFile(dir.filePath(QStringLiteral("job/media-checkpoint.json"))));
    // Two items done: seg000 and seg001 stored, seg002 stalled.
    QCOMPARE(plan.doneCount(), 2);
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("job/media-staging/track-0/000001.part"))));

    // A part file that lost bytes since is fetched again rather than merged.
    QVERIFY(QFile::resize(dir.filePath(QStringLiteral("job/media-staging/track-0/000001.part")), 10));

    // Four connections this time; the resume works from the checkpoint the first run left.
    Run again(mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls")),
              dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 4, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(again.finished(), 20000);
    QVERIFY2(again.error_.isEmpty(), qPrintable(again.error_));
    // The playlist count stays at the single fetch of the first run, because the resume plans from
    // the checkpoint. seg001 is fetched again because its part lost bytes, and seg002 because it
    // never finished.
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/index.m3u8")), 1);
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg000.ts")), 1);
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg001.ts")), 2);
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg002.ts")), 2);
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg003.ts")), 1);
    QCOMPARE(probeMedia(again.result_).videoStreams, 1);
    // Serves the fixture again at seg002, replacing the stalled resource.
    serveFixtures(server_);
}

// The link, its keys and its segments all redirect to another host (another port), which gets
// none of the credential headers; libcurl alone would take Proxy-Authorization along.
void TestMediaEngine::credentialsNeverFollowARedirectElsewhere()
{
    HttpTestServer elsewhere;
    QVERIFY(elsewhere.start());
    serveFixtures(elsewhere);
    const auto redirect = [](const QUrl& to) {
        Resource r;
        r.status = 302;
        r.location = to.toEncoded();
        return r;
    };
    server_.resetCounters();
    // The aes fixture's two keys and four segments.
    const QStringList names{"key.bin", "key2.bin", "seg000.ts", "seg001.ts", "seg002.ts", "seg003.ts"};
    QByteArray playlist = fixture(QStringLiteral("aes/index.m3u8"));
    for (const QString& name : names) {
        // Bare link lines and quoted key URIs become absolute /away/ links on server_. Each of
        // those answers with a 302 to the same file under /aes/ on the other server.
        playlist.replace('\n' + name.toLatin1(), '\n' + server_.url(QStringLiteral("/away/") + name).toEncoded());
        playlist.replace('"' + name.toLatin1(), '"' + server_.url(QStringLiteral("/away/") + name).toEncoded());
        server_.setResource(QStringLiteral("/away/") + name, redirect(elsewhere.url(QStringLiteral("/aes/") + name)));
    }
    Resource listed;
    listed.body = playlist;
    elsewhere.setResource(QStringLiteral("/away/index.m3u8"), listed);
    // The playlist itself lives on the other server and is reached through a redirect. Its
    // rewritten links all point back to server_.
    server_.setResource(QStringLiteral("/away/index.m3u8"), redirect(elsewhere.url(QStringLiteral("/away/index.m3u8"))));

    QTemporaryDir dir;
    DownloadSpec spec = mediaSpec(server_.url(QStringLiteral("/away/index.m3u8")), QStringLiteral("hls"));
    // Three credential headers and one ordinary custom header.
    spec.headers = QMap<QString, QString>{{QStringLiteral("Cookie"), QStringLiteral("s=1")},
                                          {QStringLiteral("Authorization"), QStringLiteral("Bearer x")},
                                          {QStringLiteral("Proxy-Authorization"), QStringLiteral("Basic y")},
                                          {QStringLiteral("X-Token"), QStringLiteral("t")}};
    Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 3,
            limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
    QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
    QCOMPARE(decodeErrors(run.result_), 0);

    // server_ sees the playlist and six files, and every request carries every credential.
    QCOMPARE(server_.requests().size(), 1 + names.size());
    for (const auto& request : server_.requests()) {
        QCOMPARE(request.headers.value("cookie"), QByteArray("s=1"));
        QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer x"));
        QCOMPARE(request.headers.value("proxy-authorization"), QByteArray("Basic y"));
    }
    // The other server sees as many requests, none with a credential, while the custom header
    // still travels.
    QCOMPARE(elsewhere.requests().size(), 1 + names.size());
    for (const auto& request : elsewhere.requests()) {
        QVERIFY2(!request.headers.contains("cookie"), request.path.constData());
        QVERIFY(!request.headers.contains("authorization"));
        QVERIFY(!request.headers.contains("proxy-authorization"));
        QCOMPARE(request.headers.value("x-token"), QByteArray("t"));
    }
}

void TestMediaEngine::limiterHoldsSegments()
{
    // At 2 KB/s the playlist and the initialisation section pass within a second, the
    // segments would take over twenty: they wait, held by the limit. Lifting the limit lets
    // the held transfers go on at once.
    TransferLimiter slow(2048);
    QTemporaryDir dir;
    Run run(mediaSpec(server_.url(QStringLiteral("/fmp4/index.m3u8")), QStringLiteral("hls")),
            dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 4, slow);
    // At least three progress reports show the job running while the limit holds it.
    QTRY_VERIFY_WITH_TIMEOUT(run.reports() >= 3, 10000);
    QVERIFY2(!run.finished(), qPrintable(run.error_));
    QVERIFY(run.completed() < 4);
    // A rate of 0 lifts the limit, and the held transfers must then finish within 20 s.
    slow.update(0);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
}

void TestMediaEngine::limitHoldsForMediaFetches_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<int>("connections");
    QTest::addColumn<qint64>("size"); // of each of 16 requests
    // Each request holds two seconds' worth of bytes at its rate, so 16 requests take 32 simulated
    // seconds in every row.
    QTest::newRow("1 KB/s, 8 connections") << qint64(1024) << 8 << qint64(2048);
    QTest::newRow("64 KB/s, 1 connection") << qint64(64 * 1024) << 1 << qint64(128 * 1024);
    QTest::newRow("256 KB/s, 8 connections") << qint64(256 * 1024) << 8 << qint64(512 * 1024);
}

void TestMediaEngine::limitHoldsForMediaFetches()
{
    // Media fetches that always find data, on a simulated clock that moves on by 100 ms each
    // time they have taken all that the limit gives: what reaches the sink keeps to the
    // limit's windows, and the fetches never wait over 2 s for their next bytes.
    QFETCH(qint64, rate);
    QFETCH(int, connections);
    QFETCH(qint64, size);
    using Clock = TransferLimiter::Clock;
    static constexpr auto kStep = std::chrono::milliseconds(100);
    Clock::time_point now = Clock::now();
    TransferLimiter limiter(rate);
    // The limiter reads the simulated clock, which moves only when the sink's tick moves it.
    limiter.setClock([&now] { return now; });
    QList<FetchRequest> requests;
    for (int i = 0; i < 16; ++i) {
        const QString path = QStringLiteral("/limited/%1").arg(i);
        Resource r;
        r.body = testsupport::generatedBytes(size, quint32(90 + i));
        server_.setResource(path, r);
        // Sixteen resources of `size` generated bytes, one per request.
        requests.append(FetchRequest{server_.url(path), std::nullopt, -1});
    }
    struct Sink : FetchSink {
        Clock::time_point& now;
        TransferLimiter& limiter;
        testsupport::LimitedFlow flow;
        std::stop_source stop;
        QElapsedTimer guard; // ends a run that hangs; no part of the rule
        // The index of the current 100 ms window that delivered bytes are counted against.
        qsizetype step = 0;
        qint64 bytes = 0;
        int finished = 0;
        Sink(Clock::time_point& n, TransferLimiter& l, qint64 rate) : now(n), limiter(l), flow(rate, kStep)
        {
            guard.start();
        }
        void begin(int) override {}
        // Every delivered chunk counts against the current window, and the total is kept for the
        // final check.
        void data(int, const char*, size_t size) override
        {
            flow.pass(step, 0, qint64(size));
            bytes += qint64(size);
        }
        void finish(int, const QUrl&) override { ++finished; }
        // Called by the fetcher while it runs. It advances the clock one window only when the
        // limit holds back even a single byte, and it cancels the fetch after 20 s of real time.
        void tick() override
        {
            if (limiter.delayFor(1).count() > 0) { // the limit lets nothing through now
                now += kStep;
                ++step;
            }
            if (guard.elapsed() > 20000)
                stop.request_stop();
        }
    } sink(now, limiter, rate);
    // The sink's stop source supplies the fetcher's stop token, so the guard's request_stop ends a
    // run that hangs.
    MediaHttp http({}, limiter, sink.stop.get_token());
    http.run(requests, connections, sink);
    // All 16 requests must finish with every byte delivered.
    QCOMPARE(sink.finished, 16);
    QCOMPARE(sink.bytes, 16 * size);
    QVERIFY2(sink.flow.fault().isEmpty(), qPrintable(sink.flow.fault()));
}

void TestMediaEngine::damagedCheckpoint()
{
    // A checkpoint that cannot be read stops the download with a message and keeps every file.
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    makeDirectories(job + QStringLiteral("/media-staging/track-0"));
    // The checkpoint is cut before its closing brace.
    writeNewFile("{\"v\":1,\"kind\":\"hls\"", job + QStringLiteral("/media-checkpoint.json"));
    writeNewFile("segment", job + QStringLiteral("/media-staging/track-0/000000.part"));

    server_.resetCounters();
    Run run(mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls")),
            dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    QVERIFY2(run.error_.contains(QStringLiteral("媒体下载进度记录已损坏")), qPrintable(run.error_));
    QCOMPARE(readWholeFile(job + QStringLiteral("/media-checkpoint.json")), QByteArray("{\"v\":1,\"kind\":\"hls\""));
    QCOMPARE(readWholeFile(job + QStringLiteral("/media-staging/track-0/000000.part")), QByteArray("segment"));
    // No request at all: the checkpoint is read and found damaged before the playlist is fetched.
    QCOMPARE(server_.requestCount(), 0);
}

void TestMediaEngine::failingSegment_data()
{
    QTest::addColumn<int>("status");    // 0: the connection drops instead; 206: part of it comes as 206
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("error"); // empty: the download succeeds

    // Two failures and then success make three requests. The every-time rows show four requests,
    // the first plus three retries, before the job fails. A 404 is not retried.
    QTest::newRow("503 twice, then served") << 503 << 2 << 3 << QString();
    QTest::newRow("dropped twice, then served") << 0 << 2 << 3 << QString();
    QTest::newRow("404 is final") << 404 << 1 << 1 << QStringLiteral("HTTP 404");
    QTest::newRow("503 every time") << 503 << 100 << 4 << QStringLiteral("HTTP 503");
    QTest::newRow("dropped every time") << 0 << 100 << 4 << QStringLiteral("服务器在应答传完之前提前关闭了连接");
    // A 206 answer carrying part of the body to a plain request fails at once.
    QTest::newRow("206 with a part of it") << 206 << 100 << 1 << QStringLiteral("服务器返回的字节范围与请求不符");
}

void TestMediaEngine::failingSegment()
{
    QFETCH(int, status);
    QFETCH(int, failures);
    QFETCH(int, requests);
    QFETCH(QString, error);

    server_.resetCounters();
    Resource r;
    r.body = fixture(QStringLiteral("ts/seg001.ts"));
    // A resource is spoiled in one of three ways: a short 206 answer, an HTTP status for the first
    // `failures` requests, or a connection dropped after 1000 bytes.
    if (status == 206) {
        r.partialWholeAnswer = 1000;
    } else if (status > 0) {
        r.failRequests = failures;
        r.failStatus = status;
    } else {
        r.dropAfterBytes = 1000;
        r.dropRequests = failures;
    }
    server_.setResource(QStringLiteral("/ts/seg001.ts"), r);

    QTemporaryDir dir;
    // One connection: the first segment is surely stored before the second one fails, so the
    // checkpoint below has a known content (with two, a final error may cancel it mid-flight).
    Run run(mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls")),
            dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 1, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    // The fixtures go back before any check, because a failing check returns from the test and
    // would leave seg001 spoiled for later tests.
    serveFixtures(server_);
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg001.ts")), requests);
    if (error.isEmpty()) {
        QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
        QCOMPARE(probeMedia(run.result_).audioStreams, 1);
    } else {
        QVERIFY2(run.error_.contains(error), qPrintable(run.error_));
        // status_ is set only from an HttpStatusError. A wrong 206 range and a dropped connection
        // leave it at 0.
        QCOMPARE(run.status_, status == 206 ? 0 : status);
        // What was fetched stays for the next attempt.
        const MediaPlan plan =
            MediaPlan::fromJson(readWholeFile(dir.filePath(QStringLiteral("job/media-checkpoint.json"))));
        // seg000 is done and seg001 is not.
        QVERIFY(plan.tracks[0].items[0].done);
        QVERIFY(!plan.tracks[0].items[1].done);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
    }
}

void TestMediaEngine::fetcherBlamesTheServerForBrokenAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("connectivity");
    // A malformed chunk, or interim answers with no final one, is the server's fault and not a
    // network wait.
    QTest::newRow("malformed chunk") << "chunk" << "服务器返回的分块数据格式错误" << false;
    QTest::newRow("interim answers only") << "interim" << "服务器只发送中间应答，没有给出结果" << false;
    // Before any answer a failure stays the network's, so that the job waits for it.
    QTest::newRow("refused before any answer") << "refused" << "无法连接到服务器" << true;
}

// Once the server has answered, what goes wrong in its answer is its own fault: the job fails
// with a text that says so instead of waiting for a network change that never comes.
void TestMediaEngine::fetcherBlamesTheServerForBrokenAnswers()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(bool, connectivity);
    Resource r;
    r.body = fixture(QStringLiteral("ts/seg001.ts"));
    // Every row uses chunked encoding. The two flags spoil it in the rows that test a broken
    // answer.
    r.chunked = true;
    r.malformedChunk = fault == QLatin1String("chunk");
    r.endlessInterim = fault == QLatin1String("interim");
    server_.setResource(QStringLiteral("/broken.ts"), r);
    // Port 1 on the loopback address, where the connection is expected to be refused before any
    // answer.
    const QUrl url = fault == QLatin1String("refused") ? QUrl(QStringLiteral("http://127.0.0.1:1/broken.ts"))
                                                       : server_.url(QStringLiteral("/broken.ts"));

    struct Sink : FetchSink {
        void begin(int) override {}
        void data(int, const char*, size_t) override {}
        void finish(int, const QUrl&) override {}
    } sink;
    // Timeouts of 3 s and 1 s bound how long the interim row can run.
    MediaHttp fetcher(http::RequestHeaders{}, limiter_, {},
                      http::Timeouts{std::chrono::seconds(3), std::chrono::seconds(1)});
    std::exception_ptr failure;
    try {
        fetcher.run({FetchRequest{url, std::nullopt, -1}}, 1, sink, 1);
    } catch (...) {
        failure = std::current_exception();
    }
    QVERIFY(failure);
    // describe turns the stored exception into its message. isConnectivityFailure tells whether a
    // job would wait for the network.
    QVERIFY2(describe(failure).contains(error), qPrintable(describe(failure)));
    QCOMPARE(TransferRetryPolicy::isConnectivityFailure(failure), connectivity);
}

void TestMediaEngine::liveAndHostileSources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("error");

    // No end tag, so the playlist is live.
    QTest::newRow("live playlist") << "/live.m3u8" << QByteArray("#EXTM3U\n#EXTINF:1,\nts/seg000.ts\n")
                                   << QByteArray() << QStringLiteral("直播流");
    // The playlist link itself redirects to a file: link.
    QTest::newRow("redirect to file") << "/redirect.m3u8" << QByteArray() << QByteArray("file:///etc/passwd")
                                      << QStringLiteral("只支持 http 或 https");
    // One byte over the cap.
    QTest::newRow("oversized playlist") << "/big.m3u8" << QByteArray(kMaxManifestBytes + 1, '#') << QByteArray()
                                        << QStringLiteral("超过允许的大小");
    // The playlist is well formed, but its segment redirect.ts answers with the redirect.
    QTest::newRow("segment redirected to file")
        << "/sneaky.m3u8" << QByteArray("#EXTM3U\n#EXTINF:1,\nredirect.ts\n#EXT-X-ENDLIST\n")
        << QByteArray("file:///etc/passwd") << QStringLiteral("只支持 http 或 https");
}

void TestMediaEngine::liveAndHostileSources()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, location);
    QFETCH(QString, error);

    Resource r;
    r.body = body;
    // With a body and a location, the redirect belongs to the segment. With a location alone, the
    // playlist itself redirects.
    if (!location.isEmpty() && !body.isEmpty()) {
        Resource moved;
        moved.status = 302;
        moved.location = location;
        server_.setResource(QStringLiteral("/redirect.ts"), moved);
    } else if (!location.isEmpty()) {
        r.status = 302;
        r.location = location;
    }
    server_.setResource(path, r);

    QTemporaryDir dir;
    Run run(mediaSpec(server_.url(path), QStringLiteral("hls")), dir.filePath(QStringLiteral("clip.mp4")),
            dir.filePath(QStringLiteral("job")), std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    QVERIFY2(run.error_.contains(error), qPrintable(run.error_));
    // No result file exists, whatever the failure.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
}

void TestMediaEngine::refreshSource_data()
{
    QTest::addColumn<QString>("replacement");
    QTest::addColumn<bool>("accepted");

    // The mirror serves the same bytes under another path and is accepted. The other rows differ
    // in content, container or segment count, or are not a media playlist, and are rejected.
    QTest::newRow("same stream, new link") << "/mirror/ts/index.m3u8" << true;
    QTest::newRow("other pictures, same layout") << "/alt/index.m3u8" << false;
    QTest::newRow("other container") << "/fmp4/index.m3u8" << false;
    QTest::newRow("fewer segments") << "/short.m3u8" << false;
    QTest::newRow("a master playlist") << "/master/master.m3u8" << false;
}

void TestMediaEngine::refreshSource()
{
    QFETCH(QString, replacement);
    QFETCH(bool, accepted);

    server_.setResource(QStringLiteral("/short.m3u8"),
                        [] {
                            Resource r;
                            // Only the first two of the four segments.
                            r.body = "#EXTM3U\n#EXTINF:1,\nts/seg000.ts\n#EXTINF:1,\nts/seg001.ts\n#EXT-X-ENDLIST\n";
                            return r;
                        }());
    QTemporaryDir dir;
    // Leaves a checkpoint with two of four segments done.
    partialDownload(QStringLiteral("/ts/index.m3u8"), std::nullopt, QStringLiteral("/ts/seg002.ts"), 2, dir.path());
    if (QTest::currentTestFailed())
        return;
    // Serves seg002 whole again.
    serveFixtures(server_);
    const QString checkpoint = dir.filePath(QStringLiteral("job/media-checkpoint.json"));
    const QByteArray before = readWholeFile(checkpoint);

    const DownloadSpec old = mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls"));
    DownloadSpec fresh = mediaSpec(server_.url(replacement), QStringLiteral("hls"));
    std::optional<QUrl> variant;
    bool mismatch = false;
    try {
        // refreshSource compares the new source with the checkpoint. When they match, it rewrites
        // the checkpoint's manifest link; a mismatch throws and must leave the file byte for byte
        // as it was.
        variant = MediaDownloader().refreshSource(old, fresh, checkpoint, std::nullopt);
    } catch (const DownloadError& e) {
        mismatch = e.kind() == DownloadError::Kind::sourceMismatch;
    }
    QCOMPARE(!mismatch, accepted);
    if (!accepted) {
        QCOMPARE(readWholeFile(checkpoint), before);
        return;
    }
    // A media playlist has no variant to carry over.
    QVERIFY(!variant);
    QCOMPARE(MediaPlan::fromJson(readWholeFile(checkpoint)).manifestURL,
             server_.url(replacement).toString(QUrl::FullyEncoded));

    // The old link is refused now; the new one finishes without fetching a done segment again.
    server_.resetCounters();
    // The checkpoint now names the mirror, so the old link is a mismatch.
    Run stale(old, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 2,
              limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(stale.finished(), 20000);
    QVERIFY(stale.mismatch_);
    Run resumed(fresh, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 2,
                limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(resumed.finished(), 20000);
    QVERIFY2(resumed.error_.isEmpty(), qPrintable(resumed.error_));
    // Done segments stay. The rest come from the mirror, and none from the old path.
    QCOMPARE(server_.requestCount(QStringLiteral("/mirror/ts/seg000.ts")), 0);
    QCOMPARE(server_.requestCount(QStringLiteral("/mirror/ts/seg003.ts")), 1);
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg003.ts")), 0);
    QVERIFY(std::abs(probeMedia(resumed.result_).duration - 4.09) < 0.25);
}

void TestMediaEngine::refreshSourceKeepsVariant()
{
    QTemporaryDir dir;
    const QUrl low(server_.url(QStringLiteral("/master/low.m3u8")).toString() + QStringLiteral("#audio=audio_2"));
    // Four items are done before the stalled low_002.
    partialDownload(QStringLiteral("/master/master.m3u8"), low, QStringLiteral("/master/low_002.ts"), 4, dir.path());
    if (QTest::currentTestFailed())
        return;
    serveFixtures(server_);
    const QString checkpoint = dir.filePath(QStringLiteral("job/media-checkpoint.json"));
    const DownloadSpec old = mediaSpec(server_.url(QStringLiteral("/master/master.m3u8")), QStringLiteral("hls"));
    const DownloadSpec fresh = mediaSpec(server_.url(QStringLiteral("/mirror/master/master.m3u8")), QStringLiteral("hls"));

    // A variant other than the job's is not the job's checkpoint.
    const QUrl high(server_.url(QStringLiteral("/master/high.m3u8")).toString() + QStringLiteral("#audio=audio_2"));
    const QByteArray before = readWholeFile(checkpoint);
    QVERIFY(errorOf([&] { MediaDownloader().refreshSource(old, fresh, checkpoint, high); })
                == DownloadError::sourceMismatch().description());
    QCOMPARE(readWholeFile(checkpoint), before);

    // The same variant, resolved against the mirror's master and now carrying the group the
    // checkpoint recorded.
    const std::optional<QUrl> variant = MediaDownloader().refreshSource(old, fresh, checkpoint, low);
    QVERIFY(variant);
    QCOMPARE(variant->toString(), server_.url(QStringLiteral("/mirror/master/low.m3u8")).toString()
                                      + QStringLiteral("#audio=audio_2&group=group_aud"));

    server_.resetCounters();
    Run resumed(fresh, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), variant, 3,
                limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(resumed.finished(), 20000);
    QVERIFY2(resumed.error_.isEmpty(), qPrintable(resumed.error_));
    QCOMPARE(server_.requestCount(QStringLiteral("/mirror/master/low_000.ts")), 0);
    QCOMPARE(server_.requestCount(QStringLiteral("/mirror/master/audio_000.ts")), 0);
    QCOMPARE(server_.requestCount(QStringLiteral("/mirror/master/low_003.ts")), 1);
    // Neither the master nor any done segment is fetched; the resume plans from the checkpoint and
    // the given variant.
    QCOMPARE(server_.requestCount(QStringLiteral("/mirror/master/master.m3u8")), 0);
    const MediaProbe probe = probeMedia(resumed.result_);
    QCOMPARE(probe.videoStreams + probe.audioStreams, 2);
}

void TestMediaEngine::manyKeyTags()
{
    // 20,000 key tags: reading them takes time in proportion to their number (a bound far above
    // what it takes, far below what a scan of every earlier key per tag takes).
    const QByteArray playlist = keyTagPlaylist(10000, 2);
    QElapsedTimer timer;
    timer.start();
    const HlsPlaylist p = parseHls(playlist, kBase);
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    // 10000 segments, each after two key tags.
    QCOMPARE(p.media->segmentCount, 10000);
    // Only the keys segments use enter the plan, in order of first use.
    QCOMPARE(p.media->keys.size(), 10000);
    // Tags k2 and k3 come before the second segment. Only k3 applies, so it is the second key in
    // use.
    QCOMPARE(p.media->keys[1].uri.toString(), QStringLiteral("https://keys.example/k3"));
    QCOMPARE(p.media->items[1].key, 1);
    // With no media-sequence tag, numbering starts at 0, so the second segment's IV is 1.
    QCOMPARE(p.media->items[1].iv.toHex(), QByteArray("00000000000000000000000000000001"));
}

void TestMediaEngine::cancelStopsReading_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("inspect"); // variants(), else download()

    // 240000 key tags spread over 10000 segments.
    const QByteArray keys = keyTagPlaylist(10000, 24);
    // 50 video sets, each with a timeline of 9000 elements.
    QByteArray timeline = "<MPD type=\"static\" mediaPresentationDuration=\"PT9999S\"><Period>";
    for (int set = 0; set < 50; ++set) {
        timeline += "<AdaptationSet contentType=\"video\"><Representation id=\"r" + QByteArray::number(set)
            + "\" bandwidth=\"" + QByteArray::number(set) + "\"><SegmentTemplate media=\"$Number$.m4s\"><SegmentTimeline>";
        for (int i = 0; i < 9000; ++i)
            timeline += "<S d=\"1\"/>";
        timeline += "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>";
    }
    timeline += "</Period></MPD>";
    // Both stay under the size cap, so only the stop can end the work early. In the repeated row,
    // r=9998 gives 9999 segments, one under the segment cap.
    QVERIFY(keys.size() <= kMaxManifestBytes && timeline.size() <= kMaxManifestBytes);
    QTest::newRow("hls key tags, inspection") << "hls" << keys << true;
    QTest::newRow("hls key tags, planning") << "hls" << keys << false;
    QTest::newRow("dash timelines, inspection") << "dash" << timeline << true;
    QTest::newRow("dash timelines, planning") << "dash" << timeline << false;
    // Read in a few elements, planned into thousands of segments.
    QTest::newRow("dash repeated segment, planning")
        << "dash"
        << QByteArray("<MPD type=\"static\" mediaPresentationDuration=\"PT9999S\"><Period><AdaptationSet "
                      "contentType=\"video\"><Representation id=\"r\" bandwidth=\"1\"><SegmentTemplate "
                      "media=\"$Number$.m4s\"><SegmentTimeline><S d=\"1\" r=\"9998\"/></SegmentTimeline>"
                      "</SegmentTemplate></Representation></AdaptationSet></Period></MPD>")
        << false;
}

void TestMediaEngine::cancelStopsReading()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, inspect);

    DownloadSpec spec = mediaSpec(server_.url(QStringLiteral("/never-fetched.m3u8")), kind);
    spec.inlineManifest = QString::fromUtf8(manifest);
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    // Stopped before the manifest is read, its reading and the planning give up at their first
    // look at the stop. Read to its end, the inspection would return the variants, and the
    // download would write its plan into the job folder before it noticed the stop.
    std::stop_source source;
    // The stop is requested before the call starts.
    source.request_stop();
    bool cancelled = false;
    try {
        if (inspect)
            MediaDownloader().variants(spec, limiter_, source.get_token());
        else
            MediaDownloader().download(spec, dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_,
                                       {}, source.get_token());
    } catch (const CancelledError&) {
        cancelled = true;
    } catch (const Error& e) {
        // Any other error fails the row with its message.
        QFAIL(qPrintable(e.description()));
    }
    QVERIFY(cancelled);
    // No plan was written, and the spec's link was never requested.
    QVERIFY(!entryExists(job + QStringLiteral("/media-checkpoint.json")));
    QCOMPARE(server_.requestCount(QStringLiteral("/never-fetched.m3u8")), 0);
}

void TestMediaEngine::sharedRenditionNames()
{
    // One video listed twice, under two audio groups whose renditions share a name.
    Resource master;
    master.body = "#EXTM3U\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",NAME=\"English\",DEFAULT=YES,URI=\"../master/audio.m3u8\"\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",NAME=\"English\",DEFAULT=YES,URI=\"../ts/index.m3u8\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=92400,RESOLUTION=160x90,AUDIO=\"a1\"\n../master/low.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=92400,RESOLUTION=160x90,AUDIO=\"a2\"\n../master/low.m3u8\n";
    // Both streams are the same low.m3u8 and differ only in their audio group.
    server_.setResource(QStringLiteral("/groups/master.m3u8"), master);
    const DownloadSpec spec = mediaSpec(server_.url(QStringLiteral("/groups/master.m3u8")), QStringLiteral("hls"));
    const QList<MediaVariant> variants = MediaDownloader().variants(spec, limiter_);
    QCOMPARE(variants.size(), 2);
    // The two URLs differ, told apart by the group in their fragments.
    QVERIFY(variants[0].url != variants[1].url);

    const HlsPlaylist parsed = parseHls(master.body, server_.url(QStringLiteral("/groups/master.m3u8")));
    QCOMPARE(chooseHlsVariant(*parsed.master, variants[1].url).audio->groupId, QStringLiteral("a2"));
    QCOMPARE(chooseHlsVariant(*parsed.master, variants[0].url).audio->groupId, QStringLiteral("a1"));
    // The older form names a rendition by its name alone: the first of that name.
    const QUrl older(server_.url(QStringLiteral("/master/low.m3u8")).toString() + QStringLiteral("#audio=English"));
    QCOMPARE(chooseHlsVariant(*parsed.master, older).audio->groupId, QStringLiteral("a1"));

    // The second choice downloads the second group's audio.
    server_.resetCounters();
    QTemporaryDir dir;
    Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), variants[1].url, 3,
            limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
    QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
    // a2's rendition is /ts/index.m3u8, so its segments are fetched and a1's are not.
    QCOMPARE(server_.requestCount(QStringLiteral("/ts/seg000.ts")), 1);
    QCOMPARE(server_.requestCount(QStringLiteral("/master/audio_000.ts")), 0);
    QCOMPARE(server_.requestCount(QStringLiteral("/master/low_000.ts")), 1);
    const MediaProbe probe = probeMedia(run.result_);
    QCOMPARE(probe.videoStreams + probe.audioStreams, 2);
}

void TestMediaEngine::storedVariantOfOlderForm()
{
    // A job chosen and started by an earlier version: its variant URL names the rendition by
    // name alone, and its checkpoint records no group. It resumes where it stopped.
    QTemporaryDir dir;
    const QUrl older(server_.url(QStringLiteral("/master/low.m3u8")).toString() + QStringLiteral("#audio=audio_2"));
    partialDownload(QStringLiteral("/master/master.m3u8"), older, QStringLiteral("/master/low_002.ts"), 4, dir.path());
    if (QTest::currentTestFailed())
        return;
    serveFixtures(server_);
    const QString checkpoint = dir.filePath(QStringLiteral("job/media-checkpoint.json"));
    QByteArray bytes = readWholeFile(checkpoint);
    // The download recorded the group. Taking it out makes the checkpoint look like the older
    // form.
    QVERIFY(bytes.contains("\"audioGroup\":\"group_aud\","));
    bytes.replace("\"audioGroup\":\"group_aud\",", "");
    // The file is removed before the edited bytes are written back under the same name.
    QVERIFY(::unlink(QFile::encodeName(checkpoint).constData()) == 0);
    writeNewFile(bytes, checkpoint);

    server_.resetCounters();
    Run resumed(mediaSpec(server_.url(QStringLiteral("/master/master.m3u8")), QStringLiteral("hls")),
                dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), older, 3, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(resumed.finished(), 20000);
    QVERIFY2(resumed.error_.isEmpty(), qPrintable(resumed.error_));
    QCOMPARE(server_.requestCount(QStringLiteral("/master/low_000.ts")), 0);
    // The resume keeps the done segments, fetches the rest of the low variant, and fetches nothing
    // from high.
    QCOMPARE(server_.requestCount(QStringLiteral("/master/low_003.ts")), 1);
    QCOMPARE(server_.requestCount(QStringLiteral("/master/high_000.ts")), 0);
    QCOMPARE(decodeErrors(resumed.result_), 0);
}

void TestMediaEngine::emptyAnswers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("inlineManifest");
    QTest::addColumn<QString>("error");

    // %1 stands for the server's origin and is filled in by the test.
    QTest::newRow("playlist") << "hls" << "/empty/index.m3u8" << QString()
                              << QStringLiteral("服务器返回的播放列表是空的（没有任何内容）：%1/empty/index.m3u8");
    QTest::newRow("variant playlist")
        << "hls" << "/m.m3u8" << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/empty/index.m3u8\n"
        << QStringLiteral("服务器返回的播放列表是空的（没有任何内容）：%1/empty/index.m3u8");
    QTest::newRow("key")
        << "hls" << "/k.m3u8"
        << "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/empty/key.bin\"\n#EXTINF:1,\n/aes/seg000.ts\n#EXT-X-ENDLIST\n"
        << QStringLiteral("服务器返回的 AES-128 密钥是空的（没有任何内容）：%1/empty/key.bin");
    QTest::newRow("segment") << "hls" << "/s.m3u8"
                             << "#EXTM3U\n#EXTINF:1,\n/ts/seg000.ts\n#EXTINF:1,\n/empty/seg.ts\n#EXT-X-ENDLIST\n"
                             << QStringLiteral("服务器返回的分段是空的（没有任何内容）：%1/empty/seg.ts");
    QTest::newRow("dash manifest") << "dash" << "/empty/manifest.mpd" << QString()
                                   << QStringLiteral("服务器返回的 DASH 清单是空的（没有任何内容）：%1/empty/manifest.mpd");
    // An error page served with 200 in the middle of a track: the merge would skip over it
    // and leave a gap in a file reported as complete.
    QTest::newRow("web page as MPEG-TS segment")
        << "hls" << "/w.m3u8"
        << "#EXTM3U\n#EXTINF:1,\n/ts/seg000.ts\n#EXTINF:1,\n/page/seg.ts\n#EXTINF:1,\n/ts/seg002.ts\n#EXT-X-ENDLIST\n"
        << QStringLiteral("服务器返回的分段是网页，不是媒体数据：%1/page/seg.ts");
    QTest::newRow("web page as MP4 segment")
        << "hls" << "/w.m3u8"
        << "#EXTM3U\n#EXT-X-MAP:URI=\"/fmp4/init.mp4\"\n#EXTINF:1,\n/fmp4/seg000.m4s\n#EXTINF:1,\n/page/seg.m4s\n"
           "#EXTINF:1,\n/fmp4/seg002.m4s\n#EXT-X-ENDLIST\n"
        << QStringLiteral("服务器返回的分段是网页，不是媒体数据：%1/page/seg.m4s");
}

void TestMediaEngine::emptyAnswers()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(QString, inlineManifest);
    QFETCH(QString, error);

    // A default Resource is an answer with no body.
    for (const char* empty : {"/empty/index.m3u8", "/empty/key.bin", "/empty/seg.ts", "/empty/manifest.mpd"})
        server_.setResource(QString::fromLatin1(empty), Resource{});
    Resource page;
    page.contentType = "text/html; charset=utf-8";
    // The page opens with a UTF-8 byte-order mark and a blank line before its doctype, and is
    // labelled text/html.
    page.body = "\xEF\xBB\xBF\r\n<!DOCTYPE html>\n<html><body>Busy, try again later</body></html>\n";
    for (const char* path : {"/page/seg.ts", "/page/seg.m4s"})
        server_.setResource(QString::fromLatin1(path), page);
    server_.resetCounters();
    DownloadSpec spec = mediaSpec(server_.url(path), kind);
    if (!inlineManifest.isEmpty())
        spec.inlineManifest = inlineManifest;
    QTemporaryDir dir;
    Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 2,
            limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    // The server's URL for "/" without its trailing slash, the origin the messages name.
    const QString origin = server_.url(QStringLiteral("/")).toString(QUrl::RemoveFragment).chopped(1);
    QCOMPARE(run.error_, error.arg(origin));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
    // An empty segment may be a passing fault: it is asked for again before the job fails.
    if (path == QLatin1String("/s.m3u8"))
        QCOMPARE(server_.requestCount(QStringLiteral("/empty/seg.ts")), 4);
    // Both counts are four: the first request and three retries. The page count is summed because
    // each row uses only one of the two page paths.
    if (path == QLatin1String("/w.m3u8"))
        QCOMPARE(server_.requestCount(QStringLiteral("/page/seg.ts")) + server_.requestCount(QStringLiteral("/page/seg.m4s")), 4);
}

void TestMediaEngine::mergeReadsPartsInPlace()
{
    // The merge reads the segment files where they are: no joined copy of a stretch is written
    // next to them, so a merge needs room for the segments and the result only.
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    QStringList created;
    {
        Resource joined;
        joined.body = "#EXTM3U\n#EXTINF:1,\n/ts/seg000.ts\n#EXTINF:1,\n/ts/seg001.ts\n#EXT-X-DISCONTINUITY\n"
                      "#EXTINF:1,\n/alt/seg000.ts\n#EXT-X-ENDLIST\n";
        server_.setResource(QStringLiteral("/joined.m3u8"), joined);
        // The watch must start before the download creates media-staging. It is destroyed at the
        // end of the block, after the run has finished.
        StagingWatch watch(job);
        Run run(mediaSpec(server_.url(QStringLiteral("/joined.m3u8")), QStringLiteral("hls")),
                dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
        QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
        QCOMPARE(decodeErrors(run.result_), 0);
        // The names are read before the block ends and the watch stops.
        created = watch.names();
    }
    // The watch saw the result being made, and nothing but it and the track folder.
    QVERIFY2(created.contains(QStringLiteral("result.mp4")), qPrintable(created.join(QLatin1Char(' '))));
    // The track folder and the merged result are expected. Any other name would be an extra file
    // created directly in staging.
    created.removeAll(QStringLiteral("result.mp4"));
    created.removeAll(QStringLiteral("track-0"));
    QVERIFY2(created.isEmpty(), qPrintable(created.join(QLatin1Char(' '))));
}

void TestMediaEngine::sampleRateChangeRefused()
{
    // The audio switches from 22050 Hz to 44100 Hz at a discontinuity. Copied packets cannot
    // carry that in one MP4 track: the job fails and says why, rather than finishing a file
    // whose second half plays wrong.
    server_.resetCounters();
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    Run run(mediaSpec(server_.url(QStringLiteral("/rate/index.m3u8")), QStringLiteral("hls")),
            dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    QVERIFY2(run.error_.contains(QStringLiteral("音频的采样率在不连续点处改变（22050 Hz → 44100 Hz）")),
             qPrintable(run.error_));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
    // What was fetched stays.
    QCOMPARE(MediaPlan::fromJson(readWholeFile(job + QStringLiteral("/media-checkpoint.json"))).doneCount(), 4);
}

void TestMediaEngine::trackWithoutItsStreamRefused()
{
    // The audio rendition's segments hold pictures only: the job fails and says so instead of
    // finishing a file without sound.
    Resource master;
    master.body = "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"main\",DEFAULT=YES,URI=\"/mute/audio.m3u8\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=92400,RESOLUTION=160x90,AUDIO=\"a\"\n/master/low.m3u8\n";
    server_.setResource(QStringLiteral("/mute/master.m3u8"), master);
    Resource audio;
    // The audio playlist's init and chunks are the pictures of the DASH fixture, chunk-0 being the
    // video representation in the list manifest above.
    audio.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"/dash/init-0.m4s\"\n#EXTINF:1,\n/dash/chunk-0-00001.m4s\n"
                 "#EXTINF:1,\n/dash/chunk-0-00002.m4s\n#EXT-X-ENDLIST\n";
    server_.setResource(QStringLiteral("/mute/audio.m3u8"), audio);

    QTemporaryDir dir;
    Run run(mediaSpec(server_.url(QStringLiteral("/mute/master.m3u8")), QStringLiteral("hls")),
            dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 20000);
    // The whole message is compared, including the merge's prefix.
    QCOMPARE(run.error_, QStringLiteral("合并视频失败：音频轨道的分段中没有音频"));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
}

// The download folder is opened when access begins; swapping it for a link to another folder
// while the segments come in must not send the finished file there.
void TestMediaEngine::slowLastSegment()
{
    Resource slow;
    slow.body = fixture(QStringLiteral("ts/seg003.ts"));
    // Replaces the fixture at the same path. Callers serve the fixtures again to end the trickle.
    slow.bytesPerSecond = 4 * 1024;
    server_.setResource(QStringLiteral("/ts/seg003.ts"), slow);
}

void TestMediaEngine::folderSwappedForLinkDuringDownload_data()
{
    QTest::addColumn<bool>("handle");
    QTest::newRow("handle from the caller") << true;
    QTest::newRow("handle of the engine's own") << false;
}

void TestMediaEngine::folderSwappedForLinkDuringDownload()
{
    QFETCH(bool, handle);
    // The folder is swapped while the last segment trickles in.
    slowLastSegment();

    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("granted"));
    const QString moved = dir.filePath(QStringLiteral("granted-moved"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(elsewhere));
    // The test opens the folder itself for one row. The other row passes a default FolderHandle,
    // leaving the opening to the engine.
    const FolderHandle opened = handle ? FolderHandle::open(folder) : FolderHandle();
    {
        Run run(mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls")),
                folder + QStringLiteral("/clip.mp4"), dir.filePath(QStringLiteral("job")), std::nullopt, 1, limiter_,
                opened.fd());
        // Three segments are done while the fourth trickles in, or the run is already over.
        QTRY_VERIFY_WITH_TIMEOUT(run.completed() >= 3 || run.finished(), 20000);
        // If the run had already ended, the swap came too late, and the check after the wait fails
        // with that reason.
        const bool swappedInTime = !run.finished();
        // The granted folder moves aside, and a link to "elsewhere" takes its name.
        QVERIFY(QFile::rename(folder, moved));
        QVERIFY(QFile::link(elsewhere, folder));
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        QVERIFY2(swappedInTime, "the download ended before the folder was swapped");

        // Nothing reached the link's target.
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // The file is in the folder that was opened, wherever that folder is now, and the
        // download says so instead of claiming it is at the old path.
        QCOMPARE(QDir(moved).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("clip.mp4")});
        QCOMPARE(decodeErrors(moved + QStringLiteral("/clip.mp4")), 0);
        // The error names the folder's new path, and no result path is reported.
        QVERIFY2(run.error_.contains(moved), qPrintable(run.error_));
        QVERIFY(run.result_.isEmpty());
        // Staging is removed even though the job ends with an error.
        QVERIFY(!entryExists(dir.filePath(QStringLiteral("job/media-staging"))));
    }
    serveFixtures(server_);
}

void TestMediaEngine::jobFolderSwappedForLinkDuringDownload()
{
    // The job folder, its staging folder and the track folders are opened once as the download
    // begins. Swapped for a link to another folder while the third segment is held, nothing is
    // written through the link, and the download stops saying why.
    Resource held;
    held.body = fixture(QStringLiteral("ts/seg002.ts"));
    // The first request for seg002 stops after 100 bytes and waits until releaseHeld, so the swap
    // happens at a known point.
    held.holdAfterBytes = 100;
    held.holdRequests = 1;
    server_.setResource(QStringLiteral("/ts/seg002.ts"), held);

    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    {
        Run run(mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls")),
                dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 1, limiter_);
        // Waits for the held answer before swapping the folder.
        QTRY_COMPARE_WITH_TIMEOUT(server_.heldAnswers(), 1, 20000);
        QVERIFY(QFile::rename(job, dir.filePath(QStringLiteral("job-moved"))));
        QVERIFY(QFile::link(elsewhere, job));
        server_.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);

        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!entryExists(dir.filePath(QStringLiteral("clip.mp4"))));
        // The error names the job folder by the path it had when the job began.
        QVERIFY2(run.error_.contains(QStringLiteral("任务缓存文件夹“%1”").arg(job)), qPrintable(run.error_));
    }
    serveFixtures(server_);
}

void TestMediaEngine::mergeRunsBesideTheDownload()
{
    // The merge of the segments before the last one does not wait for it, so little is left to
    // do when it is in.
    slowLastSegment();

    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    {
        Run run(mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls")),
                dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 1, limiter_);
        // The path the merge writes into, derived from the job folder alone.
        const QString merged = Staging(job).resultPath();
        // The merged file appears while the run is still going, which shows the merge began before
        // the last segment arrived.
        QTRY_VERIFY_WITH_TIMEOUT(entryExists(merged) || run.finished(), 20000);
        QVERIFY2(!run.finished(), "the merge began only after the download");
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
        const MediaProbe probe = probeMedia(run.result_);
        QCOMPARE(probe.videoStreams, 1);
        QCOMPARE(probe.audioStreams, 1);
        QCOMPARE(decodeErrors(run.result_), 0);
    }
    serveFixtures(server_);
}

void TestMediaEngine::badSegmentFetchedAgain_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("bad");      // the segment the server spoils
    QTest::addColumn<QString>("spoiled");  // how: "json", "half", "null packets", "media data only"
    QTest::addColumn<int>("requests");     // of the spoiled segment before the job fails
    QTest::addColumn<QString>("error");    // "%1": the spoiled segment's link

    const QString json = QStringLiteral("服务器返回的分段是文本，不是媒体数据：%1");
    // Text answers are fetched four times, the first plus three retries, before the job fails.
    QTest::newRow("fMP4 HLS, JSON") << "hls" << "/fmp4/index.m3u8" << "/fmp4/seg002.m4s" << "json" << 4 << json;
    QTest::newRow("MPEG-TS HLS, JSON") << "hls" << "/ts/index.m3u8" << "/ts/seg002.ts" << "json" << 4 << json;
    QTest::newRow("DASH audio, JSON") << "dash" << "/dash/manifest.mpd" << "/dash/chunk-1-00003.m4s" << "json" << 4
                                      << json;
    // The first half, with a Content-Length that says so.
    QTest::newRow("fMP4 HLS, half") << "hls" << "/fmp4/index.m3u8" << "/fmp4/seg002.m4s" << "half" << 4
                                    << QStringLiteral("服务器返回的分段不完整或已损坏（MP4 数据结构不完整）：%1");
    QTest::newRow("MPEG-TS HLS, half") << "hls" << "/ts/index.m3u8" << "/ts/seg002.ts" << "half" << 4
                                       << QStringLiteral("服务器返回的分段不完整或已损坏（MPEG-TS 数据包不完整）：%1");
    // Well-formed bytes of the container without a picture or a sound in them: the merge finds
    // nothing to read there.
    QTest::newRow("MPEG-TS HLS, null packets")
        << "hls" << "/ts/index.m3u8" << "/ts/seg002.ts" << "null packets" << 1
        << QStringLiteral("读取分段失败：第 3 个分段（%1）中没有可读的音视频数据。重试时会重新下载这个分段。");
    // In this row and the null-packet row above, the fault is found only at the merge, after a
    // single request.
    QTest::newRow("fMP4 HLS, media data only")
        << "hls" << "/fmp4/index.m3u8" << "/fmp4/seg002.m4s" << "media data only" << 1
        << QStringLiteral("读取分段失败：第 3 个分段（%1）中没有可读的音视频数据。重试时会重新下载这个分段。");
}

// A segment that is no media, or not all of it, fails the job with a message that names it
// and never gives a file with a hole. The others stay; the user's retry, once the server is
// well, fetches only what was bad and finishes the file.
void TestMediaEngine::badSegmentFetchedAgain()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(QString, bad);
    QFETCH(QString, spoiled);
    QFETCH(int, requests);
    QFETCH(QString, error);

    // The fixture path without its leading slash.
    const QByteArray good = fixture(bad.mid(1));
    Resource r;
    if (spoiled == QLatin1String("json")) {
        r.contentType = "application/json";
        r.body = R"({"error":"token expired","code":403})";
    } else if (spoiled == QLatin1String("half")) {
        r.body = good.left(good.size() / 2);
    } else if (spoiled == QLatin1String("null packets")) {
        // A TS null packet: the sync byte, PID 0x1FFF and 184 bytes of 0xFF stuffing, repeated as
        // many times as the good segment has packets.
        const QByteArray packet = QByteArray::fromHex("471fff10") + QByteArray(184, '\xff');
        r.body = packet.repeated(good.size() / 188);
    } else {
        // One 16-byte mdat box (size 0x10: 4 bytes of size, 4 of type, 8 zero bytes) with no moof
        // before it.
        r.body = QByteArray::fromHex("00000010") + "mdat" + QByteArray(8, '\0');
    }
    server_.setResource(bad, r);
    server_.resetCounters();

    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    const DownloadSpec spec = mediaSpec(server_.url(path), kind);
    {
        Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        // The exact message, naming the spoiled segment's link.
        QCOMPARE(run.error_, error.arg(server_.url(bad).toString()));
    }
    QCOMPARE(server_.requestCount(bad), requests);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
    const MediaPlan plan = MediaPlan::fromJson(readWholeFile(job + QStringLiteral("/media-checkpoint.json")));
    int items = 0;
    int done = 0;
    for (const MediaTrack& track : plan.tracks) {
        for (const MediaItem& item : track.items) {
            // The spoiled segment must not be marked done.
            if (item.uri == server_.url(bad))
                QVERIFY(!item.done);
            ++items;
            done += item.done ? 1 : 0;
        }
    }
    QVERIFY(done > 0);

    serveFixtures(server_);
    server_.resetCounters();
    Run retry(spec, dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(retry.finished(), 30000);
    QVERIFY2(retry.error_.isEmpty(), qPrintable(retry.error_));
    // The retry fetches the spoiled segment once, and in all exactly the items not yet done.
    // Neither the playlist nor any done segment is fetched again.
    QCOMPARE(server_.requestCount(bad), 1);
    QCOMPARE(server_.requestCount(), items - done);
    const MediaProbe probe = probeMedia(retry.result_);
    QVERIFY2(std::abs(probe.duration - 4.09) < 0.25, qPrintable(QString::number(probe.duration)));
    QCOMPARE(decodeErrors(retry.result_), 0);
}

void TestMediaEngine::holeInTheResult_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<QString>("error");

    // seg002 is left out between seg001 and seg003.
    QTest::newRow("MPEG-TS, a segment left out")
        << "hls" << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/ts/seg000.ts\n#EXTINF:1,\n/ts/seg001.ts\n"
                    "#EXTINF:1,\n/ts/seg003.ts\n#EXT-X-ENDLIST\n"
        << QStringLiteral("合并后的视频在 1.7 秒处缺了 1.1 秒（第 2 个分段（%1/ts/seg001.ts）与第 3 个分段（%1/ts/seg003.ts）之间），"
                          "内容不完整。重试时会重新下载这两个分段。");
    QTest::newRow("fMP4, a segment left out")
        << "hls" << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"/fmp4/init.mp4\"\n#EXTINF:1,\n/fmp4/seg000.m4s\n"
                    "#EXTINF:1,\n/fmp4/seg001.m4s\n#EXTINF:1,\n/fmp4/seg003.m4s\n#EXT-X-ENDLIST\n"
        << QStringLiteral("合并后的视频在 1.7 秒处缺了 1.1 秒（第 2 个分段（%1/fmp4/seg001.m4s）与第 3 个分段（%1/fmp4/seg003.m4s）之间），"
                          "内容不完整。重试时会重新下载这两个分段。");
    // Each segment is declared as 3 s but holds about 1 s.
    QTest::newRow("MPEG-TS, segments of 3 s that hold 1 s")
        << "hls" << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n/ts/seg000.ts\n#EXTINF:3,\n/ts/seg001.ts\n"
                    "#EXTINF:3,\n/ts/seg002.ts\n#EXTINF:3,\n/ts/seg003.ts\n#EXT-X-ENDLIST\n"
        << QStringLiteral("分段不完整：第 4 个分段（%1/ts/seg003.ts）中的视频只有 1.0 秒，应有 3.0 秒。"
                          "重试时会重新下载这个分段。");
    // No total declared: the segments' own durations are what the result must hold.
    QTest::newRow("DASH, segments of 3 s that hold 1 s")
        << "dash" << "<MPD type=\"static\"><Period><AdaptationSet mimeType=\"video/mp4\">"
                     "<Representation id=\"v\" bandwidth=\"60000\" codecs=\"avc1.4d500b\">"
                     "<SegmentList timescale=\"1\" duration=\"3\"><Initialization sourceURL=\"/dash/init-0.m4s\"/>"
                     "<SegmentURL media=\"/dash/chunk-0-00001.m4s\"/><SegmentURL media=\"/dash/chunk-0-00002.m4s\"/>"
                     "<SegmentURL media=\"/dash/chunk-0-00003.m4s\"/><SegmentURL media=\"/dash/chunk-0-00004.m4s\"/>"
                     "</SegmentList></Representation></AdaptationSet></Period></MPD>"
        << QStringLiteral("分段不完整：第 4 个分段（%1/dash/chunk-0-00004.m4s）中的视频只有 1.0 秒，应有 3.0 秒。"
                          "重试时会重新下载这个分段。");
}

// A playlist that promises more than its segments hold, or leaves one out, never gives a file
// reported as complete: the hole is found after the merge.
void TestMediaEngine::holeInTheResult()
{
    QFETCH(QString, kind);
    QFETCH(QString, manifest);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    // The manifest is inline, so this link is never fetched. The segment links are root paths on
    // the server.
    DownloadSpec spec = mediaSpec(server_.url(QStringLiteral("/holes/index")), kind);
    spec.inlineManifest = manifest;
    Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
    const QString origin = server_.url(QStringLiteral("/")).toString().chopped(1);
    QCOMPARE(run.error_, QString(error).replace(QStringLiteral("%1"), origin));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
    // The checkpoint stays for a retry.
    QVERIFY(entryExists(job + QStringLiteral("/media-checkpoint.json")));
}

void TestMediaEngine::untaggedParameterChange_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("laterRate");
    QTest::addColumn<int>("laterChannels");
    QTest::addColumn<QString>("error"); // empty: the download succeeds

    const QString change = QStringLiteral("合并视频失败：音频的采样率在不连续点处改变（48000 Hz → 22050 Hz），无法不经转码合并成一个文件");
    // The same rate and channel count throughout, so the merge succeeds. The other rows switch to
    // 22050 Hz mono without a tag.
    QTest::newRow("MPEG-TS, 48 kHz stereo throughout") << QByteArray("mpegts") << 48000 << 2 << QString();
    QTest::newRow("MPEG-TS, 48 kHz stereo, then 22.05 kHz mono") << QByteArray("mpegts") << 22050 << 1 << change;
    QTest::newRow("packed AAC, 48 kHz stereo throughout") << QByteArray("adts") << 48000 << 2 << QString();
    QTest::newRow("packed AAC, 48 kHz stereo, then 22.05 kHz mono") << QByteArray("adts") << 22050 << 1 << change;
}

// The audio's set-up changes between two segments without a discontinuity tag: the same
// refusal as at a tagged one, rather than a file whose second half does not decode.
void TestMediaEngine::untaggedParameterChange()
{
    QFETCH(QByteArray, format);
    QFETCH(int, laterRate);
    QFETCH(int, laterChannels);
    QFETCH(QString, error);

    const QString extension = format == "adts" ? QStringLiteral("aac") : QStringLiteral("ts");
    // Two segments at 48 kHz stereo cover 10–12 s, then two at the later set-up cover 12–14 s, so
    // the timestamps run on without a gap.
    const QList<QByteArray> segments = toneSegments(format, 48000, 2, 10, 2)
        + toneSegments(format, laterRate, laterChannels, 12, 2);
    QByteArray playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < segments.size(); ++i) {
        // The rate is part of the path, so rows do not share resources.
        const QString name = QStringLiteral("/tone/%1-%2.%3").arg(laterRate).arg(i).arg(extension);
        Resource r;
        r.body = segments[i];
        server_.setResource(name, r);
        playlist += "#EXTINF:1,\n" + name.toUtf8() + "\n";
    }
    DownloadSpec spec = mediaSpec(server_.url(QStringLiteral("/tone/index.m3u8")), QStringLiteral("hls"));
    spec.inlineManifest = QString::fromUtf8(playlist + "#EXT-X-ENDLIST\n");

    QTemporaryDir dir;
    Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), dir.filePath(QStringLiteral("job")), std::nullopt, 2,
            limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
    QCOMPARE(run.error_, error);
    if (error.isEmpty()) {
        const MediaProbe probe = probeMedia(run.result_);
        QCOMPARE(probe.audioStreams, 1);
        // Four one-second segments.
        QVERIFY2(std::abs(probe.duration - 4.0) < 0.1, qPrintable(QString::number(probe.duration)));
        QCOMPARE(decodeErrors(run.result_), 0);
    } else {
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("clip.mp4"))));
    }
}

// The result cannot be written (a full disk, a size limit): the job says so in the words used
// for every file, keeps its segments, and a retry only merges again.
void TestMediaEngine::mergeWriteFailureInTheUsersWords()
{
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    const DownloadSpec spec = mediaSpec(server_.url(QStringLiteral("/ts/index.m3u8")), QStringLiteral("hls"));
    server_.resetCounters();
    {
        // The segments fit under the limit; the result does not.
        struct FileSizeLimit {
            rlimit old{};
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
            // process. The member initialiser runs before the constructor, so the previous handler
            // is saved first.
            void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
            explicit FileSizeLimit(rlim_t bytes)
            {
                getrlimit(RLIMIT_FSIZE, &old);
                rlimit small = old;
                small.rlim_cur = bytes;
                // Only the soft limit is lowered, and it applies to the whole process. The
                // destructor restores both the limit and the handler.
                setrlimit(RLIMIT_FSIZE, &small);
            }
            ~FileSizeLimit()
            {
                setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, previous);
            }
        } limit(32 * 1024);
        // Under the 32 KiB limit each segment fits but the merged file does not.
        Run run(spec, dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 1, limiter_);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        QVERIFY2(run.error_.contains(systemErrorText(EFBIG)), qPrintable(run.error_));
        // No run of three Latin letters is allowed, so the message carries no untranslated library
        // text.
        QVERIFY2(!run.error_.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}"))), qPrintable(run.error_));
    }
    // What the merge wrote is gone: on a full disk that is the room the user needs back.
    QVERIFY(!entryExists(Staging(job).resultPath()));
    // The playlist and four segments, all fetched in the failed run.
    QCOMPARE(server_.requestCount(), 5);
    Run retry(spec, dir.filePath(QStringLiteral("clip.mp4")), job, std::nullopt, 1, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(retry.finished(), 30000);
    QVERIFY2(retry.error_.isEmpty(), qPrintable(retry.error_));
    // The counter is not reset, so an unchanged count shows the retry only merged.
    QCOMPARE(server_.requestCount(), 5);
    QCOMPARE(decodeErrors(retry.result_), 0);
}

TestMediaEngine::Served TestMediaEngine::serveClip(const QString& recipe)
{
    // Every file of a recipe lives under "/cov/<recipe>/", so recipes never share paths.
    const QString root = QStringLiteral("/cov/%1/").arg(recipe);
    Served out;
    // Builds an HLS media playlist with one declared duration per segment and root-path links, and
    // records each segment under its path.
    const auto hls = [&](const Clip& clip, const char* format, const char* extension, const QList<QByteArray>& declared) {
        const QList<QByteArray> segments = clipSegments(clip, format);
        QByteArray playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n";
        for (int i = 0; i < segments.size(); ++i) {
            const QString path = root + QStringLiteral("seg%1.%2").arg(i).arg(QLatin1String(extension));
            playlist += "#EXTINF:" + declared[i] + ",\n" + path.toUtf8() + "\n";
            out.files.insert(path, segments[i]);
            out.segments.append(path);
        }
        // The spec URL is never fetched; the playlist is given inline.
        out.spec = mediaSpec(server_.url(root + QStringLiteral("index.m3u8")), QStringLiteral("hls"));
        out.spec.inlineManifest = QString::fromUtf8(playlist + "#EXT-X-ENDLIST\n");
    };
    // Two representations, pictures and sound, of a template of 2 s segments.
    const auto dash = [&](Clip clip, const char* period) {
        // The clip is taken by value and made twice, once pictures only and once sound only, each
        // as fragmented MP4. Video segments are listed before audio ones, which segmentName relies
        // on.
        QString sets;
        for (const bool video : {true, false}) {
            clip.video = video;
            clip.audio = !video;
            const QList<QByteArray> parts = clipSegments(clip, "mp4");
            const QString id = video ? QStringLiteral("v") : QStringLiteral("a");
            out.files.insert(root + id + QStringLiteral("-init.mp4"), parts[0]);
            for (int i = 1; i < parts.size(); ++i) {
                const QString path = root + QStringLiteral("%1-%2.m4s").arg(id).arg(i);
                out.files.insert(path, parts[i]);
                out.segments.append(path);
            }
            // Both sets use a 2 s template numbered from 1, with links under the recipe's root.
            sets += QStringLiteral("<AdaptationSet mimeType=\"%1/mp4\"><Representation id=\"%2\" bandwidth=\"%3\" "
                                   "codecs=\"%4\"><SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
                                   "initialization=\"%5%2-init.mp4\" media=\"%5%2-$Number$.m4s\"/></Representation>"
                                   "</AdaptationSet>")
                        .arg(video ? QStringLiteral("video") : QStringLiteral("audio"), id,
                             video ? QStringLiteral("150000") : QStringLiteral("64000"),
                             video ? QStringLiteral("avc1.64000a") : QStringLiteral("mp4a.40.2"), root);
        }
        out.spec = mediaSpec(server_.url(root + QStringLiteral("manifest.mpd")), QStringLiteral("dash"));
        out.spec.inlineManifest = QStringLiteral("<MPD type=\"static\" mediaPresentationDuration=\"PT%1S\"><Period>%2</Period></MPD>")
                                      .arg(QLatin1String(period), sets);
    };

    // Five segments of 2.4 s, 12 s in all, each declared exactly.
    const QList<double> five{2.4, 2.4, 2.4, 2.4, 2.4};
    const QList<QByteArray> exact(5, "2.400");
    if (recipe == QLatin1String("ts")) {
        hls(Clip{five}, "mpegts", "ts", exact);
    } else if (recipe == QLatin1String("bframes")) {
        Clip clip{five};
        clip.bFrames = true;
        // B-frames, with the sound starting 60 ms after the pictures.
        clip.audioDelay = 0.06;
        hls(clip, "mpegts", "ts", exact);
    } else if (recipe == QLatin1String("jump")) {
        Clip clip{five};
        // Segments from index 2 on are shifted by 0.5 s, so the file lasts 12.5 s.
        clip.jumpAt = 2;
        clip.jump = 0.5;
        hls(clip, "mpegts", "ts", exact);
    } else if (recipe == QLatin1String("whole")) {
        // 6.8 s of content declared in whole seconds, the last segment as 0.
        hls(Clip{{1.6, 1.6, 1.6, 1.6, 0.4}}, "mpegts", "ts", {"2", "2", "2", "2", "0"});
    } else if (recipe == QLatin1String("packed")) {
        Clip clip{five};
        clip.video = false;
        // Sound only, as packed audio.
        hls(clip, "adts", "aac", exact);
    } else if (recipe == QLatin1String("dash")) {
        Clip clip{{2, 2, 2, 2, 2}};
        // Each 2 s segment holds two 1 s fragments, 10 s per track.
        clip.fragment = 1;
        dash(clip, "10");
    } else if (recipe == QLatin1String("dash-period")) {
        // 9 s of content under a 9 s period, while a 2 s template spans 10 s.
        dash(Clip{{2, 2, 2, 2, 1}}, "9");
    } else {
        qFatal("unknown recipe");
    }
    // Every file is served whole at its path.
    for (auto it = out.files.cbegin(); it != out.files.cend(); ++it) {
        Resource r;
        r.body = it.value();
        server_.setResource(it.key(), r);
    }
    return out;
}

// How failure texts name segment `index` of `served`: DASH segments by their track.
QString TestMediaEngine::segmentName(const Served& served, int index) const
{
    const QString link = server_.url(served.segments[index]).toString();
    if (served.spec.kind == QLatin1String("dash")) {
        // The first half are video segments and the second half audio. With ten segments, index 6
        // is the audio's second segment.
        const int perTrack = int(served.segments.size() / 2);
        return QStringLiteral("%1第 %2 个分段（%3）")
            .arg(index < perTrack ? QStringLiteral("视频的") : QStringLiteral("音频的"))
            .arg(index % perTrack + 1)
            .arg(link);
    }
    return QStringLiteral("第 %1 个分段（%2）").arg(index + 1).arg(link);
}

// The links of the items a job's checkpoint says are still to be fetched.
QSet<QString> TestMediaEngine::notDone(const QString& job) const
{
    QSet<QString> links;
    // Reads the checkpoint afresh and collects the links of the items not marked done.
    for (const MediaTrack& track : MediaPlan::fromJson(readWholeFile(job + QStringLiteral("/media-checkpoint.json"))).tracks) {
        for (const MediaItem& item : track.items) {
            if (!item.done)
                links.insert(item.uri.toString());
        }
    }
    return links;
}

void TestMediaEngine::cutSegmentsFetchedAgain_data()
{
    QTest::addColumn<QString>("recipe");
    QTest::addColumn<QList<int>>("cut"); // segments served cut short; none: the stream is whole
    QTest::addColumn<double>("keep");    // of each one's bytes; 0: its first fragment only
    QTest::addColumn<double>("duration"); // of the file, once every segment is whole

    // Five segments of 2.4 s, MPEG-TS unless said otherwise.
    QTest::newRow("MPEG-TS, one segment cut to 30%") << "ts" << QList<int>{2} << 0.3 << 12.0;
    QTest::newRow("MPEG-TS, one segment cut to 50%") << "ts" << QList<int>{2} << 0.5 << 12.0;
    QTest::newRow("MPEG-TS, one segment cut to 90%") << "ts" << QList<int>{2} << 0.9 << 12.0;
    QTest::newRow("MPEG-TS, segments 2-5 cut to 10%") << "ts" << QList<int>{1, 2, 3, 4} << 0.1 << 12.0;
    QTest::newRow("MPEG-TS, the last segment cut to 50%") << "ts" << QList<int>{4} << 0.5 << 12.0;
    // Ten segments, five per track, each served as only its first 1 s fragment.
    QTest::newRow("DASH, 2 s segments of two fragments served as their first")
        << "dash" << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9} << 0.0 << 10.0;
    QTest::newRow("packed audio, one segment cut to 50%") << "packed" << QList<int>{2} << 0.5 << 12.0;

    // Rows without cuts check that whole streams merge even when they do not fill their planned
    // durations exactly.
    QTest::newRow("whole seconds: 1.6 s segments declared 2, the last of 0.4 s declared 0")
        << "whole" << QList<int>{} << 0.0 << 6.8;
    QTest::newRow("DASH template, the period ends inside the last segment") << "dash-period" << QList<int>{} << 0.0 << 9.0;
    QTest::newRow("B-frames, the sound 0.06 s behind the pictures") << "bframes" << QList<int>{} << 0.0 << 12.0;
    QTest::newRow("an untagged 0.5 s timestamp jump between whole segments") << "jump" << QList<int>{} << 0.0 << 12.5;
}

// Segments cut short cleanly (a whole number of packets or fragments, with a length that says
// so) hold less of a stream than planned. The job fails naming the first of them and its
// stream, leaves no half-made file, and fetches exactly those again at the retry, which
// finishes the file once the server serves them whole. Streams that are whole but do not fill
// their planned durations exactly are merged.
void TestMediaEngine::cutSegmentsFetchedAgain()
{
    QFETCH(QString, recipe);
    QFETCH(QList<int>, cut);
    QFETCH(double, keep);
    QFETCH(double, duration);

    const Served served = serveClip(recipe);
    QSet<QString> cutLinks;
    for (int i : cut) {
        Resource r;
        // The cut bytes replace the whole file at the same path.
        r.body = cleanlyCut(served.files.value(served.segments[i]), keep);
        server_.setResource(served.segments[i], r);
        cutLinks.insert(server_.url(served.segments[i]).toString());
    }
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    const QString to = dir.filePath(QStringLiteral("clip.mp4"));
    if (!cut.isEmpty()) {
        Run run(served.spec, to, job, std::nullopt, 2, limiter_);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        // The message starts with the first cut segment's name. Further cuts are counted later in
        // the message.
        const QString named = QStringLiteral("分段不完整：%1中的").arg(segmentName(served, cut.first()));
        QVERIFY2(run.error_.startsWith(named), qPrintable(run.error_));
        QVERIFY2(cut.size() == 1 || run.error_.contains(QStringLiteral("另有 %1 个分段也不完整").arg(cut.size() - 1)),
                 qPrintable(run.error_));
        QVERIFY(!entryExists(to));
        QVERIFY(!entryExists(Staging(job).resultPath()));
        // Exactly the cut segments are left undone.
        QCOMPARE(notDone(job), cutLinks);
        for (int i : cut) {
            Resource r;
            r.body = served.files.value(served.segments[i]);
            server_.setResource(served.segments[i], r);
        }
    }
    server_.resetCounters();
    // The retry, or the only run for rows without cuts.
    Run run(served.spec, to, job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
    QVERIFY2(run.error_.isEmpty(), qPrintable(run.error_));
    // With cuts, only the cut segments are fetched, since the manifest is inline and the others
    // are done.
    if (!cut.isEmpty())
        QCOMPARE(server_.requestCount(), int(cut.size()));
    const MediaProbe probe = probeMedia(run.result_);
    // Packed audio has no pictures.
    QCOMPARE(probe.videoStreams, recipe == QLatin1String("packed") ? 0 : 1);
    QCOMPARE(probe.audioStreams, 1);
    QVERIFY2(std::abs(probe.duration - duration) < 0.2, qPrintable(QString::number(probe.duration)));
    QCOMPARE(decodeErrors(run.result_), 0);
}

// A segment cut inside a packet of sound gives bytes the merge cannot take. That is the
// segment's fault: the job names it and fetches it again at the retry, which finishes the
// file once the server serves it whole. The media library's own complaints stay off the
// terminal.
void TestMediaEngine::invalidPacketFetchedAgain()
{
    const Served served = serveClip(QStringLiteral("ts"));
    // The third segment, cut inside a sound packet past 70 % of its bytes.
    const QString bad = served.segments[2];
    Resource r;
    r.body = cutInsideSound(served.files.value(bad), 0.7);
    server_.setResource(bad, r);

    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    const QString to = dir.filePath(QStringLiteral("clip.mp4"));
    {
        Run run(served.spec, to, job, std::nullopt, 2, limiter_);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        // The demuxer carries what is left of the cut packet into the next segment's first:
        // the fault may lie on either side of the join.
        QCOMPARE(run.error_, QStringLiteral("合并视频失败：写入%1末尾与%2开头的数据包失败（数据无效）。重试时会重新下载这两个分段。")
                                 .arg(segmentName(served, 2), segmentName(served, 3)));
    }
    // After the run, the library's log level is quiet.
    QCOMPARE(av_log_get_level(), AV_LOG_QUIET);
    QVERIFY(!entryExists(to));
    QVERIFY(!entryExists(Staging(job).resultPath()));
    // Both segments at the join are marked undone.
    QCOMPARE(notDone(job), (QSet<QString>{server_.url(bad).toString(), server_.url(served.segments[3]).toString()}));

    r.body = served.files.value(bad);
    server_.setResource(bad, r);
    server_.resetCounters();
    Run retry(served.spec, to, job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(retry.finished(), 30000);
    QVERIFY2(retry.error_.isEmpty(), qPrintable(retry.error_));
    // Two fetches: the cut segment and the one after it, each once.
    QCOMPARE(server_.requestCount(), 2);
    QCOMPARE(server_.requestCount(bad), 1);
    const MediaProbe probe = probeMedia(retry.result_);
    QVERIFY2(std::abs(probe.duration - 12.0) < 0.2, qPrintable(QString::number(probe.duration)));
    QCOMPARE(decodeErrors(retry.result_), 0);
}

void TestMediaEngine::olderDashCheckpointFinishes_data()
{
    QTest::addColumn<bool>("newLink");
    QTest::newRow("resumed") << false;
    QTest::newRow("given a new link of the same stream") << true;
}

// Checkpoints of older versions planned a DASH template's last segment as long as the others,
// even where the period ends inside it. A job with such a checkpoint, resumed or given a new
// link of the same stream, finishes instead of finding its last segment short at every attempt.
void TestMediaEngine::olderDashCheckpointFinishes()
{
    QFETCH(bool, newLink);
    const Served served = serveClip(QStringLiteral("dash-period"));
    const int perTrack = int(served.segments.size() / 2);
    // The last video segment and the last audio segment.
    const QStringList lasts{served.segments[perTrack - 1], served.segments.last()};
    for (const QString& path : lasts) {
        Resource r;
        // Each answers 404 once, so the first run fails with both last segments undone.
        r.failRequests = 1;
        r.failStatus = 404;
        server_.setResource(path, r);
    }
    QTemporaryDir dir;
    const QString job = dir.filePath(QStringLiteral("job"));
    const QString to = dir.filePath(QStringLiteral("clip.mp4"));
    {
        Run run(served.spec, to, job, std::nullopt, 1, limiter_);
        QTRY_VERIFY_WITH_TIMEOUT(run.finished(), 30000);
        QVERIFY2(run.error_.contains(QStringLiteral("HTTP 404")), qPrintable(run.error_));
    }

    // The checkpoint as an older version wrote it.
    const QString checkpoint = job + QStringLiteral("/media-checkpoint.json");
    QJsonObject root = QJsonDocument::fromJson(readWholeFile(checkpoint)).object();
    // The current checkpoint records periodTrimmed as true. Removing the key makes the file read
    // like the older form.
    QVERIFY(root.take(QStringLiteral("periodTrimmed")).toBool());
    QJsonArray tracks = root.value(QStringLiteral("tracks")).toArray();
    for (qsizetype t = 0; t < tracks.size(); ++t) {
        QJsonObject track = tracks[t].toObject();
        QJsonArray items = track.value(QStringLiteral("items")).toArray();
        QJsonObject last = items.last().toObject();
        // The last segment was trimmed to 1 s and is set to 2 s, as the older form planned it.
        QCOMPARE(last.value(QStringLiteral("duration")).toDouble(), 1.0);
        last.insert(QStringLiteral("duration"), 2.0);
        items.replace(items.size() - 1, last);
        track.insert(QStringLiteral("items"), items);
        tracks.replace(t, track);
    }
    root.insert(QStringLiteral("tracks"), tracks);
    {
        QFile file(checkpoint);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    }
    // Without the key, the plan flags its last items as possibly longer than their content.
    QVERIFY(MediaPlan::fromJson(readWholeFile(checkpoint)).lastMayOverstate);

    DownloadSpec fresh = served.spec;
    if (newLink) {
        // A new link for the same stream. refreshSource must accept it and rewrite the checkpoint.
        fresh.url = server_.url(QStringLiteral("/cov/dash-period/mirror.mpd")).toString();
        QCOMPARE(errorOf([&] { MediaDownloader().refreshSource(served.spec, fresh, checkpoint, std::nullopt); }),
                 QStringLiteral("<no error>"));
        const MediaPlan rebased = MediaPlan::fromJson(readWholeFile(checkpoint));
        QVERIFY(!rebased.lastMayOverstate);
        // After the rewrite, the last segment is trimmed to 1 s again.
        QCOMPARE(rebased.tracks[0].items.last().duration, 1.0);
    }

    // Serves the real last segments.
    for (const QString& path : lasts) {
        Resource r;
        r.body = served.files.value(path);
        server_.setResource(path, r);
    }
    server_.resetCounters();
    Run resumed(fresh, to, job, std::nullopt, 2, limiter_);
    QTRY_VERIFY_WITH_TIMEOUT(resumed.finished(), 30000);
    QVERIFY2(resumed.error_.isEmpty(), qPrintable(resumed.error_));
    // Each last segment is fetched once.
    for (const QString& path : lasts)
        QCOMPARE(server_.requestCount(path), 1);
    const MediaProbe probe = probeMedia(resumed.result_);
    QVERIFY2(std::abs(probe.duration - 9.0) < 0.2, qPrintable(QString::number(probe.duration)));
    QCOMPARE(decodeErrors(resumed.result_), 0);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, so the suite runs without a display.
QTEST_GUILESS_MAIN(TestMediaEngine)
#include "tst_media_engine.moc"
