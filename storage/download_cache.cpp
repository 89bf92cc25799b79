/*
 * Measures and cleans the per-job cache folders directly below the support folder. scan keeps only
 * entries whose exact name parses as a UUID and measures each with inspect. It then puts the bytes
 * into the protected, retained or reclaimable totals, and the ids of reclaimable folders become
 * the orphan set. inspect walks a folder recursively, entering only folders that knownPath accepts
 * at their depth. It adds the sizes of known regular files and marks the measure unsafe at any
 * other item. trashOrphans takes candidate ids from an earlier snapshot, lists the folder again,
 * re-measures each folder and asks for protection again just before passing it to the injected
 * TrashMover. It records failures instead of throwing.
 */
#include "download_cache.h"

#include "controller/byte_format.h"
#include "engine/records/record_writer.h"
#include "engine/values/json_codec.h"
#include "storage/file_items.h"

#include <QRegularExpression>
#include <algorithm>

using namespace tolvern;

namespace {

// The only folder accepted at the top of a per-job folder; track folders, merged files and the
// result file are known only beneath it.
const QString kStaging = QStringLiteral("media-staging");

// The patterns are anchored on the whole name ("$" alone would accept a trailing line break).
bool matchesWhole(const QRegularExpression& pattern, const QString& name)
{
    return pattern.match(name).hasMatch();
}

// Accepts "track-" followed by one or more ASCII digits, so "track-0" and "track-12" pass while
// "track-" alone does not.
bool isTrackFolder(const QString& name)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("track-[0-9]+")));
    return matchesWhole(pattern, name);
}

// The match is case-sensitive, so "merged-3.mp4" is known but "merged-3.MP4" or "merged-.mp4" is
// not.
bool isMergedFile(const QString& name)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("merged-[0-9]+\\.(mp4|m4v|mov|ts|aac|m4a|mp3|ogg|opus|webm)")));
    return matchesWhole(pattern, name);
}

// Requires at least six digits before ".part": "000012.part" passes, but "12345.part" with five
// digits does not.
bool isPartFile(const QString& name)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{6,}\\.part")));
    return matchesWhole(pattern, name);
}

// Turning a stop request into CancelledError unwinds the whole recursion of inspect at once.
void checkStop(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancelledError();
}

} // namespace

// Caller-supplied text wins; without it the description is a fixed prefix followed by the path,
// which is the form trashOrphans uses.
QString NotDirectoryError::description() const
{
    if (!text_.isEmpty())
        return text_;
    return QStringLiteral("项目不是普通目录：") + path_;
}

// Always begins with the moved or nothing-moved sentence; the skipped and error clauses are
// appended only when their counts are non-zero. Example: movedCount 2, skippedCount 1 and no
// errors give the moved sentence with 2 and the formatted bytes, then the skipped clause with 1.
QString DownloadCacheCleanup::message() const
{
    QString text;
    if (movedCount < 1)
        text = QStringLiteral("没有缓存移到废纸篓。");
    else
        text = QStringLiteral("已将 ") + QString::number(movedCount) + QStringLiteral(" 个孤立目录移到废纸篓，移走缓存大小 ")
            + formatByteCount(movedBytes) + QStringLiteral("。");
    if (skippedCount > 0)
        text += QLatin1Char(' ') + QString::number(skippedCount) + QStringLiteral(" 个目录已受保护、已变化或已不存在，已保留。");
    if (!errors.isEmpty())
        text += QLatin1Char(' ') + QString::number(errors.size())
            + QStringLiteral(" 个目录未清理，请检查访问权限或废纸篓状态后刷新重试。");
    return text;
}

