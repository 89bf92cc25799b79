/*
 * Scans the download cache under the support folder and moves orphaned entries to the Trash for
 * AppController. Both public entry points refuse while record recovery is blocked. Otherwise each
 * sets m_cacheBusy, clears the error and message, and runs a TaskHandle on m_cachePool. The worker
 * captures only copies and a QPointer to the controller, and returns a function that applies the
 * result only if the controller still exists. protectedCacheIDs() names every UUID in use:
 * folders, jobs and running work. The scan receives that set. The cleanup asks for it anew on the
 * main thread before each move, then re-scans and reports.
 */
#include "controller/app_controller.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "platform/trash.h"
#include "storage/directory_access.h"

#include <QCoreApplication>
#include <QDir>
#include <condition_variable>
#include <mutex>

using namespace tolvern;

namespace {

QString cachePath(const QUrl& url)
{
    return QDir::cleanPath(url.isLocalFile() ? url.toLocalFile() : url.path());
}

} // namespace

TrashMover AppController::defaultTrashMover()
{
    // The returned Trash path is dropped; a failure still propagates as the exception moveToTrash
    // throws.
    return [](const QString& path) { moveToTrash(path); };
}

QSet<QUuid> AppController::protectedCacheIDs() const
{
    // The appended slash keeps a sibling such as "/s2/x" from matching root "/s"; cleanPath first
    // removes any trailing slash, so "/s/" also becomes "/s/".
    const QString root = QDir::cleanPath(m_support) + QLatin1Char('/');
    QList<QUrl> places;
    for (const DownloadRow& job : m_jobs)
        if (job.fileURL)
            places.append(*job.fileURL);
    if (m_directory)
        places.append(*m_directory);
    for (auto it = m_directoryBookmarks.cbegin(); it != m_directoryBookmarks.cend(); ++it)
        places.append(folderUrl(it.key()));

    QSet<QUuid> ids;
    for (const QUrl& place : places) {
        const QString path = cachePath(place);
        if (!path.startsWith(root))
            continue;
        // Only the first component below the root is taken as an ID: "/s/<uuid>/part.mp4" protects
        // <uuid>. A first component that is not a UUID protects nothing.
        const QStringList pieces = path.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (pieces.isEmpty())
            continue;
        if (const std::optional<QUuid> id = json::parseUuid(pieces.first()))
            ids.insert(*id);
    }
    // Jobs and running work are protected by ID even when no path of theirs lies under the support
    // folder.
    for (const DownloadRow& job : m_jobs)
        ids.insert(job.id);
    for (auto it = m_workers.cbegin(); it != m_workers.cend(); ++it)
        ids.insert(it.key());
    for (auto it = m_inspectionWorkers.cbegin(); it != m_inspectionWorkers.cend(); ++it)
        ids.insert(it.key());
    ids.unite(m_inspectingMedia);
    ids.unite(m_refreshingSources);
    return ids;
}

void AppController::refuseCacheWork()
{
    // Clears the snapshot and message and sets an error asking for the task records to be restored
    // first; busy is not touched.
    publish(m_cacheSnapshot, nullptr, &AppController::cacheSnapshotChanged);
    publish(m_cacheMessage, std::nullopt, &AppController::cacheMessageChanged);
    publish(m_cacheError, QStringLiteral("任务记录恢复失败，已停止缓存统计和清理；请先恢复原任务记录，再重试。"),
            &AppController::cacheErrorChanged);
}

void AppController::refreshDownloadCache()
{
    if (m_recordRecoveryBlocked) {
        refuseCacheWork();
        return;
    }
    // A request while another cache task runs is dropped, not queued.
    if (m_cacheBusy)
        return;
    publish(m_cacheBusy, true, &AppController::cacheBusyChanged);
    publish(m_cacheError, std::nullopt, &AppController::cacheErrorChanged);
    publish(m_cacheMessage, std::nullopt, &AppController::cacheMessageChanged);
    QPointer<AppController> self(this);
    // Only the refresh path clears busy here; the cleanup passes its own continuation, which
    // clears busy after the report.
    readDownloadCache([self] {
        if (self)
            self->publish(self->m_cacheBusy, false, &AppController::cacheBusyChanged);
    });
}

