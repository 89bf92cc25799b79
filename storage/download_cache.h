#pragma once

#include "engine/values/errors.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <stop_token>

// The result of one measurement of the per-job cache folders in the support folder.
struct DownloadCacheSnapshot {
    qint64 totalBytes = 0;       // known cache bytes in all readable per-job folders
    qint64 protectedBytes = 0;   // ... in folders whose id is protected
    qint64 reclaimableBytes = 0; // ... in unprotected folders that hold only known items
    qint64 retainedBytes = 0;    // ... in unprotected folders that also hold unknown items
    QSet<QUuid> orphanIDs;       // ids of the reclaimable folders
    int retainedDirectoryCount = 0;
    QStringList errors;          // one per unreadable folder, in listing order
};

// The result of one clean-up.
struct DownloadCacheCleanup {
    int movedCount = 0;
    qint64 movedBytes = 0;
    int skippedCount = 0;
    QStringList errors;

    QString message() const;
};

// A cache location or candidate that is not a plain folder (a link included).
class NotDirectoryError : public tolvern::Error {
public:
    explicit NotDirectoryError(QString path, QString text = {}) : path_(std::move(path)), text_(std::move(text)) {}
    QString description() const override;

private:
    QString path_;
    QString text_;
};

// Moves one item to the Trash; throws on failure. Called on the clean-up's thread.
using TrashMover = std::function<void(const QString& path)>;

// Measures and cleans the per-job folders ("<support>/<UUID>"). Stateless; every operation
// may block on the file system and runs off the main thread. Only the names the engine writes
// in a job folder are known; a folder holding anything else is never reclaimed, an unknown
// folder is never entered and no symbolic link is followed.
class DownloadCache {
public:
    DownloadCache() = delete;

    // Throws the file system's error, or NotDirectoryError when the support folder is not a
    // plain folder. A stop request ends the scan with tolvern::CancelledError.
    static DownloadCacheSnapshot scan(const QString& support, const QSet<QUuid>& protectedIDs,
                                      std::stop_token stop = {});

    // Moves the candidates' folders to the Trash in ascending name order. Each folder is
    // examined again right before its move, and `protectedIDs` (the ids protected at that
    // moment) is asked right before each move. Never throws.
    static DownloadCacheCleanup trashOrphans(const QString& support, const QSet<QUuid>& candidates,
                                             const std::function<QSet<QUuid>()>& protectedIDs,
                                             const TrashMover& moveToTrash, std::stop_token stop = {});

    struct Measure {
        qint64 bytes = 0;
        bool safe = true; // everything below is known
    };
    // Measures one folder; `path` is its place inside the per-job folder (empty for the
    // per-job folder itself). Throws on any unreadable item.
    static Measure inspect(const QString& folder, const QStringList& path, std::stop_token stop = {});

    // Whether a path relative to a per-job folder names a known folder or a known file.
    static bool knownPath(const QStringList& path, bool directory);
};
