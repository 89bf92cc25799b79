#include "engine/http/download_engine.h"

#include "engine/http/checkpoint.h"
#include "engine/values/errors.h"
#include "engine/http/file_placement.h"
#include "engine/http/http_support.h"
#include "engine/http/http_transfer.h"
#include "engine/records/record_writer.h"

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

void requireFolder(const QString& folder)
{
    struct stat st;
    if (::stat(native(folder).constData(), &st) != 0)
        throw PosixError(errno, QStringLiteral("访问保存位置"), folder);
    if (!S_ISDIR(st.st_mode))
        throw PosixError(ENOTDIR, QStringLiteral("访问保存位置"), folder);
}

void removeQuietly(const QString& path)
{
    ::unlink(native(path).constData());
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
                              TransferLimiter& limiter, const ProgressHandler& onProgress, std::stop_token stop)
{
    if (stop.stop_requested())
        throw CancelledError();
    const QUrl url = spec.validatedURL();
    QList<QByteArray> headers = http::requestHeaderLines(spec.headers);
    if (to.isEmpty() || checkpoint.isEmpty())
        throw DownloadError::message(QStringLiteral("没有指定保存位置。"));
    const QString destination = QFileInfo(to).absoluteFilePath();
    requireFolder(QFileInfo(destination).absolutePath());
    if (entryExists(destination))
        throwDestinationExists(destination);
    makeDirectories(QFileInfo(checkpoint).absolutePath());

    SegmentedTransfer transfer(url, std::move(headers), checkpoint, connections, limiter, onProgress, stop, tuning);
    transfer.run();
    placeFileNoReplace(transfer.partPath(), destination);
    removeQuietly(checkpoint);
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
    const QList<QByteArray> headers = http::headerLinesFor(http::requestHeaderLines(old.headers), oldURL, fresh);
    http::ensureCurlReady();

    const QByteArray stored = readWholeFile(checkpoint);
    std::optional<TransferCheckpoint> cp;
    try {
        cp = TransferCheckpoint::decode(stored);
    } catch (const FormatError&) {
    }

    // A file's first byte (or, for an empty file, nothing) tells its size, range support and
    // validators.
    const http::Response probe = http::fetch(fresh, headers, std::make_pair(qint64(0), qint64(0)), 1, limiter, stop,
                                             tuning.timeouts);
    const int status = probe.head.status();
    if (status >= 400 && !(status == 416 && cp && cp->size == 0))
        throw HttpStatusError(status);
    if (status != 200 && status != 206 && status != 416)
        throw DownloadError::sourceMismatch();

    if (!cp || cp->url != oldURL.toString(QUrl::FullyEncoded)) {
        // No progress of the old link is kept: a later download starts over in any case.
        return;
    }

    qint64 size = -1;
    if (status == 206 || status == 416) {
        const auto range = http::parseContentRange(probe.head.header("content-range"));
        if (!range || (status == 206 && range->first != 0))
            throw DownloadError::sourceMismatch();
        size = range->total;
    } else {
        size = probe.head.contentLength();
    }
    if (cp->size >= 0 && size != cp->size)
        throw DownloadError::sourceMismatch();
    if (cp->resumable() && cp->size > 0 && status != 206)
        throw DownloadError::sourceMismatch();

    const auto etag = probe.head.etag();
    const auto modified = probe.head.lastModified();
    if (cp->etag && etag) {
        if (!http::sameETag(*cp->etag, *etag))
            throw DownloadError::sourceMismatch();
    } else if (cp->lastModified && modified && *cp->lastModified != *modified) {
        throw DownloadError::sourceMismatch();
    }

    if (cp->resumable()) {
        const QString part = partFilePath(checkpoint);
        const int fd = ::open(native(part).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == cp->size) {
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            for (const auto& [first, end] : sampleWindows(*cp)) {
                const QByteArray mine = readPart(fd, first, end);
                const http::Response sample = http::fetch(fresh, headers, std::make_pair(first, end - 1), end - first,
                                                          limiter, stop, tuning.timeouts);
                const auto range = http::parseContentRange(sample.head.header("content-range"));
                if (sample.head.status() != 206 || !range || range->first != first || range->last != end - 1
                    || range->total != cp->size || mine.isEmpty() || sample.body != mine)
                    throw DownloadError::sourceMismatch();
            }
        } else if (fd >= 0) {
            ::close(fd);
        }
    }

    TransferCheckpoint rebased = *cp;
    rebased.url = fresh.toString(QUrl::FullyEncoded);
    rebased.etag = etag;
    rebased.lastModified = modified;
    if (stop.stop_requested())
        throw CancelledError();
    writeJobRecords(rebased.encode(), checkpoint);
}

} // namespace tolvern
