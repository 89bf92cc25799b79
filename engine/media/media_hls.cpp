/*
 * Parses HLS playlist bytes one line at a time into either a master playlist (variant streams and
 * audio renditions) or a media playlist (segments, initialisation sections and keys), refusing
 * malformed input with a DownloadError. Tags set pending state (duration, byte range,
 * discontinuity, current key and map), and the next link line uses that state and then clears it.
 * A master playlist then becomes a list of choices: streams sorted by bandwidth, each repeated for
 * every audio rendition of its group, each with a label and a URL whose fragment names the
 * rendition. chooseHlsVariant matches such a URL back to its choice.
 */
#include "engine/media/media_hls.h"

#include "engine/values/errors.h"

#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvern::media {

namespace {

// Every refusal shares one message prefix. Being [[noreturn]], it ends a branch, so callers can go
// on as if the check passed (byteRange dereferences `previous` right after one).
[[noreturn]] void refuse(const QString& why)
{
    throw DownloadError::message(QStringLiteral("HLS 播放列表无效：%1").arg(why));
}

// An attribute list: NAME=value pairs separated by commas; a value is a quoted string (which
// may hold commas) or runs to the next comma.
QMap<QString, QString> attributes(QStringView text, int line)
{
    QMap<QString, QString> out;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && text[i] == QLatin1Char(' '))
            ++i;
        // An item without '=' refuses the whole playlist, not just this attribute.
        const qsizetype eq = text.indexOf(QLatin1Char('='), i);
        if (eq < 0)
            refuse(QStringLiteral("第 %1 行的属性格式错误。").arg(line));
        const QString name = text.mid(i, eq - i).trimmed().toString();
        i = eq + 1;
        QString value;
        // There are no escapes: a quoted value runs to the very next quote.
        if (i < n && text[i] == QLatin1Char('"')) {
            const qsizetype close = text.indexOf(QLatin1Char('"'), i + 1);
            if (close < 0)
                refuse(QStringLiteral("第 %1 行的引号没有闭合。").arg(line));
            value = text.mid(i + 1, close - i - 1).toString();
            i = close + 1;
        } else {
            qsizetype comma = text.indexOf(QLatin1Char(','), i);
            if (comma < 0)
                comma = n;
            value = text.mid(i, comma - i).trimmed().toString();
            i = comma;
        }
        // After a value only spaces may come before the next comma, so `A="x"y` is refused. A
        // trailing comma just ends the loop.
        while (i < n && text[i] == QLatin1Char(' '))
            ++i;
        if (i < n) {
            if (text[i] != QLatin1Char(','))
                refuse(QStringLiteral("第 %1 行的属性格式错误。").arg(line));
            ++i;
        }
        if (name.isEmpty())
            refuse(QStringLiteral("第 %1 行的属性格式错误。").arg(line));
        out.insert(name, value);
    }
    return out;
}

// Only text that toLongLong reads after trimming is accepted. Negative or unreadable numbers, and
// numbers too large for qint64, refuse the playlist.
qint64 nonNegativeInteger(const QString& text, int line)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < 0)
        refuse(QStringLiteral("第 %1 行的数值无效。").arg(line));
    return v;
}

// "n[@o]"; a missing offset continues after the previous range of the same resource.
ByteRange byteRange(const QString& text, const std::optional<ByteRange>& previous, bool previousSameUri, int line,
                     bool offsetRequired)
{
    const int at = text.indexOf(QLatin1Char('@'));
    const qint64 length = nonNegativeInteger(at < 0 ? text : text.left(at), line);
    qint64 offset = 0;
    if (at >= 0) {
        offset = nonNegativeInteger(text.mid(at + 1), line);
    } else if (offsetRequired) {
        if (!previous || !previousSameUri)
            refuse(QStringLiteral("第 %1 行的字节范围缺少起点。").arg(line));
        offset = previous->offset + previous->length;
    }
    if (length <= 0 || offset > std::numeric_limits<qint64>::max() - length)
        refuse(QStringLiteral("第 %1 行的字节范围无效。").arg(line));
    return ByteRange{offset, length};
}

// The optional "0x" is stripped and at most 32 hex digits are allowed. These are left-padded to 32
// digits, so the IV is always 16 bytes. For example, "0x1" gives fifteen zero bytes followed by
// 0x01.
QByteArray ivFromText(const QString& text, int line)
{
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X")))
        digits = digits.mid(2);
    static const QRegularExpression hexForm(QStringLiteral("^[0-9A-Fa-f]{1,32}$"));
    if (!hexForm.match(digits).hasMatch())
        refuse(QStringLiteral("第 %1 行的 IV 无效。").arg(line));
    digits = digits.rightJustified(32, QLatin1Char('0'));
    return QByteArray::fromHex(digits.toLatin1());
}

