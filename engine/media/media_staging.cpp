/*
 * Implements Staging: a job folder opened once, whose checkpoint, staging folder and per-track
 * part files are reached through open folder handles, while the path methods only build text for
 * messages and the merge's gate. prepare() must run before any part or merge-output method, since
 * those use the handles it opens; remove() drops them again. placeResult then moves result.mp4 out
 * of the staging folder under a name that is not yet taken.
 */
#include "engine/media/media_staging.h"

#include "engine/values/errors.h"
#include "engine/http/file_placement.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern::media {

namespace {

const QString kCheckpoint = QStringLiteral("media-checkpoint.json");
const QString kStaging = QStringLiteral("media-staging");
const QString kResult = QStringLiteral("result.mp4");

} // namespace

Staging::Staging(const QString& jobFolder) : job_(JobFolder::open(jobFolder))
{
}

QString Staging::root() const
{
    return job_.filePath(kStaging);
}

QString Staging::trackFolder(int track) const
{
    return root() + QLatin1Char('/') + trackFolderName(track);
}

QString Staging::partPath(int track, int item) const
{
    return trackFolder(track) + QLatin1Char('/') + partName(item);
}

QString Staging::resultPath() const
{
    return root() + QLatin1Char('/') + kResult;
}

bool Staging::hasCheckpoint() const
{
    return job_.contains(kCheckpoint);
}

QByteArray Staging::readCheckpoint() const
{
    return job_.read(kCheckpoint);
}

void Staging::writeCheckpoint(const QByteArray& bytes) const
{
    job_.write(kCheckpoint, bytes);
}

void Staging::removeCheckpoint() const
{
    job_.remove(kCheckpoint);
}

void Staging::prepare(int tracks)
{
    // Opens the folders anew on every call, replacing any previous handles; track folders are
    // indexed from 0, matching trackFolderName.
    root_ = job_.subfolder(kStaging);
    tracks_.clear();
    for (int t = 0; t < tracks; ++t)
        tracks_.push_back(root_.subfolder(trackFolderName(t)));
}

QString Staging::partName(int item)
{
    return partFileName(item);
}

QByteArray Staging::partHead(int track, int item, int size) const
{
    // trackFolderHandle uses at(), so a track outside what prepare() opened throws
    // std::out_of_range.
    return trackFolderHandle(track).head(partName(item), size);
}

qint64 Staging::partSize(int track, int item) const
{
    return trackFolderHandle(track).regularFileSize(partName(item));
}

void Staging::removePart(int track, int item) const
{
    // Every PosixError is swallowed, so a part that cannot be removed never stops the caller.
    try {
        trackFolderHandle(track).remove(partName(item));
    } catch (const PosixError&) {
    }
}

void Staging::clearMergeOutput() const
{
    // Only the staging folder's own entries are scanned, names starting with merged- and
    // result.mp4; part files in the track folders are untouched.
    for (const QByteArray& raw : folderEntryNames(root_.fd(), root())) {
        const QString name = QFile::decodeName(raw);
        if (name.startsWith(QLatin1String("merged-")) || name == kResult) {
            try {
                root_.remove(name);
            } catch (const PosixError& e) {
                throw PosixError(e.code(), QStringLiteral("删除旧的合并文件"), root_.filePath(name));
            }
        }
    }
}

void Staging::remove()
{
    // Handles are dropped first, so prepare() is needed again before part methods are used; the
    // tree is then removed through the job folder.
    tracks_.clear();
    root_ = JobFolder();
    try {
        job_.removeTree(kStaging);
    } catch (const PosixError& e) {
        throw PosixError(e.code(), QStringLiteral("删除临时分段"), root());
    }
}

namespace {

QString candidateName(const QString& stem, int n)
{
    // n = 1 gives stem.mp4, n = 3 gives stem-3.mp4.
    if (n == 1)
        return stem + QStringLiteral(".mp4");
    return stem + QStringLiteral("-%1.mp4").arg(n);
}

} // namespace

QString placeResult(const Staging& staging, int folder, const QString& to, std::optional<PlacedFile>* placed)
{
    const QFileInfo info(to);
    const QDir place = info.absoluteDir();
    // Example: /d/clip.ts gives stem clip and first name clip.mp4, /d/clip.tar.gz gives
    // clip.tar.mp4, and /d/clip.mp4 keeps its own name on the first try.
    QString stem = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    if (stem.isEmpty())
        stem = QStringLiteral("video");
    const bool keepName = info.suffix() == QLatin1String("mp4");

    // At most 100 names are tried; when all are taken, the error names the first candidate.
    for (int n = 1; n <= 100; ++n) {
        const QString name = (n == 1 && keepName) ? info.fileName() : candidateName(stem, n);
        const QString target = place.filePath(name);
        if (entryIn(folder, name, target))
            continue;
        try {
            const PlacedFile file = placeFileNoReplace(staging.rootFolder(), kResult, folder, name, target);
            if (placed)
                *placed = file;
            return target;
        } catch (const DownloadError&) {
            // Taken in the meantime: try the next name.
            if (!entryIn(folder, name, target))
                throw;
        }
    }
    throwDestinationExists(place.filePath(candidateName(stem, 1)));
}

} // namespace tolvern::media
