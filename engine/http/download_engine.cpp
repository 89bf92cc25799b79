#include "engine/http/download_engine.h"

#include "engine/http/checkpoint.h"
#include "engine/values/errors.h"
#include "engine/http/file_placement.h"
#include "engine/http/http_support.h"
#include "engine/http/http_transfer.h"
#include "engine/records/job_folder.h"
#include "engine/records/record_writer.h"
#include "engine/records/test_hooks.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern {

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// The checkpoint after a finished transfer, with the identity of the file about to be placed.
void recordPlacement(const JobFolder& job, const QString& checkpoint, const QUrl& url, const FileIdentity& identity)
{
    TransferCheckpoint cp;
    try {
        cp = TransferCheckpoint::decode(job.read(checkpoint));
    } catch (const std::exception&) {
        // No usable record of the finished transfer: the identity alone is what matters now.
        cp = TransferCheckpoint{};
        cp.url = url.toString(QUrl::FullyEncoded);
    }
    cp.placed = identity;
    job.write(checkpoint, cp.encode());
}

// Whether `existing`, the entry at the destination, is the file an earlier attempt of this
// transfer placed there (the attempt ended before its caller could record it). Proof is the
// identity recorded in the checkpoint before the move; a name or a size proves nothing.
bool placedEarlier(const struct stat& existing, const JobFolder& job, const QString& checkpoint)
{
    if (!S_ISREG(existing.st_mode) || !job.contains(checkpoint))
        return false;
    std::optional<TransferCheckpoint> cp;
    try {
        cp = TransferCheckpoint::decode(job.read(checkpoint));
    } catch (const std::exception&) {
        return false;
    }
    if (!cp->placed || *cp->placed != identityOf(existing) || (cp->size >= 0 && existing.st_size != cp->size))
        return false;
    // A move by link and unlink may have left the second name behind.
    const QByteArray part = native(partFileName(checkpoint));
    struct stat st;
    if (::fstatat(job.fd(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(st) == *cp->placed)
        ::unlinkat(job.fd(), part.constData(), 0);
    return true;
}

constexpr qint64 kSampleSize = 64 * 1024;

// Up to three windows of already downloaded bytes: at the start, in the middle and at the end
// of what is done, each inside one finished stretch of the file.
std::vector<std::pair<qint64, qint64>> sampleWindows(const TransferCheckpoint& cp)
{
    std::vector<std::pair<qint64, qint64>> done; // [start, end)
    for (const auto& p : cp.pieces) {
        if (p.position > p.start)
            done.emplace_back(p.start, p.position);
    }
    const qint64 total = cp.doneBytes();
    std::vector<std::pair<qint64, qint64>> windows;
    if (total <= 0)
        return windows;
    for (qint64 at : {qint64(0), total / 2 - kSampleSize / 2, total - kSampleSize}) {
        at = std::clamp<qint64>(at, 0, total - 1);
        qint64 skipped = 0;
        for (const auto& [start, end] : done) {
            const qint64 length = end - start;
            if (at < skipped + length) {
                const qint64 first = start + (at - skipped);
                const std::pair<qint64, qint64> w{first, std::min(end, first + kSampleSize)};
                if (std::find(windows.begin(), windows.end(), w) == windows.end())
                    windows.push_back(w);
                break;
            }
            skipped += length;
        }
    }
    return windows;
}

QByteArray readPart(int fd, qint64 first, qint64 end)
{
    QByteArray data(end - first, Qt::Uninitialized);
    qint64 got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + got, size_t(data.size() - got), off_t(first + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += n;
    }
    return data;
}

} // namespace

void DownloadEngine::download(const DownloadSpec& spec, const QString& to, const QString& checkpoint, int connections,
                              TransferLimiter& limiter, const ProgressHandler& onProgress, std::stop_token stop,
                              int folder, std::optional<PlacedFile>* placed)
{
    if (stop.stop_requested())
        throw CancelledError();
    const QUrl url = spec.validatedURL();
    QList<QByteArray> headers = http::requestHeaderLines(spec.headers);
    if (to.isEmpty() || checkpoint.isEmpty())
        throw DownloadError::message(QStringLiteral("没有指定保存位置。"));
    const QFileInfo destinationInfo(QFileInfo(to).absoluteFilePath());
    const QString destination = destinationInfo.absoluteFilePath();
    const QString folderPath = destinationInfo.absolutePath();
    const QString name = destinationInfo.fileName();
    FolderHandle ownHandle;
    folder = placementFolder(folder, folderPath, ownHandle);

    // The job folder is opened once, without following a link: everything of this attempt
    // inside it goes through this handle, never through a link put in its place meanwhile.
    const QFileInfo checkpointInfo(checkpoint);
    const JobFolder job = JobFolder::open(checkpointInfo.absolutePath());
    const QString checkpointName = checkpointInfo.fileName();
    if (const auto existing = entryIn(folder, name, destination)) {
        if (placedEarlier(*existing, job, checkpointName)) {
            if (placed)
                *placed = placedFileAt(folder, native(name), destination);
            return;
        }
        throwDestinationExists(destination, false);
    }

    SegmentedTransfer transfer(url, std::move(headers), job, checkpointName, connections, limiter, onProgress, stop,
                               tuning);
    transfer.run();
    // The checkpoint keeps the identity of the file that takes the name, written before it
    // does: after a crash between the move and the caller's own records, the next attempt
    // knows the file at the destination for its own. The checkpoint stays for that reason.
    const PlacedFile file = placeFileNoReplace(job, transfer.partName(), folder, name, destination,
                                               [&](const FileIdentity& identity) {
                                                   recordPlacement(job, checkpointName, url, identity);
                                               });
    if (placed)
        *placed = file;
    MORVANE_CRASH_POINT(QStringLiteral("file placed"));
    requireFolderStillAt(folder, folderPath);
}

void DownloadEngine::replaceSource(const DownloadSpec& old, const QString& checkpoint, const QUrl& newURL,
                                   TransferLimiter& limiter, std::stop_token stop)
{
    if (stop.stop_requested())
        throw CancelledError();
    const QUrl oldURL = old.validatedURL();
    DownloadSpec replacement;
    replacement.url = newURL.toString(QUrl::FullyEncoded);
    const QUrl fresh = replacement.validatedURL();

    // What the link editor promises the user: the same site and path, and with progress kept,
    // the same strong ETag and size. Nothing of the old download changes on a refusal.
    if (!DownloadSpec::sameOrigin(oldURL, fresh) || oldURL.path(QUrl::FullyDecoded) != fresh.path(QUrl::FullyDecoded))
        throw DownloadError::sourceMismatch(
            QStringLiteral("新链接与原链接不是同一站点、同一路径；仅接受同站点、同一路径的新链接。"));

    // A checkpoint that is unreadable or belongs to another link holds no progress of this
    // job: a download of the old link would start over. It must not become progress of the
    // new link either, so it is replaced by an empty one below.
    const QFileInfo checkpointInfo(checkpoint);
    const JobFolder job = JobFolder::open(checkpointInfo.absolutePath(), false);
    const QString checkpointName = checkpointInfo.fileName();
    std::optional<TransferCheckpoint> decoded;
    try {
        decoded = TransferCheckpoint::decode(job.read(checkpointName));
    } catch (const FormatError&) {
    }
    const bool ours = decoded && decoded->url == oldURL.toString(QUrl::FullyEncoded);
    const TransferCheckpoint cp = ours ? *decoded : TransferCheckpoint{};
    // Bytes that a resume would keep; without ranges a download starts over in any case.
    const bool progress = cp.resumable() && cp.doneBytes() > 0;
    if (progress && (!cp.etag || !http::isStrongETag(*cp.etag)))
        throw DownloadError::sourceMismatch(QStringLiteral("原断点没有强 ETag，无法确认新链接是同一文件。"));

    // Same origin (checked above): the old link's headers, credentials included, go as they are.
    const QList<QByteArray> headers = http::requestHeaderLines(old.headers);
    http::ensureCurlReady();
    // A file's first byte (or, for an empty file, nothing) tells its size, range support and
    // validators.
    const http::Response probe = http::fetch(fresh, headers, std::make_pair(qint64(0), qint64(0)), 1, limiter, stop,
                                             tuning.timeouts);
    const int status = probe.head.status();
    if (status >= 400 && !(status == 416 && cp.size == 0))
        throw HttpStatusError(status);
    if (status != 200 && status != 206 && status != 416)
        throw DownloadError::sourceMismatch();

    TransferCheckpoint rebased;
    if (!progress) {
        // Nothing downloaded to protect: the next download starts from the new link's answer.
        rebased.url = fresh.toString(QUrl::FullyEncoded);
        if (decoded)
            rebased.placed = decoded->placed;
    } else {
        if (status != 206)
            throw DownloadError::sourceMismatch(QStringLiteral("新链接不支持断点续传，无法接上已下载的部分。"));
        const auto range = http::parseContentRange(probe.head.header("content-range"));
        if (!range || range->first != 0)
            throw DownloadError::sourceMismatch();
        if (range->total != cp.size)
            throw DownloadError::sourceMismatch(QStringLiteral("新链接的文件大小（%1 字节）与断点记录（%2 字节）不一致。")
                                                    .arg(range->total)
                                                    .arg(cp.size));
        const auto etag = probe.head.etag();
        if (!etag || !http::isStrongETag(*etag))
            throw DownloadError::sourceMismatch(QStringLiteral("新链接没有强 ETag，无法确认是同一文件。"));
        if (*etag != *cp.etag)
            throw DownloadError::sourceMismatch(QStringLiteral("新链接的 ETag 与断点记录不一致，可能是另一个文件。"));
        verifySamples(cp, job, checkpointName, fresh, headers, limiter, stop);
        rebased = cp;
        rebased.url = fresh.toString(QUrl::FullyEncoded);
        rebased.lastModified = probe.head.lastModified();
        // Where the old link led is no place of the new one's: the next download follows it.
        rebased.location.reset();
    }
    if (stop.stop_requested())
        throw CancelledError();
    job.write(checkpointName, rebased.encode());
}

void DownloadEngine::verifySamples(const TransferCheckpoint& cp, const JobFolder& job, const QString& checkpoint,
                                   const QUrl& fresh, const QList<QByteArray>& headers, TransferLimiter& limiter,
                                   std::stop_token stop)
{
    // Equal strong ETags already say the bytes are the same; a few windows of what is done,
    // compared with the part file, also catch a server whose ETags say less than they claim.
    const int fd = ::openat(job.fd(), native(partFileName(checkpoint)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // A part file of another size is not resumed anyway: the download starts over.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != cp.size)
        return;
    for (const auto& [first, end] : sampleWindows(cp)) {
        const QByteArray mine = readPart(fd, first, end);
        const http::Response sample = http::fetch(fresh, headers, std::make_pair(first, end - 1), end - first, limiter,
                                                  stop, tuning.timeouts);
        const auto range = http::parseContentRange(sample.head.header("content-range"));
        if (sample.head.status() != 206 || !range || range->first != first || range->last != end - 1
            || range->total != cp.size || mine.isEmpty() || sample.body != mine)
            throw DownloadError::sourceMismatch();
    }
}

} // namespace tolvern
