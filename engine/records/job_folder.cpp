/*
 * Implements JobFolder, a folder held by an open descriptor that its copies share, and the removal
 * helpers built on it. Every entry is reached relative to that descriptor with O_NOFOLLOW or
 * AT_SYMLINK_NOFOLLOW, so a symbolic link is reported or removed but not followed. The stored path
 * names things in messages and lets requireInPlace compare the folder now at the path with the one
 * held. Recursive removal lists a folder through a duplicate descriptor, descends into subfolders
 * through freshly opened handles and removes each entry before its parent.
 */
#include "engine/records/job_folder.h"

#include "engine/records/record_writer.h"
#include "engine/values/errors.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern {

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

const QString kOpenFolder = QStringLiteral("打开任务缓存文件夹");
const QString kReadAttributes = QStringLiteral("读取文件属性");
const QString kListFolder = QStringLiteral("读取目录");
const QString kRemove = QStringLiteral("删除");

DownloadError folderReplaced(const QString& path)
{
    return DownloadError::message(
        QStringLiteral("任务缓存文件夹“%1”已被移走或替换，为避免写到别处已停止；重试时会使用新的缓存文件夹。").arg(path));
}

int openFolderAt(int at, const QByteArray& name)
{
    return ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder `name` inside `at` (created 0700 first with `create`), never through a link.
int openNoFollow(int at, const QByteArray& name, const QString& path, bool create)
{
    // EEXIST is tolerated so an existing folder is opened as is; the open then decides whether the
    // entry is a real folder.
    if (create && ::mkdirat(at, name.constData(), 0700) != 0 && errno != EEXIST)
        throw PosixError(errno, QStringLiteral("创建文件夹"), path);
    const int fd = openFolderAt(at, name);
    if (fd >= 0)
        return fd;
    // A link refused by O_NOFOLLOW or O_DIRECTORY shows as ELOOP or ENOTDIR; only when the entry
    // really is a link does the error become the message about a moved folder, otherwise the
    // system error is kept.
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(st.st_mode))
        throw folderReplaced(path);
    throw PosixError(err, kOpenFolder, path);
}

// Empties the folder `inner`, opened as `name` inside `at`, closes it and removes it.
void removeOpenedFolder(int at, const QByteArray& name, int inner, const QString& path)
{
    // inner is closed on both paths before rethrowing or unlinking; ENOENT on the unlink means the
    // folder is already gone.
    try {
        removeFolderContents(inner, path);
    } catch (...) {
        ::close(inner);
        throw;
    }
    ::close(inner);
    if (::unlinkat(at, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw PosixError(errno, kRemove, path);
}

} // namespace

// Non-copyable and closing its descriptor when destroyed; JobFolder copies share it through a
// shared_ptr, so the descriptor stays open until the last copy is gone.
struct JobFolder::Handle {
    explicit Handle(int descriptor) : fd(descriptor) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ::close(fd); }
    const int fd;
};

JobFolder JobFolder::open(const QString& path, bool create)
{
    const QFileInfo info(path);
    if (create)
        makeDirectories(info.absolutePath());
    JobFolder folder;
    // Made absolute first so messages and requireInPlace's lstat do not depend on the working
    // directory; O_NOFOLLOW applies to the last component of the path.
    folder.path_ = info.absoluteFilePath();
    folder.handle_ = std::make_shared<const Handle>(openNoFollow(AT_FDCWD, native(folder.path_), folder.path_, create));
    return folder;
}

JobFolder JobFolder::subfolder(const QString& name) const
{
    JobFolder folder;
    folder.path_ = filePath(name);
    folder.handle_ = std::make_shared<const Handle>(openNoFollow(fd(), native(name), folder.path_, true));
    return folder;
}

int JobFolder::fd() const
{
    // -1 for a JobFolder that holds no handle, such as a default-constructed one.
    return handle_ ? handle_->fd : -1;
}

void JobFolder::requireInPlace() const
{
    struct stat byHandle, byPath;
    if (::fstat(fd(), &byHandle) != 0)
        throw PosixError(errno, kReadAttributes, path_);
    // lstat does not follow a link, so a link now at the path, a missing folder, or a different
    // folder (other device or inode) all count as replaced.
    if (::lstat(native(path_).constData(), &byPath) == 0 && S_ISDIR(byPath.st_mode) && byPath.st_dev == byHandle.st_dev
        && byPath.st_ino == byHandle.st_ino)
        return;
    throw folderReplaced(path_);
}

