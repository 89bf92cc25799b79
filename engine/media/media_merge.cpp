#include "engine/media/media_merge.h"

#include "engine/values/errors.h"
#include "engine/media/media_staging.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace tolvern::media {

namespace {

// What a libav error code means, in the words the user sees for every other failure: a code
// made from an errno value (a full disk, say) reads as the same failure of a file transfer.
QString avText(int code)
{
    if (code < 0 && code > -4096)
        return systemErrorText(-code);
    switch (code) {
    case AVERROR_INVALIDDATA:
        return QStringLiteral("数据无效");
    case AVERROR_EOF:
        return QStringLiteral("数据提前结束");
    case AVERROR_PATCHWELCOME:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_MUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_BSF_NOT_FOUND:
    case AVERROR_STREAM_NOT_FOUND:
        return QStringLiteral("格式不受支持");
    case AVERROR_EXIT:
        return QStringLiteral("已中止");
    default:
        return QStringLiteral("媒体库错误 %1").arg(code);
    }
}

// The media library writes its own messages ("Packet corrupt" and the like) to the terminal;
// what the user needs to know reaches the job's failure text instead.
void quietMediaLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Whether a failure of the media library while it reads a segment's packets, or takes one to
// write, lies in the segment's bytes: invalid data, a bitstream filter that cannot convert
// them. A failure with a system error number (a full disk, I/O, memory) lies elsewhere, and
// fetching the segment again would not mend it; nor would it mend our own stop.
bool contentFault(int code)
{
    return code < 0 && code <= -4096 && code != AVERROR_EXIT;
}

// A part (the one named) could not be read; it is fetched again at the next attempt.
[[noreturn]] void partUnreadable(const MergePart& part, const QString& why)
{
    throw BadPartsError(QStringLiteral("读取分段失败：%1%2。重试时会重新下载这个分段。").arg(part.name, why), {part.path});
}

[[noreturn]] void mergeFailed(const QString& what, int code = 0)
{
    if (code != 0)
        throw DownloadError::message(QStringLiteral("合并视频失败：%1（%2）").arg(what, avText(code)));
    throw DownloadError::message(QStringLiteral("合并视频失败：%1").arg(what));
}

const char* demuxerName(const QString& container)
{
    if (container == QLatin1String("ts"))
        return "mpegts";
    if (container == QLatin1String("mp4"))
        return "mov";
    if (container == QLatin1String("aac"))
        return "aac";
    if (container == QLatin1String("mp3"))
        return "mp3";
    if (container == QLatin1String("webm"))
        return "matroska";
    return nullptr;
}

// The part files of one stretch read as one stream, in order, without a joined copy on disk:
// a merge needs room for the parts and the result only. With a gate, a part is read once it is
// complete, and its size is learnt then; until every part is known the total size is unknown.
class PartSequence {
public:
    PartSequence(const QList<MergePart>& parts, PartGate* gate) : gate_(gate)
    {
        for (const MergePart& part : parts) {
            paths_.append(part.path);
            folders_.append(part.folder);
            entries_.append(QFile::encodeName(QFileInfo(part.path).fileName()));
        }
        starts_.push_back(0);
        if (gate_)
            return;
        while (known() < paths_.size()) {
            if (learnNext() < 0)
                mergeFailed(QStringLiteral("分段文件缺失：%1").arg(paths_[known()]));
        }
    }
    ~PartSequence()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PartSequence(const PartSequence&) = delete;
    PartSequence& operator=(const PartSequence&) = delete;

