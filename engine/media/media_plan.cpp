/*
 * Converts a MediaPlan to and from its compact JSON checkpoint and supplies the small naming and
 * link helpers the download uses. toJson writes every key, track and item, storing item links
 * relative to their track's playlist where they read back unchanged, and hashes and IVs as
 * lowercase hex. fromJson reverses this and checks each field as it goes, so keys must be read
 * before items, whose key index refers to them. Progress fields are written only for finished
 * items, and a track's folder name is tied to its position in the list.
 */
#include "engine/media/media_plan.h"

#include "engine/values/download_spec.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <limits>

namespace tolvern::media {

namespace {

// Compared for equality on read, so a checkpoint with any other "v" is rejected rather than read.
constexpr int kVersion = 1;

// Qt's toHex gives lowercase digits, exactly the set unhex accepts, so written hashes and IVs read
// back.
QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Accepts exactly `size` bytes written as twice as many lowercase hex digits: a 16-byte IV needs
// 32 characters, a SHA-256 hash 64. The checks come first because fromHex itself does not report
// bad input.
QByteArray unhex(const QString& text, int size, const json::Reader& r, const QString& key)
{
    static const QString digits = QStringLiteral("0123456789abcdef");
    if (text.size() != size * 2)
        r.fail(key, "长度不对");
    for (QChar c : text) {
        if (!digits.contains(c))
            r.fail(key, "不是十六进制文本");
    }
    return QByteArray::fromHex(text.toLatin1());
}

// The item links are stored relative to their playlist where that reads back to the same URL;
// it keeps a checkpoint of thousands of segments small.
QString storedLink(const QUrl& url, const QUrl& base)
{
    const QString absolute = url.toString(QUrl::FullyEncoded);
    // Query and fragment are dropped so that a '/' inside them cannot be taken as the folder
    // boundary.
    const QString baseText = base.toString(QUrl::FullyEncoded | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const int slash = baseText.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && absolute.startsWith(baseText.left(slash + 1))) {
        QString rest = absolute.mid(slash + 1);
        // An empty rest, or one starting with '?', is not tried and stays absolute.
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('?'))) {
            // A colon before the first '/' would make the text parse as a scheme (seg:1.ts), so
            // './' is prepended to keep it relative.
            const int colon = rest.indexOf(QLatin1Char(':'));
            const int firstSlash = rest.indexOf(QLatin1Char('/'));
            if (colon >= 0 && (firstSlash < 0 || colon < firstSlash))
                rest.prepend(QStringLiteral("./"));
            // The round trip decides: only text that resolves back to exactly the same encoded URL
            // is stored short, since fromJson resolves it against the same playlist.
            const QUrl back = base.resolved(QUrl(rest, QUrl::StrictMode));
            if (back.toString(QUrl::FullyEncoded) == absolute)
                return rest;
        }
    }
    return absolute;
}

// With an empty base the text must itself be absolute; with a playlist base, the short item links
// written by storedLink are resolved. Either way only http or https with a host passes, so a
// relative text without a base fails at the scheme check.
QUrl httpUrl(const QString& text, const QUrl& base, const json::Reader& r, const QString& key)
{
    const QUrl parsed(text, QUrl::StrictMode);
    if (text.isEmpty() || !parsed.isValid())
        r.fail(key, "不是有效链接");
    const QUrl url = base.isEmpty() ? parsed : base.resolved(parsed);
    const QString scheme = url.scheme();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        r.fail(key, "不是 http 或 https 链接");
    return url;
}

// Optional fields are left out when unset, which is how variantFromJson tells none from an empty
// value; resolution and codecs are always written.
QJsonObject variantJson(const VariantRecord& v)
{
    QJsonObject o;
    o.insert(QStringLiteral("url"), v.url.toString(QUrl::FullyEncoded));
    if (v.bandwidth)
        o.insert(QStringLiteral("bandwidth"), *v.bandwidth);
    o.insert(QStringLiteral("resolution"), v.resolution);
    o.insert(QStringLiteral("codecs"), v.codecs);
    if (v.audioName)
        o.insert(QStringLiteral("audioName"), *v.audioName);
    if (v.audioGroup)
        o.insert(QStringLiteral("audioGroup"), *v.audioGroup);
    return o;
}

