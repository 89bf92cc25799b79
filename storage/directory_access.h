#pragma once

#include "platform/folder_grants.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>

// The content of "directory-access.json": the default folder for new jobs (or, while none is
// set, the folder a recovery must re-authorise) and every stored grant by its folder's path.
struct DirectoryAccess {
    std::optional<QString> selectedPath;
    QMap<QString, QByteArray> bookmarks;

    // Strict: an object with a "bookmarks" object of Base64 texts; "selectedPath" is text,
    // null or absent; other keys are ignored. Throws tolvern::FormatError.
    static DirectoryAccess decode(const QByteArray& bytes);
    QByteArray encode() const;
};

// The older "folder-authorizations.json": an object of folder path to Base64 grant bytes.
QMap<QString, QByteArray> decodeBookmarkMap(const QByteArray& bytes);

inline const QString kDirectoryAccessFile = QStringLiteral("directory-access.json");
inline const QString kLegacyBookmarksFile = QStringLiteral("folder-authorizations.json");
inline const QString kLegacyBookmarkFile = QStringLiteral("download-folder.bookmark");

// The path text of a folder URL, exactly as written apart from a trailing '/'. Grants are
// looked up by this text.
QString folderPath(const QUrl& folder);
// A folder URL for a path text.
QUrl folderUrl(const QString& path);
// Whether two folder URLs name the same folder: equal once made absolute and cleaned of '.',
// '..' and repeated or trailing '/' (symbolic links are not resolved).
bool sameFolder(const QUrl& a, const QUrl& b);

// What an operation does in a job's folder: transfers and clearing write there, opening and
// revealing a file only read.
enum class FolderUse { read, write };

// Throws DownloadError "原下载目录无法读写。" unless the folder is a directory this process may
// read and search and, for writing, also write.
void requireFolderRights(FolderGrants& grants, const QString& folder, FolderUse use);

// A job's folder ready for use: the folder to write to and, when it has a grant of its own,
// the access held on it. Keep it alive for the whole operation.
struct AuthorizedFolder {
    QUrl folder;
    ScopedFolderAccess access;
};
