#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// Builds items below `root` (created when missing) from short descriptions: "a/b/" is a
// folder, "a/f:12" a file of 12 bytes ("a/f" has 10), "a/l -> target" a symbolic link.
void makeTree(const QString& root, const QStringList& entries);

// A job id's folder name (upper-case text).
QString idText(const QUuid& id);
// `n` fresh ids in ascending order of their folder names.
QList<QUuid> sortedIds(int n);

// The user's freedesktop Trash inside a temporary home while it lives: HOME and XDG_DATA_HOME
// point into it (the data folder does not exist yet) and the working folder is inside it, so a
// trash that falls back to the working folder is seen. Restores all three when destroyed.
struct TrashHome {
    QTemporaryDir home;
    QString data = home.filePath(QStringLiteral("data"));

    TrashHome();
    ~TrashHome();
    TrashHome(const TrashHome&) = delete;
    TrashHome& operator=(const TrashHome&) = delete;
    // Where the Trash keeps a moved item called `name`, and its record.
    QString trashedFile(const QString& name) const { return data + QStringLiteral("/Trash/files/") + name; }
    QString trashInfo(const QString& name) const { return data + QStringLiteral("/Trash/info/") + name + QStringLiteral(".trashinfo"); }

private:
    QByteArray oldHome_ = qgetenv("HOME");
    QByteArray oldData_ = qgetenv("XDG_DATA_HOME");
    QString oldCwd_;
};

// A FIFO made at `path` for as long as this lives. A reader that opens it and waits for a
// writer would wait for good: after a few seconds the watch opens it for writing, so such a
// reader reads an empty file and goes on, and releasedAReader() tells that one waited.
class FifoWatch {
public:
    explicit FifoWatch(const QString& path);
    ~FifoWatch();
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;
    bool made() const { return made_; }
    bool releasedAReader() const { return released_; }

private:
    QByteArray path_;
    bool made_ = false;
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};