VariantRecord variantFromJson(const QJsonObject& o)
{
    json::Reader r(o, QStringLiteral("variant"));
    VariantRecord v;
    const QString url = r.string(QStringLiteral("url"));
    const QUrl parsed(url, QUrl::StrictMode);
    // Unlike item links, the variant link is stored absolute, so a relative one is rejected.
    if (!parsed.isValid() || parsed.isRelative())
        r.fail(QStringLiteral("url"), "不是有效链接");
    v.url = parsed;
    v.bandwidth = r.optInt64(QStringLiteral("bandwidth"));
    v.resolution = r.string(QStringLiteral("resolution"));
    v.codecs = r.string(QStringLiteral("codecs"));
    v.audioName = r.optString(QStringLiteral("audioName"));
    v.audioGroup = r.optString(QStringLiteral("audioGroup"));
    return v;
}

// The inverse of roleText; any other text fails the checkpoint.
MediaTrack::Role roleFromText(const QString& text, const json::Reader& r)
{
    if (text == QLatin1String("main"))
        return MediaTrack::Role::main;
    if (text == QLatin1String("video"))
        return MediaTrack::Role::video;
    if (text == QLatin1String("audio"))
        return MediaTrack::Role::audio;
    r.fail(QStringLiteral("role"), "未知");
}

} // namespace

QUrl resolveMediaLink(const QUrl& base, const QString& text)
{
    // Tolerant parsing accepts links as playlists write them, and only relative ones are resolved
    // against base. The scheme is compared in lower case, so HTTPS links pass, and the link quoted
    // in the message is cut to 200 characters.
    const QString trimmed = text.trimmed();
    const QUrl parsed(trimmed, QUrl::TolerantMode);
    QUrl url = parsed.isRelative() ? base.resolved(parsed) : parsed;
    const QString scheme = url.scheme().toLower();
    if (trimmed.isEmpty() || !parsed.isValid() || !url.isValid()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) {
        throw DownloadError::message(
            QStringLiteral("播放列表中的链接无效：只支持 http 或 https 链接（%1）。").arg(trimmed.left(200)));
    }
    return url.adjusted(QUrl::RemoveFragment);
}

QString roleText(MediaTrack::Role role)
{
    switch (role) {
    case MediaTrack::Role::video:
        return QStringLiteral("video");
    case MediaTrack::Role::audio:
        return QStringLiteral("audio");
    // main, and any value outside the enum, fall through to "main".
    case MediaTrack::Role::main:
        break;
    }
    return QStringLiteral("main");
}

QString trackFolderName(int track)
{
    return QStringLiteral("track-%1").arg(track);
}

QString partFileName(int item)
{
    // Zero-padded to six digits so names sort in item order: item 42 gives 000042.part, while item
    // 1234567 gives 1234567.part, not cut.
    return QStringLiteral("%1.part").arg(item, 6, 10, QLatin1Char('0'));
}

// Counts finished items over all tracks, initialisation sections included.
int MediaPlan::doneCount() const
{
    int n = 0;
    for (const MediaTrack& t : tracks) {
        for (const MediaItem& i : t.items)
            n += i.done ? 1 : 0;
    }
    return n;
}

// Sums `size` of finished items, the bytes in the part files after decryption; unfinished items
// add nothing even if their files exist.
qint64 MediaPlan::doneBytes() const
{
    qint64 n = 0;
    for (const MediaTrack& t : tracks) {
        for (const MediaItem& i : t.items)
            n += i.done ? i.size : 0;
    }
    return n;
}

