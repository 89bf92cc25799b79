#include "engine/media/media_staging.h"

#include "engine/values/errors.h"
#include "engine/http/file_placement.h"
#include "engine/values/json_codec.h"
#include "engine/records/record_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern::media {

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_DP)
        return ::rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
    return ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

Staging::Staging(const QString& jobFolder) : folder_(QFileInfo(jobFolder).absoluteFilePath())
{
}

QString Staging::checkpointPath() const
{
    return folder_ + QStringLiteral("/media-checkpoint.json");
}

QString Staging::root() const
{
    return folder_ + QStringLiteral("/media-staging");
}

QString Staging::trackFolder(int track) const
{
    return root() + QLatin1Char('/') + trackFolderName(track);
}

QString Staging::partPath(int track, int item) const
{
    return trackFolder(track) + QLatin1Char('/') + partFileName(item);
}

QString Staging::resultPath() const
{
    return root() + QStringLiteral("/result.mp4");
}

void Staging::prepare(int tracks) const
{
    makeDirectories(root());
    for (int t = 0; t < tracks; ++t)
        makeDirectories(trackFolder(t));
}

void Staging::clearMergeOutput() const
{
    DIR* dir = ::opendir(native(root()).constData());
    if (!dir)
        return;
    QStringList doomed;
    while (dirent* e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name.startsWith(QLatin1String("merged-")) || name == QLatin1String("result.mp4"))
            doomed.append(root() + QLatin1Char('/') + name);
    }
    ::closedir(dir);
    for (const QString& path : doomed) {
        if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
            throw PosixError(errno, QStringLiteral("删除旧的合并文件"), path);
    }
}

void Staging::remove() const
{
    if (!entryExists(root()))
        return;
    if (::nftw(native(root()).constData(), &removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        throw PosixError(errno, QStringLiteral("删除临时分段"), root());
}

QByteArray fileHead(const QString& path, int size)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw PosixError(errno, QStringLiteral("读取分段"), path);
    QByteArray head(size, '\0');
    qsizetype have = 0;
    while (have < size) {
        const ssize_t n = ::read(fd, head.data() + have, size_t(size - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += n;
    }
    ::close(fd);
    head.resize(have);
    return head;
}

qint64 regularFileSize(const QString& path)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

namespace {

QString candidateName(const QString& stem, int n)
{
    if (n == 1)
        return stem + QStringLiteral(".mp4");
    return stem + QStringLiteral("-%1.mp4").arg(n);
}

} // namespace

QString placeResult(const QString& source, int folder, const QString& to, std::optional<PlacedFile>* placed)
{
    const QFileInfo info(to);
    const QDir place = info.absoluteDir();
    QString stem = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    if (stem.isEmpty())
        stem = QStringLiteral("video");
    const bool keepName = info.suffix() == QLatin1String("mp4");

    for (int n = 1; n <= 100; ++n) {
        const QString name = (n == 1 && keepName) ? info.fileName() : candidateName(stem, n);
        const QString target = place.filePath(name);
        if (entryIn(folder, name, target))
            continue;
        try {
            const PlacedFile file = placeFileNoReplace(source, folder, name, target);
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
