/*
 * Converts download job rows to and from their JSON records and names job states for storage.
 * fromJson reads each field through json::Reader and sends unknown state or phase texts and
 * malformed file identities to r.fail. toJson writes optional fields only when they hold a value.
 * stored() yields the copy meant for saving, with speed zeroed and credential headers removed.
 * sameFields compares every field, optionally leaving speed out.
 */
#include "download_row.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"

#include <QRegularExpression>

using namespace tolvern;

QString jobStateText(JobState s)
{
    switch (s) {
    case JobState::queued: return QStringLiteral("queued");
    case JobState::running: return QStringLiteral("running");
    case JobState::paused: return QStringLiteral("paused");
    case JobState::completed: return QStringLiteral("completed");
    case JobState::failed: return QStringLiteral("failed");
    }
    // Reached only for a value outside the enumeration, such as one cast from an integer, which
    // then reads as failed.
    return QStringLiteral("failed");
}

std::optional<JobState> jobStateFromText(const QString& text)
{
    // Matches against the same texts jobStateText writes, so the two stay inverse; any other text,
    // including "Queued" or "", yields nothing.
    for (JobState s : {JobState::queued, JobState::running, JobState::paused, JobState::completed, JobState::failed}) {
        if (jobStateText(s) == text)
            return s;
    }
    return std::nullopt;
}

namespace JobStates {
bool pausable(JobState s)
{
    // Completed and failed jobs are not pausable, while a job already paused still is.
    return s == JobState::running || s == JobState::queued || s == JobState::paused;
}
bool rearrangeable(JobState s)
{
    return s == JobState::queued || s == JobState::paused;
}
bool resumable(JobState s)
{
    // Running, queued and completed jobs are not resumable.
    return s == JobState::paused || s == JobState::failed;
}
} // namespace JobStates

bool isCredentialHeader(const QString& name)
{
    // Header names are compared case-insensitively, so "Cookie" and "COOKIE" both match.
    const QString lower = name.toLower();
    return lower == QLatin1String("cookie") || lower == QLatin1String("authorization")
        || lower == QLatin1String("proxy-authorization");
}

DownloadRow DownloadRow::stored() const
{
    DownloadRow copy = *this;
    // Speed is a live measure, so a saved row carries zero rather than the last sample.
    copy.speed = 0;
    if (copy.headers) {
        // erase returns the following entry, so the iterator advances by hand only when an entry
        // is kept.
        for (auto it = copy.headers->begin(); it != copy.headers->end();) {
            if (isCredentialHeader(it.key()))
                it = copy.headers->erase(it);
            else
                ++it;
        }
    }
    return copy;
}

namespace {

// {"device", "inode"} as decimal texts (they may pass what a JSON number holds exactly),
// "size", "modified" and, where the file system records one, "birth" (both times as
// "seconds.nanoseconds"). Identities of older versions have no "modified".
QJsonObject placedFileJson(const PlacedFile& file)
{
    QJsonObject o{{QStringLiteral("device"), QString::number(file.identity.device)},
                  {QStringLiteral("inode"), QString::number(file.identity.inode)},
                  {QStringLiteral("size"), file.size}};
    // Absent times leave their keys out, and placedFileFromJson reads a missing key back as none.
    if (file.birth)
        o.insert(QStringLiteral("birth"), *file.birth);
    if (file.modified)
        o.insert(QStringLiteral("modified"), *file.modified);
    return o;
}

PlacedFile placedFileFromJson(const QJsonObject& o)
{
    json::Reader r(o, QStringLiteral("job.fileIdentity"));
    const auto number = [&r](const QString& key) {
        // At most 20 digits, the length of the largest quint64. Signs, spaces and empty text fail
        // the pattern, and toULongLong still rejects 20-digit values that overflow.
        static const QRegularExpression digits(QStringLiteral("\\A[0-9]{1,20}\\z"));
        const QString text = r.string(key);
        bool ok = digits.match(text).hasMatch();
        // ok starts as the pattern result, and toULongLong then replaces it with its own success
        // flag.
        const quint64 n = ok ? text.toULongLong(&ok) : 0;
        if (!ok)
            r.fail(key, "不是有效的编号");
        return n;
    };
    // Aggregate initialisation is positional: identity, birth, size, then modified.
    PlacedFile file{FileIdentity{number(QStringLiteral("device")), number(QStringLiteral("inode"))},
                    r.optString(QStringLiteral("birth")), r.int64(QStringLiteral("size")),
                    r.optString(QStringLiteral("modified"))};
    if (file.size < 0)
        r.fail(QStringLiteral("size"), "不能为负数");
    return file;
}

} // namespace