bool JobFolder::contains(const QString& name) const
{
    struct stat st;
    // True for any kind of entry, a symbolic link included, since the link itself is examined.
    return ::fstatat(fd(), native(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

qint64 JobFolder::regularFileSize(const QString& name) const
{
    struct stat st;
    // -1 both when the entry is missing and when it is not a regular file, a link included.
    if (::fstatat(fd(), native(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

int JobFolder::openFile(const QString& name, int flags, const QString& what, mode_t mode) const
{
    // O_NOFOLLOW and O_CLOEXEC are always added to the caller's flags.
    const int file = ::openat(fd(), native(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0)
        throw PosixError(errno, what, filePath(name));
    return file;
}

namespace {

// Opens `name` inside `folder` for reading without waiting and without following a link.
int openForReading(const JobFolder& folder, const QString& name)
{
    try {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; ELOOP here means the name
        // is a link, reported as not a regular file.
        return folder.openFile(name, O_RDONLY | O_NONBLOCK, QStringLiteral("读取文件"));
    } catch (const PosixError& e) {
        if (e.code() == ELOOP)
            throw notRegularFile(folder.filePath(name));
        throw;
    }
}

} // namespace

QByteArray JobFolder::read(const QString& name, qsizetype bound) const
{
    return readAndClose(openForReading(*this, name), filePath(name), bound);
}

QByteArray JobFolder::head(const QString& name, int size) const
{
    // Unlike read, passes Beyond::cut, which partHead relies on to get only the first `size`
    // bytes.
    return readAndClose(openForReading(*this, name), filePath(name), size, Beyond::cut);
}

void JobFolder::write(const QString& name, const QByteArray& data) const
{
    // Checked before writing, so a job folder moved or replaced meanwhile throws instead of being
    // written into.
    requireInPlace();
    writeJobRecords(QByteArrayList{data}, fd(), name, filePath(name));
}

void JobFolder::remove(const QString& name) const
{
    // With flags 0 a folder is not removed here, and a name already gone is not an error.
    if (::unlinkat(fd(), native(name).constData(), 0) != 0 && errno != ENOENT)
        throw PosixError(errno, kRemove, filePath(name));
}

void JobFolder::removeTree(const QString& name) const
{
    const QByteArray raw = native(name);
    const int inner = openFolderAt(fd(), raw);
    // A missing entry is nothing to remove; ELOOP or ENOTDIR means a link or a file, which is
    // unlinked itself rather than followed.
    if (inner < 0) {
        if (errno == ENOENT)
            return;
        if (errno == ELOOP || errno == ENOTDIR) {
            remove(name);
            return;
        }
        throw PosixError(errno, kListFolder, filePath(name));
    }
    removeOpenedFolder(fd(), raw, inner, filePath(name));
}

QList<QByteArray> folderEntryNames(int folder, const QString& path)
{
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is used
    // and `folder` stays open for the caller.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw PosixError(errno, kListFolder, path);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int code = errno;
        ::close(copy);
        throw PosixError(code, kListFolder, path);
    }
    // A duplicate shares the offset: start from the first entry whoever read before.
    ::rewinddir(dir);
    QList<QByteArray> names;
    for (;;) {
        // readdir returns null both at the end and on error; resetting errno to 0 tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int code = errno;
            ::closedir(dir);
            if (code != 0)
                throw PosixError(code, kListFolder, path);
            return names;
        }
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
}

void removeFolderContents(int folder, const QString& path)
{
    for (const QByteArray& name : folderEntryNames(folder, path)) {
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is skipped.
            if (errno == ENOENT)
                continue;
            throw PosixError(errno, kReadAttributes, child);
        }
        // Folders, seen without following links, are emptied and removed recursively through
        // removeOpenedFolder; links and every other kind of entry are unlinked.
        if (S_ISDIR(st.st_mode)) {
            const int inner = openFolderAt(folder, name);
            if (inner < 0)
                throw PosixError(errno, kListFolder, child);
            removeOpenedFolder(folder, name, inner, child);
        } else if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT) {
            throw PosixError(errno, kRemove, child);
        }
    }
}

} // namespace tolvern
