#pragma once

#include <QList>
#include <QString>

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

// Removes a regular file, or a folder with all it holds, only when the item still has the
// expected type. A missing item counts as removed. Links inside a folder are removed, never
// followed. Throws tolvern::DownloadError when the type has changed.
void deleteDownloadItem(const QString& path, bool directory);