DownloadRow DownloadRow::fromJson(const QJsonObject& o)
{
    json::Reader r(o, QStringLiteral("job"));
    DownloadRow row;
    row.id = r.uuid(QStringLiteral("id"));
    row.title = r.string(QStringLiteral("title"));
    row.url = r.string(QStringLiteral("url"));
    row.kind = r.string(QStringLiteral("kind"));
    const QString state = r.string(QStringLiteral("state"));
    const auto parsedState = jobStateFromText(state);
    // An unknown state text such as "stopped" goes to r.fail.
    if (!parsedState)
        r.fail(QStringLiteral("state"), "不是已知的任务状态");
    row.state = *parsedState;
    row.received = r.int64(QStringLiteral("received"));
    row.total = r.int64(QStringLiteral("total"));
    row.speed = r.number(QStringLiteral("speed"));
    row.error = r.optString(QStringLiteral("error"));
    row.fileURL = r.optUrl(QStringLiteral("fileURL"));
    row.sourceURL = r.optString(QStringLiteral("sourceURL"));
    row.headers = r.optStringMap(QStringLiteral("headers"));
    row.requestID = r.optUuid(QStringLiteral("requestID"));
    row.inlineManifest = r.optString(QStringLiteral("inlineManifest"));
    row.variantURL = r.optUrl(QStringLiteral("variantURL"));
    row.completedSegments = r.optInt(QStringLiteral("completedSegments"));
    row.totalSegments = r.optInt(QStringLiteral("totalSegments"));
    // phase may be missing, but a phase that is present must name a known phase.
    if (auto phase = r.optString(QStringLiteral("phase"))) {
        row.phase = phaseFromText(*phase);
        if (!row.phase)
            r.fail(QStringLiteral("phase"), "不是已知的阶段");
    }
    row.awaitingSelection = r.optBool(QStringLiteral("awaitingSelection"));
    row.awaitingSourceRefresh = r.optBool(QStringLiteral("awaitingSourceRefresh"));
    row.scheduledAt = r.optDate(QStringLiteral("scheduledAt"));
    row.manuallyPaused = r.optBool(QStringLiteral("manuallyPaused"));
    row.queueName = r.optString(QStringLiteral("queueName"));
    row.repeatRule = r.optString(QStringLiteral("repeatRule"));
    row.repeatFilename = r.optString(QStringLiteral("repeatFilename"));
    row.autoResume = r.optBool(QStringLiteral("autoResume"));
    // Records without fileIdentity leave it empty.
    if (r.has(QStringLiteral("fileIdentity")))
        row.fileIdentity = placedFileFromJson(r.object(QStringLiteral("fileIdentity")));
    return row;
}

QJsonObject DownloadRow::toJson() const
{
    QJsonObject o;
    auto put = [&o](const char* key, const QJsonValue& v) { o.insert(QLatin1String(key), v); };
    // An optional is written only when it holds a value, so absent fields leave no key, and
    // fromJson's opt readers take a missing key as none.
    auto putOpt = [&](const char* key, const auto& v) {
        if (v)
            put(key, QJsonValue(*v));
    };
    put("id", json::uuidText(id));
    put("title", title);
    put("url", url);
    put("kind", kind);
    put("state", jobStateText(state));
    put("received", received);
    put("total", total);
    // NaN and infinity have no JSON number form, so such a speed is saved as 0.
    put("speed", std::isfinite(speed) ? speed : 0.0);
    putOpt("error", error);
    // URLs and UUIDs need text forms, so they bypass putOpt.
    if (fileURL)
        put("fileURL", json::urlText(*fileURL));
    putOpt("sourceURL", sourceURL);
    if (headers)
        put("headers", json::stringMap(*headers));
    if (requestID)
        put("requestID", json::uuidText(*requestID));
    putOpt("inlineManifest", inlineManifest);
    if (variantURL)
        put("variantURL", json::urlText(*variantURL));
    putOpt("completedSegments", completedSegments);
    putOpt("totalSegments", totalSegments);
    if (phase)
        put("phase", phaseText(*phase));
    putOpt("awaitingSelection", awaitingSelection);
    putOpt("awaitingSourceRefresh", awaitingSourceRefresh);
    // A non-finite schedule time is dropped and reads back as no schedule.
    if (scheduledAt && scheduledAt->isFinite())
        put("scheduledAt", scheduledAt->seconds);
    putOpt("manuallyPaused", manuallyPaused);
    putOpt("queueName", queueName);
    putOpt("repeatRule", repeatRule);
    putOpt("repeatFilename", repeatFilename);
    putOpt("autoResume", autoResume);
    if (fileIdentity)
        put("fileIdentity", placedFileJson(*fileIdentity));
    return o;
}

bool DownloadRow::sameFields(const DownloadRow& o, bool ignoringSpeed) const
{
    return id == o.id && title == o.title && url == o.url && kind == o.kind && state == o.state
        && received == o.received && total == o.total && (ignoringSpeed || speed == o.speed) && error == o.error
        && fileURL == o.fileURL && sourceURL == o.sourceURL && headers == o.headers && requestID == o.requestID
        && inlineManifest == o.inlineManifest && variantURL == o.variantURL
        && completedSegments == o.completedSegments && totalSegments == o.totalSegments && phase == o.phase
        && awaitingSelection == o.awaitingSelection && awaitingSourceRefresh == o.awaitingSourceRefresh
        && scheduledAt == o.scheduledAt && manuallyPaused == o.manuallyPaused && queueName == o.queueName
        && repeatRule == o.repeatRule && repeatFilename == o.repeatFilename && autoResume == o.autoResume
        && fileIdentity == o.fileIdentity;
}