// The sequence number is written big-endian into the last 8 of 16 bytes, and the first 8 stay
// zero. For example, sequence 5 gives fifteen zero bytes and then 0x05.
QByteArray ivFromSequence(qint64 sequence)
{
    QByteArray iv(16, '\0');
    for (int i = 0; i < 8; ++i)
        iv[15 - i] = char((quint64(sequence) >> (8 * i)) & 0xff);
    return iv;
}

// This is true only when every listed codec's first dotted part is an audio codec: "mp4a.40.2"
// counts as "mp4a", and "avc1,mp4a" is false. Empty text is false.
bool audioOnlyCodecs(const QString& codecs)
{
    if (codecs.isEmpty())
        return false;
    static const QStringList audio = {QStringLiteral("mp4a"), QStringLiteral("ac-3"), QStringLiteral("ec-3"),
                                      QStringLiteral("opus"), QStringLiteral("flac"), QStringLiteral("mp3"),
                                      QStringLiteral("alac"), QStringLiteral("vorbis")};
    for (const QString& c : codecs.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString head = c.trimmed().section(QLatin1Char('.'), 0, 0).toLower();
        if (!audio.contains(head))
            return false;
    }
    return true;
}

// Tried in order: the resolution with '×' (and the rate only above 30.5, so 29.97 and 30 stay
// hidden), then audio only, then kilobits by integer division (800000 gives "800 kbps"), and last
// the stream's position. Example: 1920x1080 at 59.94 gives "1920×1080 60fps".
QString streamLabel(const HlsStream& s, int number)
{
    if (!s.resolution.isEmpty()) {
        QString label = s.resolution;
        label.replace(QLatin1Char('x'), QChar(0x00D7));
        if (s.frameRate > 30.5)
            label += QStringLiteral(" %1fps").arg(qRound(s.frameRate));
        return label;
    }
    if (audioOnlyCodecs(s.codecs))
        return QStringLiteral("仅音频");
    if (s.bandwidth && *s.bandwidth > 0)
        return QStringLiteral("%1 kbps").arg(*s.bandwidth / 1000);
    return QStringLiteral("清晰度 %1").arg(number);
}

// Renditions of a group, the default one first, the rest in playlist order.
QList<HlsRendition> groupRenditions(const HlsMaster& master, const QString& group)
{
    QList<HlsRendition> out;
    // A stream without an AUDIO attribute gets no renditions, even if some renditions have an
    // empty GROUP-ID.
    if (group.isEmpty())
        return out;
    for (const HlsRendition& r : master.audio) {
        if (r.groupId == group)
            out.append(r);
    }
    // The partition is stable, so the default renditions and the others each keep their playlist
    // order.
    std::stable_partition(out.begin(), out.end(), [](const HlsRendition& r) { return r.isDefault; });
    return out;
}

// Stream indices sorted by falling bandwidth. A missing bandwidth counts as -1 and sorts last, and
// the stable sort keeps playlist order for ties.
QList<int> displayOrder(const HlsMaster& master)
{
    QList<int> order;
    for (int i = 0; i < master.streams.size(); ++i)
        order.append(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const auto& x = master.streams[a].bandwidth;
        const auto& y = master.streams[b].bandwidth;
        return x.value_or(-1) > y.value_or(-1);
    });
    return order;
}

