/*
 * Wraps POSIX calls that examine and remove items without following symbolic links. Attributes
 * come from lstat, folders are opened with openat and O_NOFOLLOW, and the last step of a removal
 * is made relative to an already opened folder descriptor. Listing and recursive removal run on a
 * descriptor opened here and closed on both the success and the failure path. Failures are thrown
 * as PosixError with one of three action labels. When an item's type has changed, the error is
 * instead DownloadError or KeptFileError, so the caller keeps the job rather than deleting
 * something unexpected.
 */
#include "file_items.h"

#include "engine/http/file_placement.h"
#include "engine/records/job_folder.h"
#include "engine/values/errors.h"

#include <QFile>
#include <QScopeGuard>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvern;

namespace {

// Action labels given to PosixError to tell which step failed: reading attributes, listing a
// folder, or removing.
const QString kReadAttributes = QStringLiteral("读取文件属性");
const QString kListFolder = QStringLiteral("读取目录");
const QString kRemove = QStringLiteral("删除");

// Applied to lstat results, so a link reports symlink; FIFOs, sockets and devices report other.
ItemType typeOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return ItemType::directory;
    if (S_ISREG(mode))
        return ItemType::regular;
    if (S_ISLNK(mode))
        return ItemType::symlink;
    return ItemType::other;
}

// O_NOFOLLOW makes a link in the last component fail with ELOOP instead of opening its target, and
// O_DIRECTORY rejects a non-folder with ENOTDIR. Either way the error carries the listing label.
// `at` is AT_FDCWD when a whole path is given.
int openFolder(int at, const QByteArray& name, const QString& path)
{
    const int fd = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw PosixError(errno, kListFolder, path);
    return fd;
}

} // namespace

ItemInfo itemInfo(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        throw PosixError(errno, kReadAttributes, path);
    // For a link, st_size is the length of the link text, not the size of its target.
    return ItemInfo{typeOf(st.st_mode), qint64(st.st_size)};
}

QList<DirectoryItem> listDirectory(const QString& path)
{
    // If folderEntryNames throws, the catch closes the descriptor before rethrowing; otherwise it
    // is closed right after the names are read.
    const int fd = openFolder(AT_FDCWD, QFile::encodeName(path), path);
    QList<QByteArray> names;
    try {
        names = folderEntryNames(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    QList<DirectoryItem> items;
    items.reserve(names.size());
    for (const QByteArray& raw : names) {
        const QString name = QFile::decodeName(raw);
        // exactName is a round trip: the decoded name must encode back to the same bytes. A name
        // with bytes invalid in the encoding decodes lossily and fails this test.
        items.append(DirectoryItem{name, QFile::encodeName(name) == raw});
    }
    return items;
}

void deleteDownloadItem(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        // ENOENT means the item is gone and ENOTDIR means a parent is no longer a folder; both
        // count as already removed.
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        throw PosixError(errno, kReadAttributes, path);
    }
    if (!S_ISDIR(st.st_mode))
        throw DownloadError::message(QStringLiteral("文件类型已变化；为避免误删，已保留该任务。"));

    // The folder is opened again without following links, so a folder swapped for a link after the
    // lstat makes the open fail and the link's target is not emptied.
    const int fd = openFolder(AT_FDCWD, native, path);
    try {
        removeFolderContents(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // ENOENT here means the empty folder was removed by someone else in the meantime, which is
    // accepted.
    if (::rmdir(native.constData()) != 0 && errno != ENOENT)
        throw PosixError(errno, kRemove, path);
}

// Returns false when nothing is there or the item is not a link. An unlink that finds the link
// already gone still returns true, because the lstat saw one.
bool removeFolderLink(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return false;
        throw PosixError(errno, kReadAttributes, path);
    }
    if (!S_ISLNK(st.st_mode))
        return false;
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        throw PosixError(errno, kRemove, path);
    return true;
}

void deletePlacedFile(const QString& folder, const QStringList& below, const std::optional<PlacedFile>& expected)
{
    const KeptFileError outside = KeptFileError::outsideGrantedFolder();
    // Each name must be one plain path component. An empty list, or any name that is empty, ".",
    // ".." or contains '/', is refused before the disk is touched.
    const bool plainNames = std::all_of(below.begin(), below.end(), [](const QString& name) {
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
            && !name.contains(QLatin1Char('/'));
    });
    if (below.isEmpty() || !plainNames)
        throw outside;

    // Only the granted folder itself is opened with links followed; every step below it is opened
    // with O_NOFOLLOW.
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw PosixError(errno, kReadAttributes, folder);
    // The guard captures fd by reference, so it closes whichever descriptor is current after the
    // swaps. Each swap closes the previous one, so only one is open at a time. Example: below
    // {"sub","a.bin"} opens the folder, swaps to "sub", then examines "a.bin".
    const auto closeFolder = qScopeGuard([&fd] { ::close(fd); });
    QString path = folder;
    for (qsizetype i = 0; i + 1 < below.size(); ++i) {
        path += QLatin1Char('/') + below[i];
        const int inner = ::openat(fd, QFile::encodeName(below[i]).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) {
            // A missing intermediate folder means the file is already gone, which counts as
            // removed.
            if (errno == ENOENT)
                return;
            // ELOOP means a step is a link, and ENOTDIR means a step is not a folder; either way
            // the path would leave the granted folder.
            if (errno == ELOOP || errno == ENOTDIR)
                throw outside;
            throw PosixError(errno, kReadAttributes, path);
        }
        ::close(std::exchange(fd, inner));
    }

    path += QLatin1Char('/') + below.last();
    const QByteArray name = QFile::encodeName(below.last());
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link at the last name reports as a link, so the regular-file
    // check below refuses it.
    if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw PosixError(errno, kReadAttributes, path);
    }
    if (!S_ISREG(st.st_mode))
        throw KeptFileError(QStringLiteral("文件类型已变化；为避免误删，已保留该任务。"));
    // Identity is read through the same descriptor and name that the unlink uses, and only when an
    // expected file is given.
    if (expected && !expected->sameFile(placedFileAt(fd, name, path)))
        throw KeptFileError(QStringLiteral("文件已被替换或改动，不是本任务下载的那个文件；为避免误删，已保留该任务。"));
    // ENOENT after all the checks means the file was removed concurrently, which is accepted.
    if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT)
        throw PosixError(errno, kRemove, path);
}