void AppController::readDownloadCache(std::function<void()> then)
{
    // The protected set is taken on the main thread when the scan starts; the worker never reads
    // controller state.
    const QSet<QUuid> ids = protectedCacheIDs();
    const QString support = m_support;
    QPointer<AppController> self(this);
    auto* task = new TaskHandle(this);
    m_cacheTask = task;
    task->start(&m_cachePool, [self, ids, support, then](std::stop_token stop) -> std::function<void()> {
        std::shared_ptr<const DownloadCacheSnapshot> snapshot;
        QString failure;
        try {
            // Any exception from the scan becomes text, and the missing snapshot selects the
            // failure branch below.
            snapshot = std::make_shared<const DownloadCacheSnapshot>(DownloadCache::scan(support, ids, stop));
        } catch (...) {
            failure = describe(std::current_exception());
        }
        return [self, snapshot, failure, then] {
            if (!self)
                return;
            if (snapshot) {
                self->publish(self->m_cacheSnapshot, snapshot, &AppController::cacheSnapshotChanged);
                // Example: scan errors ["A", "B"] become the error "A\nB"; no errors clears it.
                self->publish(self->m_cacheError,
                              snapshot->errors.isEmpty() ? std::nullopt
                                                         : std::optional<QString>(snapshot->errors.join(QLatin1Char('\n'))),
                              &AppController::cacheErrorChanged);
            } else {
                self->publish(self->m_cacheSnapshot, nullptr, &AppController::cacheSnapshotChanged);
                self->publish(self->m_cacheError,
                              QStringLiteral("缓存读取失败；请检查 Morvane 支持目录的访问权限后刷新重试：") + failure,
                              &AppController::cacheErrorChanged);
            }
            // Runs after either branch, but not when the controller is gone, so busy then stays as
            // it was.
            then();
        };
    });
}

void AppController::trashDownloadCache(const QSet<QUuid>& candidates, TrashMover moveToTrash)
{
    if (m_recordRecoveryBlocked) {
        refuseCacheWork();
        return;
    }
    // An empty candidate set does nothing, and busy stays false.
    if (m_cacheBusy || candidates.isEmpty())
        return;
    publish(m_cacheBusy, true, &AppController::cacheBusyChanged);
    publish(m_cacheError, std::nullopt, &AppController::cacheErrorChanged);
    publish(m_cacheMessage, std::nullopt, &AppController::cacheMessageChanged);

    QPointer<AppController> self(this);
    const QString support = m_support;
    auto* task = new TaskHandle(this);
    m_cacheTask = task;
    task->start(&m_cachePool, [self, support, candidates, moveToTrash](std::stop_token stop) -> std::function<void()> {
        // Asked on the clean-up's thread right before each move; answered on the main thread.
        // Without an answer (the controller is gone or stops the task) every candidate counts
        // as protected, so nothing further moves.
        auto protectedNow = [self, candidates, stop]() -> QSet<QUuid> {
            // Shared so the main-thread closure can still fill it after the worker has stopped
            // waiting.
            struct Answer {
                std::mutex mutex;
                std::condition_variable_any ready;
                std::optional<QSet<QUuid>> ids;
            };
            auto answer = std::make_shared<Answer>();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, candidates, answer] {
                    // The default answer is every candidate. If the controller is gone or recovery
                    // is blocked, everything counts as protected.
                    QSet<QUuid> ids = candidates;
                    if (self && !self->m_recordRecoveryBlocked)
                        ids = self->protectedCacheIDs();
                    {
                        std::lock_guard lock(answer->mutex);
                        answer->ids = std::move(ids);
                    }
                    answer->ready.notify_all();
                },
                Qt::QueuedConnection);
            std::unique_lock lock(answer->mutex);
            // The stop-token overload of wait also returns when a stop is requested, so the worker
            // is not held by a main thread that never answers.
            answer->ready.wait(lock, stop, [&] { return answer->ids.has_value(); });
            return stop.stop_requested() || !answer->ids ? candidates : *answer->ids;
        };
        const DownloadCacheCleanup cleanup = DownloadCache::trashOrphans(support, candidates, protectedNow, moveToTrash, stop);
        return [self, cleanup] {
            if (!self)
                return;
            // readDownloadCache does not check busy, so the re-scan runs while busy is still true
            // and the cleanup's report waits for it.
            self->readDownloadCache([self, cleanup] {
                if (!self)
                    return;
                self->publish(self->m_cacheMessage, cleanup.message(), &AppController::cacheMessageChanged);
                if (!cleanup.errors.isEmpty()) {
                    QStringList lines;
                    // The scan's error comes first; e.g. scan error "A" and cleanup errors ["B",
                    // "C"] give "A\nB\nC".
                    if (self->m_cacheError)
                        lines.append(*self->m_cacheError);
                    lines.append(cleanup.errors);
                    self->publish(self->m_cacheError, lines.join(QLatin1Char('\n')), &AppController::cacheErrorChanged);
                }
                self->publish(self->m_cacheBusy, false, &AppController::cacheBusyChanged);
            });
        };
    });
}
