/*
 * Recognises a segment's container from its leading bytes and checks, while the bytes stream in,
 * that the segment is well formed. SegmentCheck buffers the first bytes in head_ until decide()
 * has enough of them (past any ID3 tags plus 4 KiB, at most 1 MiB, or the end of the data) and
 * sniffs the container. walk() then replays the buffered head and every later chunk at its
 * absolute offset: for TS it checks the sync byte at each 188-byte boundary, and for MP4 it chains
 * box headers by their sizes. finish() decides short items and checks that the data ended on a
 * packet or box boundary. Two free helpers read the sample rate and channel count from ADTS and
 * MPEG audio frame headers.
 */
#include "engine/media/media_container.h"

#include <QByteArrayList>
#include <algorithm>
#include <cctype>

namespace tolvern::media {

namespace {

// The MPEG-TS packet length; walk() expects a sync byte at every multiple of it.
constexpr qint64 kTsPacket = 188;
// How many bytes after any ID3 tags are gathered before the container is sniffed.
constexpr qsizetype kHeadBytes = 4096;
// Caps how much head is buffered: once this much has come, the decision is made with what is
// there, even inside long tags.
constexpr qint64 kMaxId3Bytes = 1 << 20;

quint32 bigEndian32(const char* p)
{
    return (quint32(quint8(p[0])) << 24) | (quint32(quint8(p[1])) << 16) | (quint32(quint8(p[2])) << 8)
        | quint32(quint8(p[3]));
}

// Where the ID3 tags at the start of `head` end: 0 without one, -1 when `head` ends first.
qint64 id3End(const QByteArray& head)
{
    qint64 at = 0;
    // Each tag has a 10-byte header whose bytes 6 to 9 hold the size as four 7-bit groups, and bit
    // 0x10 of byte 5 adds a 10-byte footer. Size bytes 00 00 02 01 give 2*128+1 = 257, so that tag
    // ends at 267. Consecutive tags are skipped in turn.
    while (head.size() - at >= 10 && head.mid(at, 3) == "ID3") {
        const auto byte = [&](qint64 i) { return qint64(quint8(head[at + i])); };
        const qint64 size = ((byte(6) & 0x7f) << 21) | ((byte(7) & 0x7f) << 14) | ((byte(8) & 0x7f) << 7)
            | (byte(9) & 0x7f);
        at += 10 + size + ((byte(5) & 0x10) ? 10 : 0);
    }
    // A remainder shorter than a header that could still begin another tag means more bytes are
    // needed.
    if (at < head.size() && head.size() - at < 10 && QByteArray("ID3").startsWith(head.mid(at, 3)))
        return -1;
    // A tag whose declared size runs past the head also gives -1.
    return at <= head.size() ? at : -1;
}

// An error page served with 200: markup after white space or a byte order mark.
bool looksLikeMarkup(const QByteArray& head)
{
    // A UTF-8 byte order mark is skipped.
    qsizetype i = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        ++i;
    // A '<' followed by '!', '?' or a letter covers a doctype, an XML declaration or a tag.
    return i + 1 < head.size() && head[i] == '<'
        && (head[i + 1] == '!' || head[i + 1] == '?' || std::isalpha(static_cast<unsigned char>(head[i + 1])));
}

// Printable text (an error message, JSON): no byte a media container starts with.
bool looksLikeText(const QByteArray& head)
{
    // Only the first 64 bytes are judged.
    const QByteArray start = head.left(64);
    return !start.isEmpty() && std::all_of(start.begin(), start.end(), [](char c) {
        const auto b = quint8(c);
        return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\r' || b == '\n';
    });
}

} // namespace

QString sniffContainer(const QByteArray& head)
{
    // byte() gives 0 past the end, so the checks below never read out of range.
    const auto byte = [&](qsizetype i) { return i < head.size() ? quint8(head[i]) : 0; };
    // Recurses on the bytes after the tags; when the tags fill or overrun the head, the result is
    // empty.
    if (head.size() >= 10 && head.startsWith("ID3")) {
        const qint64 skip = id3End(head);
        if (skip > 0 && skip < head.size())
            return sniffContainer(head.mid(skip));
        return {};
    }
    // Needs the 0x47 sync byte at 0, and also at 188 when the head reaches that far; a head of 188
    // bytes or fewer is accepted on the first byte alone.
    if (!head.isEmpty() && byte(0) == 0x47 && (head.size() <= 188 || byte(188) == 0x47))
        return QStringLiteral("ts");
    if (head.size() >= 8) {
        static const QByteArrayList boxes = {"ftyp", "styp", "moof", "moov", "sidx", "free", "mdat", "emsg", "prft", "skip"};
        // An MP4 box type sits in bytes 4 to 7, after the 32-bit box size.
        if (boxes.contains(head.mid(4, 4)))
            return QStringLiteral("mp4");
    }
    // The EBML header of a whole file or an initialisation section, or the Cluster a media
    // segment starts with.
    if (head.size() >= 4
        && ((byte(0) == 0x1A && byte(1) == 0x45 && byte(2) == 0xDF && byte(3) == 0xA3)
            || (byte(0) == 0x1F && byte(1) == 0x43 && byte(2) == 0xB6 && byte(3) == 0x75)))
        return QStringLiteral("webm");
    if (head.size() >= 2 && byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0) {
        // An 11-bit frame sync with the layer field zero marks ADTS (AAC); any other layer is MPEG
        // audio.
        if ((byte(1) & 0xF6) == 0xF0)
            return QStringLiteral("aac");
        return QStringLiteral("mp3");
    }
    return {};
}

void SegmentCheck::feed(const char* bytes, qsizetype size)
{
    if (size <= 0)
        return;
    // Once the container is known, each chunk is checked directly at its offset fed_, without
    // buffering.
    if (decided_) {
        walk(bytes, size, fed_);
        fed_ += size;
        return;
    }
    head_.append(bytes, size);
    fed_ += size;
    // The whole buffered head is replayed from offset 0; when the container is unknown there is
    // nothing to walk.
    if (decide(false))
        walk(head_.constData(), head_.size(), 0);
}

bool SegmentCheck::decide(bool atEnd)
{
    if (!atEnd) {
        const qint64 tags = id3End(head_);
        // Incomplete tags (-1) make `wanted` exceed the head, so the check waits for more. After a
        // 300-byte tag it waits for 4,396 bytes, but never past 1 MiB.
        const qint64 wanted = tags < 0 ? qint64(head_.size()) + 1 : tags + kHeadBytes;
        if (head_.size() < std::min(wanted, kMaxId3Bytes))
            return false;
    }
    decided_ = true;
    container_ = sniffContainer(head_);
    if (container_.isEmpty()) {
        problem_ = looksLikeMarkup(head_) ? QStringLiteral("是网页，不是媒体数据")
            : looksLikeText(head_)        ? QStringLiteral("是文本，不是媒体数据")
                                          : QStringLiteral("不是可识别的媒体数据（不是 MPEG-TS、MP4、AAC、MP3 或 WebM）");
    }
    // Succeeds only when the container was recognised; otherwise the message is chosen by the
    // markup test first, then the text test.
    return problem_.isEmpty();
}

void SegmentCheck::walk(const char* bytes, qsizetype size, qint64 offset)
{
    // The first problem found is kept, and nothing further is checked.
    if (!problem_.isEmpty())
        return;
    const qint64 end = offset + size;
    if (container_ == QLatin1String("ts")) {
        // nextSync_ is absolute and `bytes` starts at `offset`: a chunk at offset 300 of 200 bytes
        // checks absolute byte 376 as bytes[76].
        for (; nextSync_ < end; nextSync_ += kTsPacket) {
            if (quint8(bytes[nextSync_ - offset]) != 0x47) {
                problem_ = QStringLiteral("不完整或已损坏（MPEG-TS 数据包不完整）");
                return;
            }
        }
        return;
    }
    // Only TS and MP4 are walked; packed audio and WebM are judged by their first bytes alone.
    if (container_ != QLatin1String("mp4"))
        return;
    while (!lastBox_) {
        // The box header: 8 bytes, or 16 when its size is 64 bits wide.
        const qint64 from = nextBox_ + box_.size();
        if (from >= end)
            return;
        // A 32-bit size of 1 means a 64-bit size follows, so the header is 16 bytes.
        const qsizetype want = box_.size() >= 8 && bigEndian32(box_.constData()) == 1 ? 16 : 8;
        box_.append(bytes + (from - offset), qsizetype(std::min<qint64>(want - box_.size(), end - from)));
        // With 8 bytes read and a size of 1, the loop goes round to read the other 8.
        if (box_.size() < want || (want == 8 && bigEndian32(box_.constData()) == 1))
            continue;
        quint64 boxSize = bigEndian32(box_.constData());
        if (boxSize == 1) {
            boxSize = (quint64(bigEndian32(box_.constData() + 8)) << 32) | bigEndian32(box_.constData() + 12);
        }
        // Remembers that an mdat box was seen anywhere in the item.
        mediaData_ = mediaData_ || box_.mid(4, 4) == "mdat";
        // A box of size 0 runs to the end of the item, so no later box is looked for.
        if (boxSize == 0) {
            lastBox_ = true;
        } else if (boxSize < quint64(box_.size()) || boxSize > quint64(INT64_MAX - nextBox_)) {
            problem_ = QStringLiteral("不完整或已损坏（MP4 数据结构不完整）");
            return;
        } else {
            nextBox_ += qint64(boxSize);
        }
        box_.clear();
    }
}

QString SegmentCheck::finish()
{
    if (!decided_ && decide(true))
        walk(head_.constData(), head_.size(), 0);
    head_.clear();
    if (!problem_.isEmpty())
        return problem_;
    // TS must end on a packet boundary: 376 bytes pass, 377 do not.
    if (container_ == QLatin1String("ts") && fed_ % kTsPacket != 0)
        problem_ = QStringLiteral("不完整或已损坏（MPEG-TS 数据包不完整）");
    else if (container_ == QLatin1String("mp4") && !lastBox_ && (!box_.isEmpty() || nextBox_ != fed_))
        problem_ = QStringLiteral("不完整或已损坏（MP4 数据结构不完整）");
    else if (container_ == QLatin1String("mp4") && !init_ && !mediaData_)
        problem_ = QStringLiteral("不完整或已损坏（MP4 分段中没有媒体数据）");
    return problem_;
}

std::optional<AudioSetup> adtsSetup(const unsigned char* frame, int size)
{
    if (size < 7 || frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0)
        return std::nullopt;
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // The sampling frequency index is bits 2 to 5 of byte 2. Byte 2 = 0x50 gives index 4 (44100
    // Hz), and byte 3 = 0x80 gives channel configuration 2; indices 13 to 15 return none.
    const int index = (frame[2] >> 2) & 0x0F;
    if (index >= int(std::size(rates)))
        return std::nullopt;
    return AudioSetup{rates[index], ((frame[2] & 0x01) << 2) | (frame[3] >> 6)};
}

std::optional<AudioSetup> mpegAudioSetup(const unsigned char* frame, int size)
{
    if (size < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version = (frame[1] >> 3) & 0x03; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (frame[1] >> 1) & 0x03;
    const int index = (frame[2] >> 2) & 0x03;
    // Version 1, layer 0 and rate index 3 are reserved values, so the header is not taken as one.
    if (version == 1 || layer == 0 || index == 3)
        return std::nullopt;
    static constexpr int rates[] = {44100, 48000, 32000};
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: index 0 gives 44100, 22050 or 11025.
    const int rate = rates[index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    // Channel mode 3 (single channel) gives 1; every other mode gives 2.
    return AudioSetup{rate, (frame[3] >> 6) == 3 ? 1 : 2};
}

} // namespace tolvern::media