// Rules by depth. At depth 1 the only folder is the staging folder, and the files are the
// checkpoint names and record-writer temporaries. At depth 2, under staging, the folders are track
// folders and the files are result.mp4 or merged files. At depth 3 only part files inside a track
// folder are known. Example: {"media-staging","track-0","000001.part"} is a known file but not a
// known folder.
bool DownloadCache::knownPath(const QStringList& path, bool directory)
{
    // An empty path would be the per-job folder itself, which is never a known item; inspect
    // always appends a name before asking.
    if (path.isEmpty())
        return false;
    if (path.size() == 1) {
        const QString& name = path.first();
        if (directory)
            return name == kStaging;
        // A temporary file of the record writer is what a crash in the middle of a journal
        // write leaves behind; the next start removes it.
        return name == QLatin1String("checkpoint.json") || name == QLatin1String("checkpoint.morvane.part")
            || name == QLatin1String("media-checkpoint.json") || isRecordWriterTemporary(name);
    }
    // Below the top level, every known item lies under the staging folder.
    if (path.first() != kStaging)
        return false;
    if (path.size() == 2) {
        const QString& name = path.at(1);
        if (directory)
            return isTrackFolder(name);
        return name == QLatin1String("result.mp4") || isMergedFile(name);
    }
    // A depth-3 file needs its parent to be a track folder as well; depth-3 folders and anything
    // deeper are unknown.
    if (path.size() == 3 && !directory)
        return isTrackFolder(path.at(1)) && isPartFile(path.at(2));
    return false;
}

// A folder that is not a directory (itemInfo uses lstat, so a link counts as not a directory)
// yields 0 bytes and unsafe. Errors from itemInfo or listDirectory propagate to the caller.
DownloadCache::Measure DownloadCache::inspect(const QString& folder, const QStringList& path, std::stop_token stop)
{
    checkStop(stop);
    if (itemInfo(folder).type != ItemType::directory)
        return Measure{0, false};
    Measure result;
    for (const DirectoryItem& item : listDirectory(folder)) {
        checkStop(stop);
        // An undecodable name cannot be reached by its decoded path, so it is not examined; it
        // only makes the folder unsafe.
        if (!item.exactName) {
            result.safe = false;
            continue;
        }
        // The relative path grows by one name per level: inside the staging folder, the child
        // "track-3" is checked as {"media-staging","track-3"}.
        const QStringList relative = path + QStringList{item.name};
        const QString child = folder + QLatin1Char('/') + item.name;
        const ItemInfo info = itemInfo(child);
        if (info.type == ItemType::directory && knownPath(relative, true)) {
            const Measure inner = inspect(child, relative, stop);
            result.bytes += inner.bytes;
            // One unknown item anywhere in a subtree makes the whole per-job folder unsafe, while
            // the known bytes are still counted.
            result.safe = result.safe && inner.safe;
        } else if (info.type == ItemType::regular && knownPath(relative, false)) {
            result.bytes += info.size;
        } else {
            result.safe = false;
        }
    }
    return result;
}

// The support folder must itself be a plain directory (checked with lstat). Other entries are
// skipped silently, and a failing folder becomes an error entry instead of aborting the scan.
DownloadCacheSnapshot DownloadCache::scan(const QString& support, const QSet<QUuid>& protectedIDs, std::stop_token stop)
{
    if (itemInfo(support).type != ItemType::directory)
        throw NotDirectoryError(support,
                                QStringLiteral("缓存位置不是普通目录；请检查 Morvane 支持目录，不能扫描符号链接。"));

    const QString unreadable = QStringLiteral("缓存目录读取失败，已保留；请检查访问权限后刷新：");
    DownloadCacheSnapshot snapshot;
    for (const DirectoryItem& item : listDirectory(support)) {
        checkStop(stop);
        // Names whose bytes do not decode are never parsed, so they can never be taken for a job
        // folder.
        const std::optional<QUuid> id = item.exactName ? json::parseUuid(item.name) : std::nullopt;
        if (!id)
            continue;
        const QString folder = support + QLatin1Char('/') + item.name;
        Measure measure;
        try {
            // This continue leaves the try and moves to the next entry, so a UUID-named file or
            // link is counted nowhere.
            if (itemInfo(folder).type != ItemType::directory)
                continue;
            measure = inspect(folder, {}, stop);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            // An unreadable folder counts as retained, but its bytes are unknown and are not added
            // to any total.
            snapshot.retainedDirectoryCount += 1;
            snapshot.errors.append(unreadable + describe(std::current_exception()));
            continue;
        }
        // Every measured folder lands in exactly one of the three buckets, so totalBytes equals
        // protected plus retained plus reclaimable.
        snapshot.totalBytes += measure.bytes;
        // Protection is checked before safety: a protected folder holding unknown items adds only
        // to protectedBytes and does not raise retainedDirectoryCount.
        if (protectedIDs.contains(*id)) {
            snapshot.protectedBytes += measure.bytes;
        } else if (!measure.safe) {
            snapshot.retainedBytes += measure.bytes;
            snapshot.retainedDirectoryCount += 1;
        } else {
            snapshot.reclaimableBytes += measure.bytes;
            snapshot.orphanIDs.insert(*id);
        }
    }
    return snapshot;
}

