/*
 * Sets up files for tests: makeTree builds folders, sized files and symbolic links from short
 * entries, and sortedIds orders fresh job ids by folder name. TrashHome points HOME, XDG_DATA_HOME
 * and the working folder into a temporary home, and FifoWatch unblocks readers stuck on a FIFO.
 */
#include "file_tree.h"

#include "engine/values/json_codec.h"
#include "job_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void makeTree(const QString& root, const QStringList& entries)
{
    QDir().mkpath(root);
    for (const QString& entry : entries) {
        if (entry.contains(QStringLiteral(" -> "))) {
            const QStringList parts = entry.split(QStringLiteral(" -> "));
            const QString link = root + QLatin1Char('/') + parts[0];
            QDir().mkpath(QFileInfo(link).path());
            // The target is stored as written, so a relative one resolves from the link's folder;
            // a failed QVERIFY ends makeTree.
            QVERIFY(QFile::link(parts[1], link));
        } else if (entry.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(root + QLatin1Char('/') + entry));
        } else {
            // The last colon splits name from size, so "a:b:5" is a 5-byte file "a:b"; a size that
            // is not a number gives 0.
            const int colon = int(entry.lastIndexOf(QLatin1Char(':')));
            const QString name = colon < 0 ? entry : entry.left(colon);
            const int size = colon < 0 ? 10 : entry.mid(colon + 1).toInt();
            const QString path = root + QLatin1Char('/') + name;
            QDir().mkpath(QFileInfo(path).path());
            writeFile(path, QByteArray(size, 'x'));
        }
    }
}

QString idText(const QUuid& id)
{
    return tolvern::json::uuidText(id);
}

QList<QUuid> sortedIds(int n)
{
    QList<QUuid> ids;
    for (int i = 0; i < n; ++i)
        ids.append(tolvern::json::newUuid());
    std::sort(ids.begin(), ids.end(), [](const QUuid& a, const QUuid& b) { return idText(a) < idText(b); });
    return ids;
}

TrashHome::TrashHome() : oldCwd_(QDir::currentPath())
{
    // oldHome_ and oldData_ were read by their member initializers before this body overwrote the
    // variables.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    QDir().mkpath(home.filePath(QStringLiteral("cwd")));
    QDir::setCurrent(home.filePath(QStringLiteral("cwd")));
}

TrashHome::~TrashHome()
{
    QDir::setCurrent(oldCwd_);
    qputenv("HOME", oldHome_);
    // A null value means XDG_DATA_HOME was unset, so it is removed again.
    if (oldData_.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", oldData_);
}

FifoWatch::FifoWatch(const QString& path) : path_(QFile::encodeName(path))
{
    // Fails if the path already exists; then no thread starts and nothing is joined.
    made_ = ::mkfifo(path_.constData(), 0600) == 0;
    if (!made_)
        return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        // Far longer than any reader that does not wait takes to be done with the FIFO.
        auto wait = std::chrono::milliseconds(5000);
        while (!stop_.wait_for(lock, wait, [this] { return stopping_; })) {
            // Opening without waiting succeeds only while a reader has it open.
            const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // Closing at once gives the reader end of file; after the first long wait the open is
            // retried every 100 ms until stopping_ is set.
            if (fd >= 0) {
                released_ = true;
                ::close(fd);
            }
            wait = std::chrono::milliseconds(100);
        }
    });
}

FifoWatch::~FifoWatch()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
}