QByteArray MediaPlan::toJson() const
{
    QJsonObject root;
    root.insert(QStringLiteral("v"), kVersion);
    root.insert(QStringLiteral("kind"), kind);
    root.insert(QStringLiteral("manifestURL"), manifestURL);
    if (variant)
        root.insert(QStringLiteral("variant"), variantJson(*variant));
    // Written only for DASH plans whose last segment is trimmed; fromJson reads its absence on a
    // DASH plan as lastMayOverstate, so that value round-trips, while HLS plans always read back
    // false.
    if (kind == QLatin1String("dash") && !lastMayOverstate)
        root.insert(QStringLiteral("periodTrimmed"), true);

    QJsonArray keyArray;
    for (const MediaKey& k : keys) {
        QJsonObject o;
        o.insert(QStringLiteral("uri"), k.uri.toString(QUrl::FullyEncoded));
        // A key not yet fetched has no hash, writes no field and reads back empty.
        if (!k.sha256.isEmpty())
            o.insert(QStringLiteral("sha256"), hex(k.sha256));
        keyArray.append(o);
    }
    root.insert(QStringLiteral("keys"), keyArray);

    QJsonArray trackArray;
    for (int t = 0; t < tracks.size(); ++t) {
        const MediaTrack& track = tracks[t];
        QJsonObject to;
        // Derived from the position, not stored on the track; fromJson rejects a track whose dir
        // does not match its index.
        to.insert(QStringLiteral("dir"), trackFolderName(t));
        to.insert(QStringLiteral("role"), roleText(track.role));
        to.insert(QStringLiteral("playlist"), track.playlist.toString(QUrl::FullyEncoded));
        if (!track.representation.isEmpty())
            to.insert(QStringLiteral("representation"), track.representation);
        if (track.bandwidth)
            to.insert(QStringLiteral("bandwidth"), *track.bandwidth);
        if (!track.codecs.isEmpty())
            to.insert(QStringLiteral("codecs"), track.codecs);
        if (track.wholeSeconds)
            to.insert(QStringLiteral("wholeSeconds"), true);
        QJsonArray items;
        for (const MediaItem& i : track.items) {
            QJsonObject io;
            // Stored short relative to this track's playlist; fromJson resolves it against the
            // same playlist.
            io.insert(QStringLiteral("uri"), storedLink(i.uri, track.playlist));
            if (i.init)
                io.insert(QStringLiteral("init"), true);
            if (i.range)
                io.insert(QStringLiteral("range"), QJsonArray{i.range->offset, i.range->length});
            io.insert(QStringLiteral("duration"), i.duration);
            if (i.discontinuity)
                io.insert(QStringLiteral("disc"), true);
            // The IV is written only with a key index, and fromJson demands it whenever key is
            // present.
            if (i.key >= 0) {
                io.insert(QStringLiteral("key"), i.key);
                io.insert(QStringLiteral("iv"), hex(i.iv));
            }
            // Size and hash are written only for finished items; unfinished ones read back with
            // zero size and no hash.
            if (i.done) {
                io.insert(QStringLiteral("done"), true);
                io.insert(QStringLiteral("size"), i.size);
                io.insert(QStringLiteral("sha256"), hex(i.sha256));
            }
            items.append(io);
        }
        to.insert(QStringLiteral("items"), items);
        trackArray.append(to);
    }
    root.insert(QStringLiteral("tracks"), trackArray);
    return json::compact(root);
}