// Percent-encoding keeps any '&' or '=' inside a name from breaking the split in renditionOf.
QString fragmentValue(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The rendition is named by its NAME and its GROUP-ID: two groups may hold renditions of the
// same name ("audio=NAME&group=GROUP").
QUrl variantUrl(const HlsStream& s, const std::optional<HlsRendition>& audio)
{
    // Any fragment the variant link already has is dropped, so only the rendition fragment
    // remains.
    QUrl url = s.uri.adjusted(QUrl::RemoveFragment);
    if (audio)
        url.setFragment(QStringLiteral("audio=%1&group=%2").arg(fragmentValue(audio->name), fragmentValue(audio->groupId)),
                        QUrl::StrictMode);
    return url;
}

// The rendition a variant URL names: its NAME and, unless the URL has the older form
// "audio=NAME", its GROUP-ID.
struct RenditionName {
    std::optional<QString> name;
    std::optional<QString> group;
};

// The fragment is split while still encoded, so encoded '&' and '=' inside values survive, and
// only then each value is decoded. Without the "audio=" prefix both fields stay none. The first
// occurrence of each key wins, and other keys are ignored. Example: "audio=A%26B&group=aac" gives
// name "A&B" and group "aac".
RenditionName renditionOf(const QUrl& url)
{
    RenditionName out;
    const QString fragment = url.fragment(QUrl::FullyEncoded);
    if (!fragment.startsWith(QLatin1String("audio=")))
        return out;
    for (const QString& part : fragment.split(QLatin1Char('&'))) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString value = QUrl::fromPercentEncoding(part.mid(eq + 1).toLatin1());
        const QStringView key = QStringView(part).left(eq);
        if (key == QLatin1String("audio") && !out.name)
            out.name = value;
        else if (key == QLatin1String("group") && !out.group)
            out.group = value;
    }
    return out;
}

// All shown text comes from the remote playlist, so each piece passes through plainLabelText.
MediaVariant makeVariant(const HlsStream& s, const std::optional<HlsRendition>& audio, int number)
{
    MediaVariant v;
    v.label = plainLabelText(streamLabel(s, number));
    v.url = variantUrl(s, audio);
    v.bandwidth = s.bandwidth;
    if (!s.codecs.isEmpty())
        v.codecs = plainLabelText(s.codecs);
    if (audio)
        v.audioName = plainLabelText(audio->name);
    return v;
}

// The form that chooseHlsVariant compares links by, ignoring any rendition fragment.
QString withoutFragment(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

} // namespace

// Works by code point, so surrogate pairs are never split. Control, format, private-use,
// unassigned and line or paragraph separator characters become spaces, which simplified() then
// collapses and trims. Longer text keeps maxLength UTF-16 units (one fewer if the cut would split
// a pair) plus '…'. For example, 130 plain characters with a limit of 120 give 121 units.
QString plainLabelText(const QString& text, int maxLength)
{
    QString out;
    out.reserve(text.size());
    const auto ucs4 = text.toUcs4();
    for (char32_t c : ucs4) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            out += QLatin1Char(' ');
            break;
        default:
            out += QString::fromUcs4(&c, 1);
        }
    }
    out = out.simplified();
    if (out.size() > maxLength) {
        int cut = maxLength;
        if (out.at(cut - 1).isHighSurrogate())
            --cut;
        out = out.left(cut) + QChar(0x2026);
    }
    return out;
}

namespace {

// The lines of a playlist one at a time ("\r\n", "\r" or "\n" end a line), without holding a
// second copy of the whole text.
class LineReader {
public:
    explicit LineReader(const QByteArray& bytes) : bytes_(bytes)
    {
        if (bytes_.startsWith("\xEF\xBB\xBF"))
            pos_ = 3;
    }

    // The next line, trimmed; false at the end.
    bool next(QString& line)
    {
        const qsizetype size = bytes_.size();
        // After a final line break, pos_ equals size, so one more empty line is returned. "a\n"
        // gives "a", then "", then false. Empty input gives one empty line.
        if (pos_ > size)
            return false;
        const char* data = bytes_.constData();
        qsizetype end = pos_;
        while (end < size && data[end] != '\n' && data[end] != '\r')
            ++end;
        line = QString::fromUtf8(data + pos_, end - pos_).trimmed();
        ++number_;
        // "\r\n" counts as one break, so the line numbers in messages match what an editor shows.
        if (end < size && data[end] == '\r' && end + 1 < size && data[end + 1] == '\n')
            ++end;
        pos_ = end + 1;
        return true;
    }

    int number() const { return number_; }

private:
    const QByteArray& bytes_;
    qsizetype pos_ = 0;
    int number_ = 0;
};

} // namespace