    static int read(void* opaque, uint8_t* buffer, int size)
    {
        auto* self = static_cast<PartSequence*>(opaque);
        while (self->pos_ >= self->starts_.back()) {
            if (self->known() == self->paths_.size())
                return AVERROR_EOF;
            if (const int r = self->learnNext(); r < 0) {
                if (r != AVERROR_EXIT)
                    self->failed_ = int(self->known());
                return r;
            }
        }
        // The part that holds the position: the last one starting at or before it.
        const auto next = std::upper_bound(self->starts_.begin(), self->starts_.end(), self->pos_);
        const int part = int(next - self->starts_.begin()) - 1;
        if (part != self->part_) {
            if (self->fd_ >= 0)
                ::close(self->fd_);
            self->part_ = -1;
            self->fd_ = ::openat(self->folders_[part], self->entries_[part].constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (self->fd_ < 0) {
                self->failed_ = part;
                return AVERROR(errno);
            }
            self->part_ = part;
        }
        const int64_t want = std::min<int64_t>(size, self->starts_[size_t(part) + 1] - self->pos_);
        ssize_t n;
        do {
            n = ::pread(self->fd_, buffer, size_t(want), off_t(self->pos_ - self->starts_[size_t(part)]));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            self->failed_ = part;
            return n < 0 ? AVERROR(errno) : AVERROR(EIO); // EIO: the part is shorter than when it was complete
        }
        self->pos_ += n;
        return int(n);
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<PartSequence*>(opaque);
        // Until every part is complete the end is unknown (libavformat then also tries SEEK_END).
        const bool allKnown = self->known() == self->paths_.size();
        if (!allKnown && ((whence & AVSEEK_SIZE) || (whence & ~AVSEEK_FORCE) == SEEK_END))
            return AVERROR(ENOSYS);
        if (whence & AVSEEK_SIZE)
            return self->starts_.back();
        const int64_t total = self->starts_.back();
        int64_t target = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = self->pos_ + offset;
            break;
        case SEEK_END:
            target = total + offset;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (target < 0)
            return AVERROR(EINVAL);
        self->pos_ = target;
        return target;
    }

    // The part that holds byte `pos` of the stream; -1 when it is not read yet.
    int partAt(int64_t pos) const
    {
        if (pos < 0 || pos >= starts_.back())
            return -1;
        return int(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
    }
    // The part a failure at byte `pos` lies in: the one that holds it, or the last one read
    // when the reader stands at the end; -1 before any is read.
    int partNear(int64_t pos) const
    {
        if (const int part = partAt(pos); part >= 0)
            return part;
        return pos >= starts_.back() && known() > 0 ? int(known()) - 1 : -1;
    }
    // The part that a read failed in; -1 when none did.
    int failedPart() const { return failed_; }

private:
    qsizetype known() const { return qsizetype(starts_.size()) - 1; }

    // Learns the size of the next part once it is complete: 0, or an AVERROR.
    int learnNext()
    {
        const QString& path = paths_[known()];
        if (gate_ && !gate_->waitFor(path))
            return AVERROR_EXIT;
        struct stat st;
        if (::fstatat(folders_[known()], entries_[known()].constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode))
            return AVERROR(ENOENT);
        starts_.push_back(starts_.back() + qint64(st.st_size));
        return 0;
    }

    QStringList paths_;
    QList<int> folders_;
    QList<QByteArray> entries_;
    PartGate* gate_;
    std::vector<int64_t> starts_; // of each known part, and their total at the end
    int64_t pos_ = 0;
    int part_ = -1;
    int fd_ = -1;
    int failed_ = -1;
};

// Frees a reader made by avio_alloc_context, with its buffer (which it may have replaced).
void freeReader(AVIOContext* pb)
{
    av_freep(&pb->buffer);
    avio_context_free(&pb);
}

// Closes an input, and for one read through a PartSequence (kept in `opaque`) its reader too.
struct InputCloser {
    void operator()(AVFormatContext* ic) const
    {
        AVIOContext* pb = (ic->flags & AVFMT_FLAG_CUSTOM_IO) ? ic->pb : nullptr;
        auto* parts = static_cast<PartSequence*>(ic->opaque);
        avformat_close_input(&ic);
        if (pb)
            freeReader(pb);
        delete parts;
    }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Opens one local file and reads its stream layout. The data is remote: the demuxer may open
// nothing but this file.
Input openLocalFile(const QString& path)
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const QByteArray url = "file:" + QFile::encodeName(path);
    const int r = avformat_open_input(&raw, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0)
        mergeFailed(QStringLiteral("无法打开文件"), r);
    Input ic(raw);
    const int info = avformat_find_stream_info(ic.get(), nullptr);
    if (info < 0)
        mergeFailed(QStringLiteral("无法分析文件"), info);
    return ic;
}

// Opens the part files of one stretch as one input of `container`. The demuxer reads only
// these bytes and may open nothing else.
Input openInput(const QList<MergePart>& parts, const QString& container, PartGate* gate)
{
    const char* name = demuxerName(container);
    const AVInputFormat* format = name ? av_find_input_format(name) : nullptr;
    if (!format)
        mergeFailed(QStringLiteral("无法识别分段的格式"));

    auto sequence = std::make_unique<PartSequence>(parts, gate);
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer)
        throw std::bad_alloc();
    AVIOContext* pb
        = avio_alloc_context(buffer, kBufferSize, 0, sequence.get(), &PartSequence::read, nullptr, &PartSequence::seek);
    if (!pb) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        freeReader(pb);
        throw std::bad_alloc();
    }
    raw->pb = pb;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    av_dict_set(&options, "format_whitelist", name, 0);
    const int r = avformat_open_input(&raw, nullptr, format, &options);
    av_dict_free(&options);
    if (r < 0) {
        // A failed open frees the context but leaves our reader to us.
        const int part = sequence->partNear(avio_tell(pb));
        freeReader(pb);
        if (contentFault(r) && part >= 0)
            partUnreadable(parts[part], QStringLiteral("（%1）").arg(avText(r)));
        mergeFailed(QStringLiteral("无法读取分段"), r);
    }
    const PartSequence& reader = *sequence;
    raw->opaque = sequence.release();
    Input ic(raw);
    const int info = avformat_find_stream_info(ic.get(), nullptr);
    if (info < 0) {
        if (const int part = reader.partNear(avio_tell(ic->pb)); contentFault(info) && part >= 0)
            partUnreadable(parts[part], QStringLiteral("（%1）").arg(avText(info)));
        mergeFailed(QStringLiteral("无法分析分段"), info);
    }
    return ic;
}

bool wanted(const AVStream* st, MediaTrack::Role role)
{
    const AVMediaType type = st->codecpar->codec_type;
    if (st->codecpar->codec_id == AV_CODEC_ID_NONE || (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return false;
    if (type == AVMEDIA_TYPE_VIDEO)
        return role != MediaTrack::Role::audio;
    if (type == AVMEDIA_TYPE_AUDIO)
        return role != MediaTrack::Role::video;
    return false;
}

struct Output {
    AVStream* stream = nullptr;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    int ordinal = 0; // among the streams of its type in its track
    AVCodecID codec = AV_CODEC_ID_NONE;
    int64_t lastDts = AV_NOPTS_VALUE;
    // The decoder set-up of the first stretch, which every later one must share.
    int sampleRate = 0;
    int channels = 0;
    QByteArray extradata;
    // The set-up in the first frame header, for streams that carry one in every frame.
    std::optional<AudioSetup> frameSetup;
    // The longest gap between two packets written, in microseconds of the result, with the
    // parts they came from.
    int64_t lastUs = AV_NOPTS_VALUE;
    const MergePart* lastPart = nullptr;
    int64_t gapUs = 0;
    int64_t gapAtUs = 0;
    const MergePart* gapBefore = nullptr;
    const MergePart* gapAfter = nullptr;
};

// Packets are copied, never decoded: they play right only under the parameters that the
// output stream took from the first stretch. A change (a new sample rate after a
// discontinuity or between two segments, say) would give sound that decodes wrong.
void requireSameAudio(int fromRate, int toRate, int fromChannels, int toChannels)
{
    if (fromRate != toRate)
        mergeFailed(QStringLiteral("音频的采样率在不连续点处改变（%1 Hz → %2 Hz），无法不经转码合并成一个文件")
                        .arg(fromRate)
                        .arg(toRate));
    if (fromChannels != toChannels)
        mergeFailed(QStringLiteral("音频的声道数在不连续点处改变（%1 → %2），无法不经转码合并成一个文件")
                        .arg(fromChannels)
                        .arg(toChannels));
}

QString seconds(int64_t us)
{
    return QString::number(double(us) / AV_TIME_BASE, 'f', 1);
}

// One stream's packets in one segment, by their decoding times in microseconds.
struct Span {
    int packets = 0;
    int64_t firstUs = 0;
    int64_t lastUs = 0;         // of the last packet
    int64_t lastDurationUs = 0; // that packet's duration; 0 when the container does not say
};

struct Coverage {
    bool cut = false;
    int64_t coveredUs = 0;
};

// Whether a segment holds all it should of one stream. A server or a cache that stored a
// truncated object cuts a segment cleanly, at a packet or fragment boundary and with a length
// that matches: nothing but the timestamps tells. The stream covers, in the segment, the time
// from its first packet to the end of its last. A whole segment's coverage can still fall
// short of (a) its planned duration, which a playlist may round or the stream may start late
// in, or of (b) the time to the same stream's first packet in the next segment, which jumps
// when the timestamps do without a tag; but never of both by more than a packet or two. A cut
// segment falls short of both. Where only (a) can be measured (`next` is none: the last
// segment of a stretch, a stream with no packet here or in the next segment, timestamps that
// are only counted as in packed audio), a planned duration may overstate what is there: more
// is allowed, yet a segment cut by half is still caught.
Coverage coverage(const Span& span, int64_t plannedUs, const Span* next, bool wholeSeconds)
{
    const int64_t spacingUs = span.packets >= 2 ? (span.lastUs - span.firstUs) / (span.packets - 1) : 0;
    const int64_t packetUs = std::max(spacingUs, span.lastDurationUs);
    Coverage c;
    if (span.packets > 0)
        c.coveredUs = span.lastUs - span.firstUs + (span.lastDurationUs > 0 ? span.lastDurationUs : spacingUs);
    int64_t toleranceUs = std::max<int64_t>(AV_TIME_BASE / 10, 2 * packetUs) + (wholeSeconds ? AV_TIME_BASE / 2 : 0);
    if (!next || span.packets == 0 || next->packets == 0) {
        toleranceUs = std::max(toleranceUs, plannedUs / 4);
        c.cut = plannedUs - c.coveredUs > toleranceUs;
        return c;
    }
    c.cut = plannedUs - c.coveredUs > toleranceUs && (next->firstUs - span.firstUs) - c.coveredUs > toleranceUs;
    return c;
}

// Reads one track's files in order and hands out its packets with timestamps that run on
// across the joins between files.
class TrackReader {
public:
    TrackReader(const MergeSource& source, AVFormatContext* oc, std::vector<Output>& outputs, PartGate* gate)
        : source_(source), outputs_(outputs), gate_(gate), packet_(av_packet_alloc())
    {
        if (!packet_)
            throw std::bad_alloc();
        open(0);
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            AVStream* in = input_->streams[i];
            // A picture or sound the track should give but that cannot be read is never left
            // out without a word.
            const AVMediaType type = in->codecpar->codec_type;
            if (in->codecpar->codec_id == AV_CODEC_ID_NONE && !(in->disposition & AV_DISPOSITION_ATTACHED_PIC)
                && ((type == AVMEDIA_TYPE_VIDEO && source_.role != MediaTrack::Role::audio)
                    || (type == AVMEDIA_TYPE_AUDIO && source_.role != MediaTrack::Role::video)))
                mergeFailed(type == AVMEDIA_TYPE_VIDEO ? QStringLiteral("分段中的视频编码无法识别")
                                                       : QStringLiteral("分段中的音频编码无法识别"));
            if (!wanted(in, source_.role))
                continue;
            AVStream* out = avformat_new_stream(oc, nullptr);
            if (!out)
                throw std::bad_alloc();
            const int r = avcodec_parameters_copy(out->codecpar, in->codecpar);
            if (r < 0)
                mergeFailed(QStringLiteral("无法复制流参数"), r);
            out->codecpar->codec_tag = 0;
            out->time_base = in->time_base;
            Output o;
            o.stream = out;
            o.type = in->codecpar->codec_type;
            o.codec = in->codecpar->codec_id;
            o.sampleRate = in->codecpar->sample_rate;
            o.channels = in->codecpar->ch_layout.nb_channels;
            o.extradata = QByteArray(reinterpret_cast<const char*>(in->codecpar->extradata),
                                     in->codecpar->extradata ? in->codecpar->extradata_size : 0);
            for (int index : owned_) {
                if (outputs_[size_t(index)].type == o.type)
                    ++o.ordinal;
            }
            outputs_.push_back(o);
            owned_.push_back(int(outputs_.size() - 1));
        }
        if (owned_.empty()) {
            switch (source_.role) {
            case MediaTrack::Role::video:
                mergeFailed(QStringLiteral("视频轨道的分段中没有视频"));
            case MediaTrack::Role::audio:
                mergeFailed(QStringLiteral("音频轨道的分段中没有音频"));
            case MediaTrack::Role::main:
                mergeFailed(QStringLiteral("分段中没有视频或音频"));
            }
        }
        mapStreams();
        have_ = readNext();
        if (input_->start_time != AV_NOPTS_VALUE)
            startUs_ = input_->start_time;
        else if (have_)
            startUs_ = rawUs();
    }

    bool hasStreams() const { return !owned_.empty(); }
    bool hasPacket() const { return have_; }
    // The first presentation time of the track (its first file's start).
    int64_t startUs() const { return startUs_; }
    bool hasRealTimestamps() const
    {
        return source_.containers.value(0) != QLatin1String("aac") && source_.containers.value(0) != QLatin1String("mp3");
    }
    void setTrackOffset(int64_t us) { trackOffsetUs_ = us; }

    // After the last packet: no stretch of time longer than any planned segment is missing
    // between two packets, as when a playlist leaves a segment out.
    void requireNoHole() const
    {
        int64_t longestUs = 0;
        for (const QList<MergePart>& stretch : source_.stretches) {
            for (const MergePart& part : stretch)
                longestUs = std::max<int64_t>(longestUs, part.init ? 0 : std::llround(part.duration * AV_TIME_BASE));
        }
        if (longestUs <= 0)
            return;
        for (int index : owned_) {
            const Output& out = outputs_[size_t(index)];
            if (out.gapUs > longestUs && out.gapBefore && out.gapAfter) {
                const bool inOne = out.gapBefore == out.gapAfter;
                const QString where = inOne ? out.gapBefore->name + QStringLiteral("中")
                                            : QStringLiteral("%1与%2之间").arg(out.gapBefore->name, out.gapAfter->name);
                throw BadPartsError(QStringLiteral("合并后的%1在 %2 秒处缺了 %3 秒（%4），内容不完整。重试时会重新下载%5。")
                                        .arg(out.type == AVMEDIA_TYPE_VIDEO ? QStringLiteral("视频") : QStringLiteral("音频"),
                                             seconds(out.gapAtUs), seconds(out.gapUs), where,
                                             inOne ? QStringLiteral("这个分段") : QStringLiteral("这两个分段")),
                                    inOne ? QStringList{out.gapBefore->path}
                                          : QStringList{out.gapBefore->path, out.gapAfter->path});
            }
        }
    }

    struct Cut {
        const MergePart* part;
        QString stream;
        int64_t coveredUs;
        int64_t plannedUs;
    };

    // After the last packet: the media segments that hold less of a stream than they should
    // (see coverage()), each with the first stream found short in it.
    void findCuts(QList<Cut>& cuts) const
    {
        const bool counted = !hasRealTimestamps();
        for (size_t s = 0; s < spans_.size(); ++s) {
            const StretchSpans& stretch = spans_[s];
            if (!stretch.placed)
                continue; // the demuxer said not where its packets lay
            const QList<MergePart>& parts = source_.stretches[qsizetype(s)];
            for (int i = 0; i < parts.size(); ++i) {
                if (parts[i].init || parts[i].durationUpperBound)
                    continue; // no planned time to hold it against
                const int64_t plannedUs = std::llround(parts[i].duration * AV_TIME_BASE);
                for (size_t k = 0; k < owned_.size(); ++k) {
                    if (!stretch.carried[k])
                        continue;
                    const Span span = spanOf(stretch, i, k);
                    const Span next = i + 1 < parts.size() ? spanOf(stretch, i + 1, k) : Span{};
                    const Coverage c
                        = coverage(span, plannedUs, counted || i + 1 >= parts.size() ? nullptr : &next, source_.wholeSeconds);
                    if (c.cut) {
                        cuts.append(Cut{&parts[i], streamName(k), c.coveredUs, plannedUs});
                        break;
                    }
                }
            }
        }
    }

    int64_t headUs() const { return rawUs() + groupOffsetUs_ + trackOffsetUs_; }

    void writeHead(AVFormatContext* oc)
    {
        AVPacket* pkt = packet_.get();
        AVStream* in = input_->streams[pkt->stream_index];
        const int output = map_[size_t(pkt->stream_index)];
        Output& out = outputs_[size_t(output)];
        const int64_t shift = av_rescale_q(groupOffsetUs_ + trackOffsetUs_, AV_TIME_BASE_Q, in->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += shift;
        pkt->dts += shift;
        av_packet_rescale_ts(pkt, in->time_base, out.stream->time_base);
        // The muxer needs strictly increasing decoding times per stream; a join between two
        // stretches can leave them equal or a tick apart.
        if (out.lastDts != AV_NOPTS_VALUE && pkt->dts <= out.lastDts) {
            pkt->dts = out.lastDts + 1;
            if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts)
                pkt->pts = pkt->dts;
        }
        out.lastDts = pkt->dts;
        noteTimeline(out, *pkt);
        pkt->stream_index = out.stream->index;
        pkt->pos = -1;
        const int r = av_interleaved_write_frame(oc, pkt);
        if (r < 0) {
            if (contentFault(r) && packetPart_)
                packetRefused(output, r);
            mergeFailed(QStringLiteral("写入数据包失败"), r);
        }
        have_ = readNext();
    }

private:
    void open(int file)
    {
        input_.reset();
        input_ = openInput(source_.stretches[file], source_.containers[file], gate_);
        file_ = file;
        packets_.assign(size_t(source_.stretches[file].size()), 0);
        positioned_ = false;
        packetIndex_ = -1;
        spans_.resize(size_t(file) + 1);
        spans_[size_t(file)] = StretchSpans{};
        spans_[size_t(file)].parts.resize(size_t(source_.stretches[file].size()));
    }

    // The packets of each stream in each part of each stretch read so far.
    struct StretchSpans {
        bool placed = false;        // some packet said which part it lay in
        std::vector<char> carried;  // by owned stream: the stretch's container has it
        std::vector<std::vector<Span>> parts; // by part, then by owned stream
    };

    static Span spanOf(const StretchSpans& stretch, int part, size_t stream)
    {
        const std::vector<Span>& spans = stretch.parts[size_t(part)];
        return stream < spans.size() ? spans[stream] : Span{};
    }

    void noteSpan(int output, int64_t dtsUs, int64_t durationUs)
    {
        if (packetIndex_ < 0)
            return;
        const size_t k = size_t(std::find(owned_.begin(), owned_.end(), output) - owned_.begin());
        std::vector<Span>& spans = spans_[size_t(file_)].parts[size_t(packetIndex_)];
        if (spans.size() < owned_.size())
            spans.resize(owned_.size());
        Span& span = spans[k];
        if (span.packets == 0 || dtsUs < span.firstUs)
            span.firstUs = dtsUs;
        if (span.packets == 0 || dtsUs >= span.lastUs) {
            span.lastUs = dtsUs;
            span.lastDurationUs = durationUs;
        }
        ++span.packets;
    }

    // The muxer refused the packet at hand for its content. A demuxer reads a stretch as one
    // stream and carries the unfinished end of one part into the first packet of a stream it
    // gives from the next: the fault of that packet may lie in the part before, and both are
    // fetched again.
    [[noreturn]] void packetRefused(int output, int code) const
    {
        const size_t k = size_t(std::find(owned_.begin(), owned_.end(), output) - owned_.begin());
        if (packetIndex_ > 0 && spanOf(spans_[size_t(file_)], packetIndex_, k).packets <= 1) {
            const MergePart& before = stretch()[packetIndex_ - 1];
            throw BadPartsError(QStringLiteral("合并视频失败：写入%1末尾与%2开头的数据包失败（%3）。重试时会重新下载这两个分段。")
                                    .arg(before.name, packetPart_->name, avText(code)),
                                {before.path, packetPart_->path});
        }
        throw BadPartsError(QStringLiteral("合并视频失败：写入%1的数据包失败（%2）。重试时会重新下载这个分段。")
                                .arg(packetPart_->name, avText(code)),
                            {packetPart_->path});
    }

    // "视频", "音频", or with several of a kind in the track "第 2 路音频".
    QString streamName(size_t k) const
    {
        const Output& out = outputs_[size_t(owned_[k])];
        const QString kind = out.type == AVMEDIA_TYPE_VIDEO ? QStringLiteral("视频") : QStringLiteral("音频");
        const auto alike = std::count_if(owned_.begin(), owned_.end(),
                                         [&](int o) { return outputs_[size_t(o)].type == out.type; });
        return alike > 1 ? QStringLiteral("第 %1 路%2").arg(out.ordinal + 1).arg(kind) : kind;
    }

    const PartSequence& sequence() const { return *static_cast<const PartSequence*>(input_->opaque); }
    const QList<MergePart>& stretch() const { return source_.stretches[file_]; }

    // The stretch ends, by the demuxer's word: every media part in it must have given packets.
    // A part the demuxer found nothing in (it skipped it, or stopped before it) is not left
    // out without a word.
    void requireEveryPartRead() const
    {
        if (!positioned_)
            return; // the demuxer says not where its packets lie
        QStringList silent;
        const MergePart* first = nullptr;
        for (int i = 0; i < stretch().size(); ++i) {
            if (!stretch()[i].init && packets_[size_t(i)] == 0) {
                first = first ? first : &stretch()[i];
                silent.append(stretch()[i].path);
            }
        }
        if (silent.size() == 1)
            partUnreadable(*first, QStringLiteral("中没有可读的音视频数据"));
        if (first)
            throw BadPartsError(QStringLiteral("读取分段失败：%1等 %2 个分段中没有可读的音视频数据。重试时会重新下载这些分段。")
                                    .arg(first->name)
                                    .arg(silent.size()),
                                silent);
    }

    // The decoder set-up in the frame header of a stream that carries one in every frame
    // (MPEG-TS, ADTS, MP3) must stay the same from segment to segment, tagged or not.
    void requireSameFrameSetup(Output& out, const AVPacket& pkt) const
    {
        const QString& container = source_.containers[file_];
        if (out.type != AVMEDIA_TYPE_AUDIO
            || (container != QLatin1String("ts") && container != QLatin1String("aac") && container != QLatin1String("mp3")))
            return;
        std::optional<AudioSetup> setup;
        if (out.codec == AV_CODEC_ID_AAC)
            setup = adtsSetup(pkt.data, pkt.size);
        else if (out.codec == AV_CODEC_ID_MP3 || out.codec == AV_CODEC_ID_MP2)
            setup = mpegAudioSetup(pkt.data, pkt.size);
        if (!setup)
            return;
        if (!out.frameSetup)
            out.frameSetup = setup;
        requireSameAudio(out.frameSetup->sampleRate, setup->sampleRate, out.frameSetup->channels, setup->channels);
    }

    void noteTimeline(Output& out, const AVPacket& pkt) const
    {
        const int64_t dtsUs = av_rescale_q(pkt.dts, out.stream->time_base, AV_TIME_BASE_Q);
        if (out.lastUs != AV_NOPTS_VALUE && dtsUs - out.lastUs > out.gapUs) {
            out.gapUs = dtsUs - out.lastUs;
            out.gapAtUs = out.lastUs;
            out.gapBefore = out.lastPart;
            out.gapAfter = packetPart_;
        }
        out.lastUs = dtsUs;
        out.lastPart = packetPart_;
    }

    void mapStreams()
    {
        map_.assign(input_->nb_streams, -1);
        int videoSeen = 0, audioSeen = 0;
        for (unsigned i = 0; i < input_->nb_streams; ++i) {
            AVStream* in = input_->streams[i];
            if (!wanted(in, source_.role))
                continue;
            const AVMediaType type = in->codecpar->codec_type;
            const int ordinal = type == AVMEDIA_TYPE_VIDEO ? videoSeen++ : audioSeen++;
            for (int o : owned_) {
                const Output& out = outputs_[size_t(o)];
                if (out.type == type && out.ordinal == ordinal) {
                    if (out.codec != in->codecpar->codec_id)
                        mergeFailed(QStringLiteral("分段的编码在中途改变"));
                    requireSameParameters(out, in->codecpar);
                    map_[i] = o;
                }
            }
        }
        std::vector<char>& carried = spans_[size_t(file_)].carried;
        carried.assign(owned_.size(), 0);
        for (size_t k = 0; k < owned_.size(); ++k)
            carried[k] = std::find(map_.begin(), map_.end(), owned_[k]) != map_.end();
    }

    // A stretch must keep the parameters the output stream took from the first one.
    void requireSameParameters(const Output& out, const AVCodecParameters* in) const
    {
        if (out.type == AVMEDIA_TYPE_AUDIO)
            requireSameAudio(out.sampleRate, in->sample_rate, out.channels, in->ch_layout.nb_channels);
        // MPEG-TS, ADTS and MP3 carry the decoder set-up with the packets; MP4 and WebM only in
        // the stream's extradata, which the output takes from the first stretch.
        const QString container = source_.containers.value(file_);
        if (container == QLatin1String("ts") || container == QLatin1String("aac") || container == QLatin1String("mp3"))
            return;
        const QByteArray extradata(reinterpret_cast<const char*>(in->extradata), in->extradata ? in->extradata_size : 0);
        if (extradata != out.extradata)
            mergeFailed(out.type == AVMEDIA_TYPE_AUDIO
                            ? QStringLiteral("音频的编码参数在不连续点处改变，无法不经转码合并成一个文件")
                            : QStringLiteral("视频的编码参数在不连续点处改变，无法不经转码合并成一个文件"));
    }

    int64_t rawUs() const
    {
        const AVStream* in = input_->streams[packet_->stream_index];
        return av_rescale_q(packet_->dts, in->time_base, AV_TIME_BASE_Q);
    }

    bool readNext()
    {
        AVPacket* pkt = packet_.get();
        for (;;) {
            const int r = av_read_frame(input_.get(), pkt);
            // A part that could not be read (or a download that ended without it) is no end of
            // the stream: the merge fails rather than leave the rest out.
            const int readError = input_->pb->error;
            if (r < 0 && readError < 0 && readError != AVERROR_EOF) {
                if (sequence().failedPart() >= 0)
                    partUnreadable(stretch()[sequence().failedPart()], QStringLiteral("（%1）").arg(avText(readError)));
                mergeFailed(QStringLiteral("读取分段失败"), readError);
            }
            if (r == AVERROR_EOF || (r < 0 && avio_feof(input_->pb))) {
                requireEveryPartRead();
                if (file_ + 1 >= source_.stretches.size())
                    return false;
                open(file_ + 1);
                mapStreams();
                rebase_ = true;
                continue;
            }
            if (r < 0) {
                // The demuxer gave up on the bytes where it stands.
                if (const int part = sequence().partNear(avio_tell(input_->pb)); contentFault(r) && part >= 0)
                    partUnreadable(stretch()[part], QStringLiteral("（%1）").arg(avText(r)));
                mergeFailed(QStringLiteral("读取分段失败"), r);
            }
            if (const int part = sequence().partAt(pkt->pos); part >= 0) {
                ++packets_[size_t(part)];
                packetPart_ = &stretch()[part];
                packetIndex_ = part;
                positioned_ = true;
                spans_[size_t(file_)].placed = true;
            }
            if (pkt->stream_index < 0 || size_t(pkt->stream_index) >= map_.size() || map_[size_t(pkt->stream_index)] < 0) {
                av_packet_unref(pkt);
                continue;
            }
            if (pkt->dts == AV_NOPTS_VALUE)
                pkt->dts = pkt->pts;
            if (pkt->dts == AV_NOPTS_VALUE) {
                av_packet_unref(pkt);
                continue;
            }
            requireSameFrameSetup(outputs_[size_t(map_[size_t(pkt->stream_index)])], *pkt);
            const AVStream* in = input_->streams[pkt->stream_index];
            const int64_t durationUs = av_rescale_q(std::max<int64_t>(pkt->duration, 0), in->time_base, AV_TIME_BASE_Q);
            noteSpan(map_[size_t(pkt->stream_index)], rawUs(), durationUs);
            if (rebase_) {
                if (endUs_ != INT64_MIN)
                    groupOffsetUs_ = endUs_ - rawUs();
                rebase_ = false;
            }
            endUs_ = std::max(endUs_, rawUs() + groupOffsetUs_ + durationUs);
            return true;
        }
    }

    const MergeSource& source_;
    std::vector<Output>& outputs_;
    PartGate* gate_;
    std::vector<int> owned_;
    std::vector<int> map_;
    Input input_;
    Packet packet_;
    int file_ = 0;
    bool have_ = false;
    bool rebase_ = false;
    int64_t startUs_ = 0;
    int64_t groupOffsetUs_ = 0;
    int64_t trackOffsetUs_ = 0;
    int64_t endUs_ = INT64_MIN;
    std::vector<int> packets_;  // packets read from each part of the stretch
    bool positioned_ = false;   // some packet of the stretch said where it lay
    const MergePart* packetPart_ = nullptr; // the part the packet at hand came from
    int packetIndex_ = -1;                  // its place in the stretch; -1 before any is placed
    std::vector<StretchSpans> spans_;       // by stretch
};

struct FileWriter {
    int fd = -1;
    int error = 0;
    qint64 written = 0;    // bytes handed to write() so far
    qint64 writtenBack = 0; // bytes whose write-back to disk was started
};

// The result is synced before it is put in place. Starting the write-back of every few MiB
// while the merge goes on leaves little for that final sync to wait for.
constexpr qint64 kWriteBackStep = 8 << 20;

int writeFd(void* opaque, uint8_t* data, int size)
{
    auto* w = static_cast<FileWriter*>(opaque);
    int left = size;
    while (left > 0) {
        const ssize_t n = ::write(w->fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            w->error = errno;
            return AVERROR(errno);
        }
        data += n;
        left -= int(n);
        w->written += n;
    }
    if (w->written - w->writtenBack >= kWriteBackStep) {
        ::sync_file_range(w->fd, w->writtenBack, w->written - w->writtenBack, SYNC_FILE_RANGE_WRITE);
        w->writtenBack = w->written;
    }
    return size;
}

int64_t seekFd(void* opaque, int64_t offset, int whence)
{
    auto* w = static_cast<FileWriter*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        if (::fstat(w->fd, &st) != 0)
            return AVERROR(errno);
        return st.st_size;
    }
    whence &= ~AVSEEK_FORCE;
    const off_t r = ::lseek(w->fd, offset, whence);
    return r < 0 ? AVERROR(errno) : int64_t(r);
}

struct OutputCloser {
    void operator()(AVFormatContext* oc) const
    {
        if (!oc)
            return;
        if (oc->pb) {
            av_freep(&oc->pb->buffer);
            avio_context_free(&oc->pb);
        }
        avformat_free_context(oc);
    }
};

} // namespace

