/*
 * Reads and writes the two record files: the job archive, which holds the job rows and a map from
 * browser request ids to job ids, and the control settings. The current archive format and the
 * older bare array both turn entries into rows through decodeRows, so both check and trim titles
 * the same way. JobArchiveEncoder keeps the encoded bytes of each row, keyed by job id, and the
 * last receipt map with its bytes, so a later save re-encodes only what changed.
 * JobArchive::encode builds a new encoder on each call, so it reuses nothing. ControlSettings
 * sorts the paused queue names, so the same set always gives the same bytes.
 */
#include "records.h"

#include "engine/values/bridge_request.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"

#include <algorithm>

using namespace tolvern;

namespace {

QList<DownloadRow> decodeRows(const QJsonArray& array)
{
    QList<DownloadRow> rows;
    rows.reserve(array.size());
    for (const QJsonValue& v : array) {
        // One entry that is not an object fails the whole decode; no entry is skipped.
        if (!v.isObject())
            throw FormatError(QStringLiteral("任务记录不是对象。"));
        DownloadRow row = DownloadRow::fromJson(v.toObject());
        // The title is shown everywhere a job is; one longer than the bridge takes slows every
        // view and every save, and is cut to that length.
        row.title = leadingGraphemes(row.title, kMaxBridgeTitleCharacters);
        rows.append(std::move(row));
    }
    return rows;
}

} // namespace

JobArchive JobArchive::decode(const QByteArray& bytes)
{
    const QJsonObject o = json::parseObject(bytes);
    json::Reader r(o);
    JobArchive archive;
    archive.jobs = decodeRows(r.array(QStringLiteral("jobs")));
    const QJsonObject receipts = r.object(QStringLiteral("receipts"));
    for (auto it = receipts.begin(); it != receipts.end(); ++it) {
        bool ok = false;
        const QString text = json::toStringStrict(it.value(), &ok);
        // A receipt value that is not a strict string holding a UUID rejects the whole archive,
        // while a bad key only drops that one receipt.
        const auto id = ok ? json::parseUuid(text) : std::nullopt;
        if (!id)
            throw FormatError(QStringLiteral("回执 %1 不是有效的任务编号。").arg(it.key()));
        // Keys are request ids, looked up in their canonical upper-case text. A key that is
        // no request id can never be looked up and is dropped; of two keys that differ only
        // in letter case, the one already in canonical form wins.
        const std::optional<QUuid> requestID = json::parseUuid(it.key());
        if (!requestID)
            continue;
        const QString key = json::uuidText(*requestID);
        // Example: if both a lower-case key and its upper-case form are present, the lower-case
        // one is skipped and the upper-case one is kept; if only the lower-case key is present, it
        // is stored under the upper-case key.
        if (key != it.key() && receipts.contains(key))
            continue;
        archive.receipts.insert(key, *id);
    }
    return archive;
}

QList<DownloadRow> JobArchive::decodeLegacy(const QByteArray& bytes)
{
    const QJsonValue v = json::parseValue(bytes);
    // The legacy form carries no receipts, so only the rows come back.
    if (!v.isArray())
        throw FormatError(QStringLiteral("任务记录不是数组。"));
    return decodeRows(v.toArray());
}

QByteArray JobArchive::encode() const
{
    // join copies the pieces into one array; a new encoder holds no cached rows, so every row is
    // encoded again.
    return JobArchiveEncoder().encode(jobs, receipts).join();
}

QByteArrayList JobArchiveEncoder::encode(const QList<DownloadRow>& jobs, const QMap<QString, QUuid>& receipts)
{
    static const QByteArray comma(",");
    QByteArrayList out;
    // Exact count: one opening piece, n rows, n-1 commas and three closing pieces give 2n+3.
    out.reserve(2 * jobs.size() + 3);
    out.append(QByteArrayLiteral("{\"jobs\":["));
    bool first = true;
    for (const DownloadRow& job : jobs) {
        auto cached = rows_.find(job.id);
        // The speed never reaches the file, so a row that only changed its speed is reused.
        if (cached == rows_.end() || !cached->row.sameFields(job, true)) {
            // The bytes come from stored(), but the kept row is the in-memory one, because the
            // next call compares against that.
            cached = rows_.insert(job.id, Encoded{job, json::compact(job.stored().toJson())});
        }
        if (!first)
            out.append(comma);
        first = false;
        out.append(cached->bytes);
    }
    // Pruning runs only when the cache holds more entries than the list. With equal counts, the
    // entry of a removed job can stay; it is never written, because the output walks jobs and not
    // the cache.
    if (rows_.size() > jobs.size()) {
        QSet<QUuid> listed;
        for (const DownloadRow& job : jobs)
            listed.insert(job.id);
        rows_.removeIf([&](const auto& entry) { return !listed.contains(entry.key()); });
    }

    // The first call always encodes the receipts, because receipts_ starts empty.
    if (!receipts_ || *receipts_ != receipts) {
        QJsonObject map;
        for (auto it = receipts.begin(); it != receipts.end(); ++it)
            map.insert(it.key(), json::uuidText(it.value()));
        receipts_ = receipts;
        receiptBytes_ = json::compact(map);
    }
    out.append(QByteArrayLiteral("],\"receipts\":"));
    out.append(receiptBytes_);
    out.append(QByteArrayLiteral("}"));
    return out;
}

ControlSettings ControlSettings::decode(const QByteArray& bytes)
{
    const QJsonObject o = json::parseObject(bytes);
    json::Reader r(o, QStringLiteral("settings"));
    ControlSettings s;
    s.preferences = DownloadPreferences::fromJson(r.object(QStringLiteral("preferences")));
    s.queuePaused = r.boolean(QStringLiteral("queuePaused"));
    // A missing key leaves no queue paused; a name that is not text fails the whole decode.
    if (auto names = r.optArray(QStringLiteral("pausedQueues"))) {
        for (const QJsonValue& v : *names) {
            if (!v.isString())
                throw FormatError(QStringLiteral("暂停的队列名称不是文本。"));
            s.pausedQueues.insert(v.toString());
        }
    }
    return s;
}

QByteArray ControlSettings::encode() const
{
    // QSet has no fixed order, so the names are sorted to give stable bytes.
    QStringList names(pausedQueues.begin(), pausedQueues.end());
    std::sort(names.begin(), names.end());
    QJsonObject o;
    o.insert(QStringLiteral("preferences"), preferences.toJson());
    o.insert(QStringLiteral("queuePaused"), queuePaused);
    o.insert(QStringLiteral("pausedQueues"), QJsonArray::fromStringList(names));
    return json::compact(o);
}

bool ControlSettings::acceptable(const DownloadPreferences& p)
{
    // The limit 0 is accepted as its own case; for example, 512 is rejected, while 1024 and
    // 104857600 pass.
    return p.maxConcurrentTasks >= 1 && p.maxConcurrentTasks <= 8 && p.connectionsPerTask >= 1
        && p.connectionsPerTask <= 32
        && (p.bytesPerSecondLimit == 0 || (p.bytesPerSecondLimit >= 1024 && p.bytesPerSecondLimit <= 104857600));
}