// The first non-blank line must be the header. Each later link line either completes a pending
// stream or becomes a segment that takes the pending tag state.
HlsPlaylist parseHls(const QByteArray& bytes, const QUrl& base, std::stop_token stop)
{
    // The size is checked before any line is read.
    if (bytes.size() > kMaxManifestBytes)
        refuse(QStringLiteral("播放列表超过 16 MiB。"));
    LineReader lines(bytes);
    QString raw;
    bool header = false;
    while (lines.next(raw)) {
        if (raw.isEmpty())
            continue;
        header = raw.startsWith(QLatin1String("#EXTM3U"));
        break;
    }
    if (!header)
        throw DownloadError::message(QStringLiteral("不是 HLS 播放列表（缺少 #EXTM3U）。"));

    HlsMaster master;
    HlsMedia media;
    bool sawStream = false;
    bool sawSegment = false;

    // State from tags that applies only to the next link line.
    std::optional<HlsStream> pendingStream;
    std::optional<double> pendingDuration;
    std::optional<QString> pendingRange;
    bool pendingDiscontinuity = false;

    // Current encryption and initialisation section. A key enters the plan only once a
    // segment uses it, so key tags that nothing uses cost no memory.
    std::optional<QUrl> currentKeyUri;
    std::optional<QByteArray> currentIv;
    QHash<QString, int> keyIndex;
    // An initialisation section waits for the next segment, so it lands directly before it in
    // items. A later map before any segment replaces it, and a map with no segment after it is
    // dropped.
    bool mapPending = false;
    MediaItem pendingMap;

    // This lets a BYTERANGE without an offset continue the previous range. It is forgotten after
    // any segment without a range.
    std::optional<ByteRange> lastRange;
    QString lastRangeUri;

    // Looks a key up by its link in constant time: a playlist may hold a key tag per segment.
    const auto keyFor = [&](const QUrl& uri) {
        const QString text = uri.toString(QUrl::FullyEncoded);
        const auto found = keyIndex.constFind(text);
        if (found != keyIndex.constEnd())
            return found.value();
        media.keys.append(MediaKey{uri, {}});
        const int index = int(media.keys.size() - 1);
        keyIndex.insert(text, index);
        return index;
    };

    while (lines.next(raw)) {
        const int line = lines.number();
        // Checking every 1024 lines keeps the cancel check cheap on large playlists.
        if ((line & 1023) == 0 && stop.stop_requested())
            throw CancelledError();
        if (raw.isEmpty())
            continue;

        if (!raw.startsWith(QLatin1Char('#'))) {
            // A link after STREAM-INF is that stream's playlist, not a segment, so it needs no
            // EXTINF.
            if (pendingStream) {
                pendingStream->uri = resolveMediaLink(base, raw);
                master.streams.append(*pendingStream);
                pendingStream.reset();
                if (master.streams.size() > kMaxVariants)
                    refuse(QStringLiteral("清晰度选项超过 %1 个。").arg(kMaxVariants));
                continue;
            }
            if (!pendingDuration)
                refuse(QStringLiteral("第 %1 行的链接前缺少 #EXTINF。").arg(line));
            sawSegment = true;
            const QUrl uri = resolveMediaLink(base, raw);
            const QString uriText = uri.toString(QUrl::FullyEncoded);

            if (mapPending) {
                media.items.append(pendingMap);
                mapPending = false;
            }
            MediaItem item;
            item.uri = uri;
            item.duration = *pendingDuration;
            item.discontinuity = pendingDiscontinuity;
            if (pendingRange) {
                item.range = byteRange(*pendingRange, lastRange, lastRangeUri == uriText, line, true);
                lastRange = item.range;
                lastRangeUri = uriText;
            } else {
                lastRange.reset();
                lastRangeUri.clear();
            }
            if (currentKeyUri) {
                item.key = keyFor(*currentKeyUri);
                // Example: MEDIA-SEQUENCE 100 and a third segment (segmentCount is 2 before the
                // increment) give sequence 102. The check on the media sequence keeps this sum
                // from overflowing.
                item.iv = currentIv ? *currentIv : ivFromSequence(media.mediaSequence + media.segmentCount);
            }
            media.items.append(item);
            ++media.segmentCount;
            if (media.segmentCount > kMaxSegments)
                refuse(QStringLiteral("分段超过 %1 个。").arg(kMaxSegments));
            // Cleared so that these tags apply to one segment only.
            pendingDuration.reset();
            pendingRange.reset();
            pendingDiscontinuity = false;
            continue;
        }

        // The split is at the first colon only, so values may hold colons (as links do).
        const int colon = raw.indexOf(QLatin1Char(':'));
        const QString tag = colon < 0 ? raw : raw.left(colon);
        const QString value = colon < 0 ? QString() : raw.mid(colon + 1);

        if (tag == QLatin1String("#EXT-X-STREAM-INF")) {
            sawStream = true;
            const auto a = attributes(value, line);
            HlsStream s;
            // BANDWIDTH is optional, but a value that is present and invalid refuses the playlist.
            if (a.contains(QStringLiteral("BANDWIDTH")))
                s.bandwidth = nonNegativeInteger(a.value(QStringLiteral("BANDWIDTH")), line);
            s.codecs = a.value(QStringLiteral("CODECS"));
            const QString resolution = a.value(QStringLiteral("RESOLUTION"));
            static const QRegularExpression resolutionForm(QStringLiteral("^[0-9]{1,6}x[0-9]{1,6}$"));
            // A badly formed RESOLUTION is left out rather than refused.
            if (resolutionForm.match(resolution).hasMatch())
                s.resolution = resolution;
            bool ok = false;
            const double fps = a.value(QStringLiteral("FRAME-RATE")).toDouble(&ok);
            // An unreadable rate, or one outside (0, 1000), becomes 0, and streamLabel never shows
            // 0.
            s.frameRate = ok && std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
            s.audioGroup = a.value(QStringLiteral("AUDIO"));
            pendingStream = s;
        } else if (tag == QLatin1String("#EXT-X-MEDIA")) {
            const auto a = attributes(value, line);
            // Subtitle, video and other renditions do not change the choices.
            if (a.value(QStringLiteral("TYPE")) != QLatin1String("AUDIO"))
                continue;
            HlsRendition r;
            r.groupId = a.value(QStringLiteral("GROUP-ID"));
            r.name = a.value(QStringLiteral("NAME"));
            r.language = a.value(QStringLiteral("LANGUAGE"));
            r.isDefault = a.value(QStringLiteral("DEFAULT")) == QLatin1String("YES");
            // Without URI, the rendition's audio travels inside the variant's own segments.
            if (a.contains(QStringLiteral("URI")))
                r.uri = resolveMediaLink(base, a.value(QStringLiteral("URI")));
            master.audio.append(r);
            if (master.audio.size() > kMaxVariants)
                refuse(QStringLiteral("音轨超过 %1 个。").arg(kMaxVariants));
        } else if (tag == QLatin1String("#EXTINF")) {
            bool ok = false;
            // Only the duration before the first comma is read, and the title is ignored.
            const double d = value.section(QLatin1Char(','), 0, 0).trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(d) || d < 0 || d > 86400)
                refuse(QStringLiteral("第 %1 行的分段时长无效。").arg(line));
            pendingDuration = d;
        } else if (tag == QLatin1String("#EXT-X-BYTERANGE")) {
            // Kept as text, because continuing a range needs the segment's link, which comes on a
            // later line.
            pendingRange = value.trimmed();
        } else if (tag == QLatin1String("#EXT-X-DISCONTINUITY")) {
            pendingDiscontinuity = true;
        } else if (tag == QLatin1String("#EXT-X-MEDIA-SEQUENCE")) {
            // The sequence numbers of the segments (IVs are derived from them) must not overflow.
            media.mediaSequence = nonNegativeInteger(value, line);
            if (media.mediaSequence > std::numeric_limits<qint64>::max() - kMaxSegments)
                refuse(QStringLiteral("第 %1 行的数值无效。").arg(line));
        } else if (tag == QLatin1String("#EXT-X-VERSION")) {
            // Only read for how exact the durations are: a version that cannot be read is no
            // reason to refuse a playlist that was fetched before this was looked at.
            bool ok = false;
            const qint64 version = value.trimmed().toLongLong(&ok);
            if (ok && version >= 0)
                media.version = int(std::min<qint64>(version, 1000));
        } else if (tag == QLatin1String("#EXT-X-ENDLIST")) {
            media.endList = true;
        } else if (tag == QLatin1String("#EXT-X-PLAYLIST-TYPE")) {
            media.playlistType = value.trimmed();
        } else if (tag == QLatin1String("#EXT-X-KEY")) {
            const auto a = attributes(value, line);
            const QString method = a.value(QStringLiteral("METHOD"));
            // Segments after METHOD=NONE are not encrypted.
            if (method == QLatin1String("NONE")) {
                currentKeyUri.reset();
                currentIv.reset();
                continue;
            }
            const QString format = a.value(QStringLiteral("KEYFORMAT"), QStringLiteral("identity"));
            if (method != QLatin1String("AES-128") || format != QLatin1String("identity")) {
                throw DownloadError::message(
                    QStringLiteral("不支持此加密方式（%1），只支持 AES-128。").arg(plainLabelText(method, 40)));
            }
            if (!a.contains(QStringLiteral("URI")))
                refuse(QStringLiteral("第 %1 行的密钥缺少 URI。").arg(line));
            currentKeyUri = resolveMediaLink(base, a.value(QStringLiteral("URI")));
            // Reset so that a new key without IV falls back to the sequence number.
            currentIv.reset();
            if (a.contains(QStringLiteral("IV")))
                currentIv = ivFromText(a.value(QStringLiteral("IV")), line);
        } else if (tag == QLatin1String("#EXT-X-MAP")) {
            const auto a = attributes(value, line);
            if (!a.contains(QStringLiteral("URI")))
                refuse(QStringLiteral("第 %1 行的初始化分段缺少 URI。").arg(line));
            MediaItem map;
            map.init = true;
            map.uri = resolveMediaLink(base, a.value(QStringLiteral("URI")));
            if (a.contains(QStringLiteral("BYTERANGE")))
                map.range = byteRange(a.value(QStringLiteral("BYTERANGE")), std::nullopt, false, line, false);
            if (currentKeyUri) {
                // An initialisation section has no sequence number to derive an IV from, so it
                // must carry one.
                if (!currentIv)
                    refuse(QStringLiteral("第 %1 行的加密初始化分段缺少 IV。").arg(line));
                map.key = keyFor(*currentKeyUri);
                map.iv = *currentIv;
            }
            pendingMap = map;
            mapPending = true;
        }
        // Other tags (I-frame streams, session data, dates, ...) do not change what is fetched.
    }

    // A playlist with both stream entries and segments is refused.
    if (sawStream && sawSegment)
        refuse(QStringLiteral("同时含有清晰度列表和分段。"));
    HlsPlaylist out;
    if (sawStream) {
        if (pendingStream)
            refuse(QStringLiteral("最后一个清晰度缺少链接。"));
        out.master = master;
        return out;
    }
    // A playlist without an end marker is reported as live before it is reported as empty.
    if (media.segmentCount == 0) {
        if (!media.endList)
            requireOnDemand(media);
        refuse(QStringLiteral("没有任何分段。"));
    }
    out.media = media;
    return out;
}

