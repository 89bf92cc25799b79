/*
 * Turns download requests into job rows on the controller's list, and checks the queue names and
 * file names those rows use. enqueueBatch validates the batch as a whole first. Then, for each
 * spec, it reuses a job made by the same browser request, a stored receipt, or an unfinished job
 * with the same link; only when none applies does it append a new row with a free destination
 * name. On a conflict, an oversize manifest or a failed save, all new rows and receipts of the
 * batch are undone. enqueue and addBatch pass one spec or parsed text through enqueueBatch, which
 * saves and schedules at its end.
 */
#include "app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"
#include "engine/values/rules.h"
#include "storage/directory_access.h"


using namespace tolvern;

namespace {

// The inline manifests that the job records keep, in all (UTF-8 bytes): every save writes
// them, so more would slow every command.
constexpr qsizetype kMaxStoredManifestBytes = 8 * 1024 * 1024;

// Counts UTF-8 bytes without converting the text. Units below 0x80 take 1 byte and below 0x800
// take 2. A high surrogate followed by a low one takes 4 for the pair. Any other unit, a lone
// surrogate included, takes 3. For example "a€😀" counts 1 + 3 + 4 = 8.
qsizetype utf8Size(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Header sets match only when both are absent, or both hold the same names with the same values;
// names differing only in letter case count as different keys.
bool sameHeaders(const std::optional<QMap<QString, QString>>& a, const std::optional<QMap<QString, QString>>& b)
{
    return a == b;
}

} // namespace

std::optional<QString> normalizedQueueName(const QString& name)
{
    const QString trimmed = name.trimmed();
    // The 40-character limit is measured on the trimmed text, so leading and trailing white space
    // neither counts nor is kept.
    if (trimmed.isEmpty() || graphemeCount(trimmed) > 40)
        return std::nullopt;
    // Checking UCS-4 code points rather than UTF-16 units gives characters outside the basic plane
    // their own category instead of a surrogate's.
    for (char32_t c : trimmed.toUcs4()) {
        const auto cat = QChar::category(c);
        if (cat == QChar::Other_Control || cat == QChar::Other_Format)
            return std::nullopt;
    }
    return trimmed;
}

FileNameParts splitFileName(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at index 0 (".bashrc"), a dot at the end ("name.") or no dot at all (index -1) leaves
    // the whole name as the stem; "a.tar.gz" splits into "a.tar" and "gz".
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

QString suffixedFileName(const QString& name, const QUuid& id)
{
    const FileNameParts parts = splitFileName(name);
    // With an id whose text begins "1a2b3c4d", "clip.mp4" becomes "clip-1a2b3c4d.mp4" and "README"
    // becomes "README-1a2b3c4d".
    const QString tag = json::uuidText(id).left(8);
    return parts.stem + QLatin1Char('-') + tag + (parts.extension.isEmpty() ? QString() : QLatin1Char('.') + parts.extension);
}

QList<QUuid> AppController::enqueueBatch(const std::vector<DownloadSpec>& specs, std::optional<Date> scheduledAt,
                                         const QString& queueName, std::optional<QString> repeatRule)
{
    // The following checks throw before anything changes: clearing in progress, queue name, a
    // repeat rule that is not daily or weekly or lacks a schedule time, each spec's URL, a missing
    // download folder, and a non-finite schedule time.
    if (m_clearingDownloads)
        throw DownloadError::message(QStringLiteral("正在清空任务，请稍后重试。"));
    const std::optional<QString> queue = normalizedQueueName(queueName);
    const bool ruleOK = !repeatRule
        || ((*repeatRule == QLatin1String("daily") || *repeatRule == QLatin1String("weekly")) && scheduledAt);
    if (!queue || !ruleOK)
        throw DownloadError::message(QStringLiteral("队列名称或重复计划无效。"));
    for (const DownloadSpec& spec : specs)
        spec.validatedURL();
    if (!m_directory) {
        throw DownloadError::message(m_directoryRecoveryRequired ? directoryRecoveryMessage()
                                                                 : QStringLiteral("先选择下载保存文件夹。"));
    }
    if (scheduledAt && !scheduledAt->isFinite())
        throw DownloadError::message(QStringLiteral("计划时间无效。"));

    // New jobs are only ever appended, so a roll-back cuts the list back to its old length
    // (a copy of the whole list would be detached and duplicated on the first append).
    const qsizetype countBefore = m_jobs.size();
    // The receipts are copied whole, since matching an unfinished job may insert into them during
    // the loop.
    const QMap<QString, QUuid> receiptsBefore = m_receipts;
    auto rollBack = [&] {
        m_jobs.resize(countBefore);
        m_receipts = receiptsBefore;
    };
    const QString folder = folderPath(*m_directory);
    QList<QUuid> ids;
    std::optional<qsizetype> manifestBytes; // kept by the jobs, counted once one is to be added

    // Each spec resolves to exactly one id or the batch throws, so the returned ids line up with
    // the specs position by position.
    for (const DownloadSpec& spec : specs) {
        // 1. The same browser request already made a job.
        if (spec.requestID) {
            const DownloadRow* same = nullptr;
            for (const DownloadRow& job : m_jobs) {
                if (job.requestID == spec.requestID) {
                    same = &job;
                    break;
                }
            }
            if (same) {
                // A resent request must carry the same link, kind and manifest as its job.
                // Otherwise rows already added for earlier specs in this batch are undone and
                // requestConflict is thrown.
                if (same->url == spec.url && same->kind == spec.kind && same->inlineManifest == spec.inlineManifest) {
                    ids.append(same->id);
                    continue;
                }
                rollBack();
                throw DownloadError::requestConflict();
            }
            // 2. A receipt of a job that may be gone by now.
            const QString key = json::uuidText(*spec.requestID);
            // remove writes a receipt before dropping a row, so a request resent after its job was
            // removed gets the old id back instead of a new job.
            if (m_receipts.contains(key)) {
                ids.append(m_receipts.value(key));
                continue;
            }
        }
        // 3. An unfinished job with the same link.
        const DownloadRow* duplicate = nullptr;
        for (const DownloadRow& job : m_jobs) {
            if (job.url != spec.url || job.inlineManifest != spec.inlineManifest)
                continue;
            // Only queued, running or paused jobs absorb a new request; completed or failed jobs
            // with the same link never do.
            if (job.state != JobState::queued && job.state != JobState::running && job.state != JobState::paused)
                continue;
            // A job waiting for a source refresh is reused only when its headers and source page
            // also match. A paused media job is reused only when its headers match.
            if (isTrue(job.awaitingSourceRefresh)) {
                if (!sameHeaders(job.headers, spec.headers) || job.sourceURL != spec.sourceURL)
                    continue;
            } else if (job.state == JobState::paused && job.isMedia()) {
                if (!sameHeaders(job.headers, spec.headers))
                    continue;
            }
            duplicate = &job;
            break;
        }
        if (duplicate) {
            // The receipt binds this request to the reused job so a resend takes step 2; the job's
            // own requestID is left as it was.
            if (spec.requestID)
                m_receipts.insert(json::uuidText(*spec.requestID), duplicate->id);
            ids.append(duplicate->id);
            continue;
        }

        // 4. A new job. Its manifest must fit beside those kept; none of those is dropped, as a
        // resent request is compared with its job's.
        if (const qsizetype bytes = spec.inlineManifest ? utf8Size(*spec.inlineManifest) : 0) {
            if (!manifestBytes) {
                manifestBytes = 0;
                for (const DownloadRow& job : m_jobs)
                    *manifestBytes += job.inlineManifest ? utf8Size(*job.inlineManifest) : 0;
            }
            *manifestBytes += bytes;
            if (*manifestBytes > kMaxStoredManifestBytes) {
                rollBack();
                throw DownloadError::message(
                    QStringLiteral("浏览器发送的媒体清单合计已达 8 MiB 上限，请先删除不再需要的媒体任务。"));
            }
        }
        DownloadRow row;
        row.id = QUuid::createUuid();
        QString name = spec.safeFilename();
        // Media jobs always get an .mp4 name: "video.m3u8" becomes "video.mp4".
        if (isMediaKind(spec.kind))
            name = splitFileName(name).stem + QStringLiteral(".mp4");
        QString destination = folder + QLatin1Char('/') + name;
        // The name is taken if a file exists there, or if any job, finished or not, already points
        // at that path. In that case the new row's id tag is added to the name.
        bool taken = entryExists(destination);
        for (const DownloadRow& job : m_jobs) {
            if (taken)
                break;
            taken = job.fileURL && job.fileURL->toLocalFile() == destination;
        }
        if (taken) {
            name = suffixedFileName(name, row.id);
            destination = folder + QLatin1Char('/') + name;
        }

        bool candidate = false;
        if (!scheduledAt) {
            // Only unscheduled jobs can become refresh candidates. A candidate is one for which
            // sourceRefreshTargets finds a target, or which shares kind, link and manifest with a
            // job already awaiting a refresh.
            candidate = !sourceRefreshTargets(spec, std::nullopt).isEmpty();
            for (const DownloadRow& job : m_jobs) {
                if (candidate)
                    break;
                candidate = isTrue(job.awaitingSourceRefresh) && job.kind == spec.kind && job.url == spec.url
                    && job.inlineManifest == spec.inlineManifest;
            }
        }
        const bool hls = spec.kind == QLatin1String("hls");
        row.title = name;
        row.url = spec.url;
        row.kind = spec.kind;
        // Candidates and unscheduled HLS jobs start paused; everything else, scheduled HLS jobs
        // included, starts queued.
        row.state = candidate || (hls && !scheduledAt) ? JobState::paused : JobState::queued;
        row.fileURL = QUrl::fromLocalFile(destination);
        row.sourceURL = spec.sourceURL;
        row.headers = spec.headers;
        row.requestID = spec.requestID;
        row.inlineManifest = spec.inlineManifest;
        row.awaitingSelection = hls;
        row.awaitingSourceRefresh = candidate;
        row.scheduledAt = scheduledAt;
        row.manuallyPaused = candidate;
        row.queueName = *queue;
        row.repeatRule = repeatRule;
        m_jobs.append(row);
        ids.append(row.id);
    }

    // Saving happens only if a row or receipt was added, so a batch that merely matched existing
    // jobs writes nothing. A failed save undoes the batch and rethrows.
    if (m_jobs.size() != countBefore || m_receipts != receiptsBefore) {
        try {
            persist();
        } catch (...) {
            rollBack();
            throw;
        }
        Q_EMIT jobsChanged();
    }
    schedule();
    return ids;
}

QUuid AppController::enqueue(const DownloadSpec& spec)
{
    // The returned id may belong to an existing job; the default queue is used, with no schedule
    // and no repeat.
    return enqueueBatch({spec}, std::nullopt, kDefaultQueueName, std::nullopt).first();
}

int AppController::addBatch(const QString& text, std::optional<Date> scheduledAt, const QString& queueName)
{
    const std::vector<DownloadSpec> specs = BatchDownloadParser::parse(text);
    const qsizetype before = m_jobs.size();
    enqueueBatch(specs, scheduledAt, queueName, std::nullopt);
    // Counts only rows this call appended, so specs matched to existing jobs or receipts are not
    // included; exceptions from parsing or enqueueing propagate.
    return int(m_jobs.size() - before);
}