// A failure to read the support folder returns at once with nothing moved and skippedCount 0.
// Later failures are recorded per folder.
DownloadCacheCleanup DownloadCache::trashOrphans(const QString& support, const QSet<QUuid>& candidates,
                                                 const std::function<QSet<QUuid>()>& protectedIDs,
                                                 const TrashMover& moveToTrash, std::stop_token stop)
{
    DownloadCacheCleanup cleanup;
    QList<DirectoryItem> listing;
    try {
        if (itemInfo(support).type != ItemType::directory)
            throw NotDirectoryError(support);
        listing = listDirectory(support);
    } catch (...) {
        cleanup.errors.append(QStringLiteral("缓存位置读取失败；请检查访问权限后刷新重试：")
                              + describe(std::current_exception()));
        return cleanup;
    }

    struct Kept {
        QString name;
        QUuid id;
    };
    QList<Kept> kept;
    QSet<QUuid> found;
    for (const DirectoryItem& item : listing) {
        const std::optional<QUuid> id = item.exactName ? json::parseUuid(item.name) : std::nullopt;
        // Only folders still present now and named by a candidate are considered; the name must
        // decode exactly.
        if (!id || !candidates.contains(*id))
            continue;
        kept.append(Kept{item.name, *id});
        found.insert(*id);
    }
    // Candidates whose folder is gone count as skipped. Example: with 5 candidates and 3 found,
    // skippedCount starts at 2.
    cleanup.skippedCount = int(candidates.size() - found.size());
    // Sorting by name makes the move order independent of the order the file system lists entries
    // in.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.name < b.name; });

    const QString notMoved = QStringLiteral("目录未移到废纸篓：");
    for (const Kept& item : kept) {
        const QString folder = support + QLatin1Char('/') + item.name;
        Measure measure;
        try {
            // The folder may have been replaced by a file or link since the scan; that becomes an
            // error for this folder, not a skip.
            if (itemInfo(folder).type != ItemType::directory)
                throw NotDirectoryError(folder);
            measure = inspect(folder, {}, stop);
        } catch (...) {
            cleanup.errors.append(notMoved + describe(std::current_exception()));
            continue;
        }
        // Protection is asked after measuring and separately for each folder, so a job protected
        // since the scan is kept. A folder that has gained unknown items counts as skipped, not as
        // an error.
        if (!measure.safe || protectedIDs().contains(item.id)) {
            cleanup.skippedCount += 1;
            continue;
        }
        try {
            // A failed move adds an error; its bytes are not counted and movedCount does not
            // change.
            moveToTrash(folder);
        } catch (...) {
            cleanup.errors.append(notMoved + describe(std::current_exception()));
            continue;
        }
        cleanup.movedCount += 1;
        // movedBytes sums the fresh measures taken just before each move, so it can differ from
        // the snapshot's reclaimableBytes.
        cleanup.movedBytes += measure.bytes;
    }
    return cleanup;
}
