/*
 * Turns a TransferCheckpoint into compact JSON and back. Decoding checks that the pieces tile the
 * file in order and match the recorded size.
 */
#include "engine/http/checkpoint.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"

#include <QFileInfo>
#include <QJsonArray>

namespace tolvern {

qint64 TransferCheckpoint::doneBytes() const
{
    // Example: pieces [0,100) at 40 and [100,200) at 200 give 40 + 100 = 140 bytes done.
    qint64 done = 0;
    for (const auto& p : pieces)
        done += p.position - p.start;
    return done;
}

bool TransferCheckpoint::complete() const
{
    // With an unknown size a checkpoint is never complete; a zero-size file with no pieces is
    // complete.
    if (size < 0)
        return false;
    return doneBytes() == size;
}

QByteArray TransferCheckpoint::encode() const
{
    QJsonObject o;
    o.insert(QStringLiteral("format"), currentFormat);
    o.insert(QStringLiteral("url"), url);
    o.insert(QStringLiteral("size"), size);
    o.insert(QStringLiteral("ranges"), ranges);
    if (etag)
        o.insert(QStringLiteral("etag"), *etag);
    if (lastModified)
        o.insert(QStringLiteral("lastModified"), *lastModified);
    if (location)
        o.insert(QStringLiteral("location"), *location);
    QJsonArray list;
    for (const auto& p : pieces)
        list.append(QJsonArray{p.start, p.end, p.position});
    o.insert(QStringLiteral("pieces"), list);
    if (placed) {
        // Decimal text: a device or inode number may not fit a JSON number exactly.
        o.insert(QStringLiteral("placed"), QJsonObject{{QStringLiteral("device"), QString::number(placed->device)},
                                                       {QStringLiteral("inode"), QString::number(placed->inode)}});
    }
    return json::compact(o);
}

TransferCheckpoint TransferCheckpoint::decode(const QByteArray& bytes)
{
    const QJsonObject o = json::parseObject(bytes);
    const json::Reader r(o, QStringLiteral("checkpoint"));
    // A format other than currentFormat is refused before any other field is read.
    if (r.int64(QStringLiteral("format")) != currentFormat)
        throw FormatError(QStringLiteral("断点记录的版本无法识别。"));
    TransferCheckpoint c;
    c.url = r.string(QStringLiteral("url"));
    c.size = r.int64(QStringLiteral("size"));
    c.ranges = r.boolean(QStringLiteral("ranges"));
    c.etag = r.optString(QStringLiteral("etag"));
    c.lastModified = r.optString(QStringLiteral("lastModified"));
    c.location = r.optString(QStringLiteral("location"));
    const QJsonArray list = r.array(QStringLiteral("pieces"));
    // -1 is the only negative size allowed, meaning unknown.
    if (c.size < -1)
        throw FormatError(QStringLiteral("断点记录的文件大小无效。"));

    // Each piece must start where the previous one ended. For example, [0,50,20] then [50,120,120]
    // is accepted, but a next start of 60 leaves a gap and is refused.
    qint64 expectedStart = 0;
    for (const QJsonValue& v : list) {
        const QJsonArray triple = v.toArray();
        // A non-array entry converts to an empty array, so it also fails the size test.
        if (!v.isArray() || triple.size() != 3)
            r.fail(QStringLiteral("pieces"), "a list of [start, end, position]");
        bool ok1, ok2, ok3;
        TransferPiece p{json::toInt64(triple[0], &ok1), json::toInt64(triple[1], &ok2), json::toInt64(triple[2], &ok3)};
        // start >= end also refuses empty pieces; position must lie within [start, end].
        if (!ok1 || !ok2 || !ok3 || p.start != expectedStart || p.start >= p.end || p.position < p.start
            || p.position > p.end)
            throw FormatError(QStringLiteral("断点记录的分段无效。"));
        expectedStart = p.end;
        c.pieces.push_back(p);
    }
    // Pieces must end exactly at the size, and pieces with an unknown size are refused.
    if (!c.pieces.empty() && (c.size < 0 || expectedStart != c.size))
        throw FormatError(QStringLiteral("断点记录的分段与文件大小不符。"));
    // A range-capable checkpoint of known positive size must have pieces; a zero-size file may
    // have none.
    if (c.ranges && c.size > 0 && c.pieces.empty())
        throw FormatError(QStringLiteral("断点记录缺少分段。"));
    if (o.contains(QStringLiteral("placed"))) {
        const QJsonObject placed = o.value(QStringLiteral("placed")).toObject();
        bool okDevice = false, okInode = false;
        // A missing or non-decimal device or inode leaves its ok flag false and the whole
        // checkpoint is refused.
        const FileIdentity id{placed.value(QStringLiteral("device")).toString().toULongLong(&okDevice),
                              placed.value(QStringLiteral("inode")).toString().toULongLong(&okInode)};
        if (!okDevice || !okInode)
            throw FormatError(QStringLiteral("断点记录的文件标识无效。"));
        c.placed = id;
    }
    return c;
}

QString partFileName(const QString& checkpointName)
{
    QString base = checkpointName;
    // Only a trailing ".json" is removed: "cp.json" becomes "cp.morvane.part" and "cp" becomes
    // "cp.morvane.part".
    if (base.endsWith(QLatin1String(".json")))
        base.chop(5);
    return base + QStringLiteral(".morvane.part");
}

} // namespace tolvern