MediaPlan MediaPlan::fromJson(const QByteArray& bytes)
{
    const QJsonObject root = json::parseObject(bytes);
    json::Reader r(root, QStringLiteral("media-checkpoint"));
    if (r.int64(QStringLiteral("v")) != kVersion)
        r.fail(QStringLiteral("v"), "不是支持的版本");
    MediaPlan plan;
    plan.kind = r.string(QStringLiteral("kind"));
    if (!isMediaKind(plan.kind))
        r.fail(QStringLiteral("kind"), "未知");
    plan.manifestURL = r.string(QStringLiteral("manifestURL"));
    if (r.has(QStringLiteral("variant")))
        plan.variant = variantFromJson(r.object(QStringLiteral("variant")));
    plan.lastMayOverstate
        = plan.kind == QLatin1String("dash") && !r.optBool(QStringLiteral("periodTrimmed")).value_or(false);

    // Keys are read before tracks because each item's key index is checked against the keys
    // already read.
    for (const QJsonValue& kv : r.array(QStringLiteral("keys"))) {
        if (!kv.isObject())
            r.fail(QStringLiteral("keys"), "不是对象列表");
        json::Reader kr(kv.toObject(), QStringLiteral("keys"));
        MediaKey key;
        // Key links have no base, so they must be absolute.
        key.uri = httpUrl(kr.string(QStringLiteral("uri")), {}, kr, QStringLiteral("uri"));
        if (auto h = kr.optString(QStringLiteral("sha256")))
            key.sha256 = unhex(*h, 32, kr, QStringLiteral("sha256"));
        plan.keys.append(key);
    }

    const QJsonArray trackArray = r.array(QStringLiteral("tracks"));
    if (trackArray.isEmpty())
        r.fail(QStringLiteral("tracks"), "为空");
    int total = 0;
    for (int t = 0; t < trackArray.size(); ++t) {
        if (!trackArray[t].isObject())
            r.fail(QStringLiteral("tracks"), "不是对象列表");
        json::Reader tr(trackArray[t].toObject(), QStringLiteral("tracks"));
        if (tr.string(QStringLiteral("dir")) != trackFolderName(t))
            tr.fail(QStringLiteral("dir"), "与位置不符");
        MediaTrack track;
        track.role = roleFromText(tr.string(QStringLiteral("role")), tr);
        track.playlist = httpUrl(tr.string(QStringLiteral("playlist")), {}, tr, QStringLiteral("playlist"));
        track.representation = tr.optString(QStringLiteral("representation")).value_or(QString());
        track.bandwidth = tr.optInt64(QStringLiteral("bandwidth"));
        track.codecs = tr.optString(QStringLiteral("codecs")).value_or(QString());
        track.wholeSeconds = tr.optBool(QStringLiteral("wholeSeconds")).value_or(false);
        const QJsonArray items = tr.array(QStringLiteral("items"));
        // The limit covers the items of all tracks together, 8 × 10000 = 80000 with the header's
        // kMaxSegments, and is checked once per track after adding its count, before its items are
        // parsed.
        total += int(items.size());
        if (total > 8 * kMaxSegments)
            tr.fail(QStringLiteral("items"), "过多");
        for (const QJsonValue& iv : items) {
            if (!iv.isObject())
                tr.fail(QStringLiteral("items"), "不是对象列表");
            json::Reader ir(iv.toObject(), QStringLiteral("items"));
            MediaItem item;
            // Resolved against this track's playlist, the inverse of storedLink.
            item.uri = httpUrl(ir.string(QStringLiteral("uri")), track.playlist, ir, QStringLiteral("uri"));
            item.init = ir.optBool(QStringLiteral("init")).value_or(false);
            if (auto range = ir.optArray(QStringLiteral("range"))) {
                bool ok1 = false, ok2 = false;
                if (range->size() != 2)
                    ir.fail(QStringLiteral("range"), "不是两个整数");
                const qint64 offset = json::toInt64(range->at(0), &ok1);
                const qint64 length = json::toInt64(range->at(1), &ok2);
                // Offset must be non-negative and length positive, and the subtraction form checks
                // that offset + length stays within qint64 without computing the sum.
                if (!ok1 || !ok2 || offset < 0 || length <= 0 || offset > std::numeric_limits<qint64>::max() - length)
                    ir.fail(QStringLiteral("range"), "无效");
                item.range = ByteRange{offset, length};
            }
            item.duration = ir.number(QStringLiteral("duration"));
            // NaN and infinities fail isfinite, so only finite non-negative durations pass; 0 is
            // allowed, as for initialisation sections.
            if (!std::isfinite(item.duration) || item.duration < 0)
                ir.fail(QStringLiteral("duration"), "无效");
            item.discontinuity = ir.optBool(QStringLiteral("disc")).value_or(false);
            if (auto key = ir.optInt(QStringLiteral("key"))) {
                // Only indexes into the keys read above are accepted.
                if (*key < 0 || *key >= plan.keys.size())
                    ir.fail(QStringLiteral("key"), "超出范围");
                item.key = *key;
                item.iv = unhex(ir.string(QStringLiteral("iv")), 16, ir, QStringLiteral("iv"));
            }
            item.done = ir.optBool(QStringLiteral("done")).value_or(false);
            if (item.done) {
                // A done item must carry its size and a 32-byte hash; for an unfinished one they
                // stay at their defaults even if present.
                item.size = ir.int64(QStringLiteral("size"));
                if (item.size < 0)
                    ir.fail(QStringLiteral("size"), "无效");
                item.sha256 = unhex(ir.string(QStringLiteral("sha256")), 32, ir, QStringLiteral("sha256"));
            }
            track.items.append(item);
        }
        // A track with no items is rejected, as is a checkpoint with no tracks.
        if (track.items.isEmpty())
            tr.fail(QStringLiteral("items"), "为空");
        plan.tracks.append(track);
    }
    return plan;
}

} // namespace tolvern::media
