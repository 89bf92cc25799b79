#pragma once

#include "engine/http/checkpoint.h"
#include "engine/values/errors.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The file-system calls behind the cache and the clearing of downloads. Nothing here follows
// a symbolic link, and every failure is a tolvern::PosixError carrying errno (a listing that
// cannot be read is an error, never an empty list).

enum class ItemType { directory, regular, symlink, other };

struct ItemInfo {
    ItemType type = ItemType::other;
    qint64 size = 0;
};

// The item's own attributes (lstat).
ItemInfo itemInfo(const QString& path);

struct DirectoryItem {
    QString name;
    // False when the name's bytes are not valid in the file-name encoding: such an item
    // cannot be reached by its decoded name and is never one of ours.
    bool exactName = true;
};

// The names inside a folder, hidden ones included, in the order the file system gives them.
// The folder itself is opened without following a link.
QList<DirectoryItem> listDirectory(const QString& path);

// Removes a folder with all it holds, only while the item is still a folder. A missing item
// counts as removed. Links inside the folder are removed, never followed. Throws
// tolvern::DownloadError when the item is no folder (any more).
void deleteDownloadItem(const QString& path);

// Removes the symbolic link at `path` itself (never what it points to). Returns whether
// there was one; anything else there, or nothing, is left alone.
bool removeFolderLink(const QString& path);

// A downloaded file left where it is because it cannot be shown to be the job's own.
class KeptFileError : public tolvern::Error {
public:
    explicit KeptFileError(QString reason) : reason_(std::move(reason)) {}
    static KeptFileError outsideGrantedFolder()
    {
        return KeptFileError(QStringLiteral("文件不在已授权的下载目录中；为避免误删，已保留该任务。"));
    }
    QString description() const override { return reason_; }

private:
    QString reason_;
};

// Removes a downloaded file reached from `folder` by the names in `below` (folders, then the
// file's own name, none of them "." or ".."), opening every step without following a link,
// and only while the entry is a regular file that `expected` (when given) still describes.
// A missing item counts as removed. Throws KeptFileError when the way leaves the folder or
// the entry is another file, PosixError when it cannot be examined or removed.
void deletePlacedFile(const QString& folder, const QStringList& below, const std::optional<tolvern::PlacedFile>& expected);