void requireOnDemand(const HlsMedia& media)
{
    if (!media.endList) {
        throw DownloadError::message(
            QStringLiteral("这是直播流（播放列表没有结束标记 #EXT-X-ENDLIST），暂不支持下载。"));
    }
}

// The number used by the fallback label is the stream's position in display order, shared by all
// of its renditions. Example: streams A (800k) and B (2M), where B's group holds two renditions
// with the default second, give B+default, B+other, then A.
QList<HlsChoice> hlsChoices(const HlsMaster& master)
{
    QList<HlsChoice> out;
    const QList<int> order = displayOrder(master);
    for (int position = 0; position < order.size(); ++position) {
        const HlsStream& s = master.streams[order[position]];
        const QList<HlsRendition> audio = groupRenditions(master, s.audioGroup);
        if (audio.isEmpty()) {
            out.append(HlsChoice{s, std::nullopt, makeVariant(s, std::nullopt, position + 1)});
        } else {
            for (const HlsRendition& r : audio)
                out.append(HlsChoice{s, r, makeVariant(s, r, position + 1)});
        }
    }
    return out;
}

// The cap counts choices, so a stream with many renditions takes up several places.
QList<MediaVariant> hlsVariants(const HlsMaster& master)
{
    QList<MediaVariant> out;
    for (const HlsChoice& c : hlsChoices(master)) {
        if (out.size() >= kMaxVariants)
            break;
        out.append(c.variant);
    }
    return out;
}

// Links are compared without their fragments. A URL without an audio fragment takes the first
// choice of its stream, which is the group's default rendition. The older "audio=NAME" form takes
// the first rendition of that name, in choice order.
HlsChoice chooseHlsVariant(const HlsMaster& master, const std::optional<QUrl>& variantURL)
{
    const QList<HlsChoice> choices = hlsChoices(master);
    if (choices.isEmpty())
        refuse(QStringLiteral("没有任何清晰度。"));
    if (!variantURL)
        return choices.first();

    const QString wanted = withoutFragment(*variantURL);
    const RenditionName audio = renditionOf(*variantURL);
    for (const HlsChoice& c : choices) {
        if (withoutFragment(c.stream.uri) != wanted)
            continue;
        if (!audio.name)
            return c;
        if (c.audio && c.audio->name == *audio.name && (!audio.group || c.audio->groupId == *audio.group))
            return c;
    }
    throw DownloadError::message(QStringLiteral("所选的清晰度或音轨已不在播放列表中。"));
}

} // namespace tolvern::media