void PartGate::markComplete(const QString& path)
{
    {
        std::lock_guard lock(mutex_);
        complete_.insert(path);
    }
    changed_.notify_all();
}

void PartGate::close(bool success)
{
    {
        std::lock_guard lock(mutex_);
        if (end_ != End::open)
            return;
        end_ = success ? End::success : End::failure;
    }
    changed_.notify_all();
}

bool PartGate::waitFor(const QString& path)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return end_ != End::open || complete_.contains(path); });
    return end_ != End::failure || complete_.contains(path);
}

bool PartGate::waitForAll()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return end_ != End::open; });
    return end_ == End::success;
}

void remuxToMp4(const QList<MergeSource>& sources, int folder, const QString& output, std::stop_token stop,
                const std::function<void()>& tick, PartGate* gate)
{
    quietMediaLibrary();
    // Only a stream read front to back can be merged before its last part is there; a demuxer
    // of the others may want the end first.
    if (gate) {
        for (const MergeSource& source : sources) {
            for (const QString& container : source.containers) {
                if (container != QLatin1String("ts") && container != QLatin1String("aac")
                    && container != QLatin1String("mp3")) {
                    if (!gate->waitForAll())
                        throw CancelledError();
                    gate = nullptr;
                    break;
                }
            }
            if (!gate)
                break;
        }
    }

    std::unique_ptr<AVFormatContext, OutputCloser> oc;
    {
        AVFormatContext* raw = nullptr;
        const int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
        if (r < 0 || !raw)
            mergeFailed(QStringLiteral("无法创建 MP4"), r);
        oc.reset(raw);
    }

    std::vector<Output> outputs;
    outputs.reserve(64);
    std::vector<std::unique_ptr<TrackReader>> readers;
    for (const MergeSource& source : sources) {
        if (source.stretches.isEmpty())
            continue;
        // Packets of different containers (ADTS against raw AAC, Annex B against length-prefixed
        // H.264) cannot share one output stream.
        for (const QString& container : source.containers) {
            if (container != source.containers.first())
                mergeFailed(QStringLiteral("同一轨道中混有不同格式的分段（%1 与 %2）")
                                .arg(source.containers.first(), container));
        }
        auto reader = std::make_unique<TrackReader>(source, oc.get(), outputs, gate);
        if (reader->hasStreams())
            readers.push_back(std::move(reader));
    }
    if (outputs.empty())
        mergeFailed(QStringLiteral("分段中没有视频或音频"));

    // The result starts at zero. Tracks share one clock when their containers carry real
    // timestamps and their starts lie close together; otherwise a track starts at zero.
    int64_t commonStart = INT64_MAX;
    for (const auto& r : readers) {
        if (r->hasPacket() && r->hasRealTimestamps())
            commonStart = std::min(commonStart, r->startUs());
    }
    for (const auto& r : readers) {
        if (!r->hasPacket())
            continue;
        const bool apart = !r->hasRealTimestamps() || r->startUs() - commonStart > AV_TIME_BASE;
        r->setTrackOffset(apart ? -r->startUs() : -commonStart);
    }

    const QByteArray entry = QFile::encodeName(QFileInfo(output).fileName());
    const int fd = ::openat(folder, entry.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throw PosixError(errno, QStringLiteral("创建合并文件"), output);
    FileWriter writer;
    writer.fd = fd;
    // A merge that fails leaves no part of its result: on a full disk that is the room the
    // user needs back, and the next attempt starts it again anyway.
    struct Unfinished {
        int folder;
        int fd;
        const QByteArray& entry;
        bool done = false;
        ~Unfinished()
        {
            if (!done)
                ::unlinkat(folder, entry.constData(), 0);
            ::close(fd);
        }
    } unfinished{folder, fd, entry};

    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer)
        throw std::bad_alloc();
    oc->pb = avio_alloc_context(buffer, kBufferSize, 1, &writer, nullptr, &writeFd, &seekFd);
    if (!oc->pb) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;

    int r = avformat_write_header(oc.get(), nullptr);
    if (r < 0)
        mergeFailed(QStringLiteral("无法写入 MP4 文件头"), r);

    quint64 packets = 0;
    for (;;) {
        TrackReader* next = nullptr;
        for (const auto& reader : readers) {
            if (reader->hasPacket() && (!next || reader->headUs() < next->headUs()))
                next = reader.get();
        }
        if (!next)
            break;
        next->writeHead(oc.get());
        if ((++packets & 255) == 0) {
            if (stop.stop_requested())
                throw CancelledError();
            if (tick)
                tick();
        }
    }
    // Cut segments first: they explain a hole, and only they need fetching again.
    QList<TrackReader::Cut> cuts;
    for (const auto& reader : readers)
        reader->findCuts(cuts);
    if (!cuts.isEmpty()) {
        const TrackReader::Cut& first = cuts.first();
        QStringList paths;
        for (const TrackReader::Cut& cut : cuts)
            paths.append(cut.part->path);
        QString text = QStringLiteral("分段不完整：%1中的%2只有 %3 秒，应有 %4 秒")
                           .arg(first.part->name, first.stream, seconds(first.coveredUs), seconds(first.plannedUs));
        text += cuts.size() == 1 ? QStringLiteral("。重试时会重新下载这个分段。")
                                 : QStringLiteral("；另有 %1 个分段也不完整。重试时会重新下载这些分段。").arg(cuts.size() - 1);
        throw BadPartsError(text, paths);
    }
    for (const auto& reader : readers)
        reader->requireNoHole();
    r = av_write_trailer(oc.get());
    if (r < 0)
        mergeFailed(QStringLiteral("无法完成 MP4 文件"), r);
    avio_flush(oc->pb);
    if (writer.error != 0)
        throw PosixError(writer.error, QStringLiteral("写入合并文件"), output);
    if (::fsync(fd) != 0)
        throw PosixError(errno, QStringLiteral("同步合并文件"), output);
    unfinished.done = true;
}

MediaProbe probeMedia(const QString& path)
{
    quietMediaLibrary();
    const Input ic = openLocalFile(path);
    MediaProbe probe;
    probe.format = QString::fromUtf8(ic->iformat->name);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVMediaType type = ic->streams[i]->codecpar->codec_type;
        probe.videoStreams += type == AVMEDIA_TYPE_VIDEO ? 1 : 0;
        probe.audioStreams += type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
    }
    if (ic->duration != AV_NOPTS_VALUE)
        probe.duration = double(ic->duration) / AV_TIME_BASE;
    return probe;
}

} // namespace tolvern::media
