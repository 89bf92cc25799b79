/*
 * Each engine entry point records a Call, and enter() appends it to calls_ and blocks the worker
 * on changed_ until the test settles it with succeed, fail or answerVariants, or until a stop ends
 * it. The test side reaches call i through lockedCall, which waits for the worker to arrive.
 * mutex_ guards calls_, every Call's fields and pendingBytes_, and changed_ wakes both sides after
 * each change. A settled transfer then writes its result file and marks its call ended.
 */
#include "fake_engine.h"

#include "engine/values/errors.h"

#include <QFile>
#include <QFileInfo>

using namespace tolvern;

int FakeEngine::count() const
{
    std::lock_guard lock(mutex_);
    return int(calls_.size());
}

int FakeEngine::open() const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_)
        n += c->ended ? 0 : 1;
    return n;
}

std::shared_ptr<FakeEngine::Call> FakeEngine::call(int i) const
{
    auto lock = lockedCall(i);
    return calls_[i];
}

std::unique_lock<std::mutex> FakeEngine::lockedCall(int i) const
{
    std::unique_lock lock(mutex_);
    // A worker may be scheduled but not yet inside the engine.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return i < calls_.size(); }))
        qFatal("engine call %d never came", i);
    // The lock is returned still held, so the caller changes the call under it.
    return lock;
}

void FakeEngine::succeed(int i, const QByteArray& bytes, const QString& mediaFile)
{
    {
        auto lock = lockedCall(i);
        auto& c = calls_[i];
        c->settled = true;
        c->resultFile = mediaFile;
        // One buffer for all calls: a transfer writes whatever the latest succeed stored by the
        // time it reaches its write.
        pendingBytes_ = bytes;
    }
    // Notified after the lock is released, so the woken worker can take it at once.
    changed_.notify_all();
}

void FakeEngine::fail(int i, std::exception_ptr error)
{
    {
        auto lock = lockedCall(i);
        calls_[i]->settled = true;
        calls_[i]->error = error;
    }
    changed_.notify_all();
}

void FakeEngine::answerVariants(int i, const QList<MediaVariant>& variants)
{
    {
        auto lock = lockedCall(i);
        calls_[i]->settled = true;
        calls_[i]->variants = variants;
    }
    changed_.notify_all();
}

bool FakeEngine::waitEnded(int i, int timeoutMs) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return i < calls_.size() && calls_[i]->ended; });
}

std::shared_ptr<FakeEngine::Call> FakeEngine::enter(std::shared_ptr<Call> call, std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    // Settled before the wait, so the wait returns at once.
    if (autoSucceed)
        call->settled = true;
    calls_.append(call);
    changed_.notify_all();
    if (holdThroughCancel)
        changed_.wait(lock, [&] { return call->settled; });
    else
        changed_.wait(lock, stop, [&] { return call->settled; });
    call->stopRequested = stop.stop_requested();
    // A stopped call waits stopDelay longer, and a settle in that window still lets it finish
    // normally.
    if (!call->settled && stopDelay.count() > 0)
        changed_.wait_for(lock, stopDelay, [&] { return call->settled; });
    // Still unsettled after every wait means stopped: the call is marked cancelled and ended, and
    // CancelledError reaches the caller.
    if (!call->settled) {
        call->cancelled = true;
        call->ended = true;
        changed_.notify_all();
        throw CancelledError();
    }
    // A failure is ended here, since the caller never returns normally to end it.
    if (call->error) {
        call->ended = true;
        changed_.notify_all();
        std::rethrow_exception(call->error);
    }
    // A success returns with ended still false; the caller finishes its own work and ends it.
    return call;
}

static void writeResult(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A file that cannot be opened is skipped without error.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

QString FakeEngine::transfer(std::shared_ptr<Call> c, std::stop_token stop)
{
    enter(c, stop);
    // enter() has released the lock, so it is taken again for the write.
    std::lock_guard lock(mutex_);
    // With no reported media file, the result goes to the destination path.
    const QString file = c->resultFile.isEmpty() ? c->to : c->resultFile;
    writeResult(file, autoSucceed ? QByteArray("data") : pendingBytes_);
    c->ended = true;
    changed_.notify_all();
    return file;
}

namespace {

std::shared_ptr<FakeEngine::Call> transferCall(const DownloadSpec& spec, const QString& to, const QString& checkpoint,
                                               int connections, const ProgressHandler& onProgress)
{
    auto c = std::make_shared<FakeEngine::Call>();
    c->spec = spec;
    c->to = to;
    c->checkpoint = checkpoint;
    c->connections = connections;
    c->progress = onProgress;
    return c;
}

} // namespace

void FakeEngine::download(const DownloadSpec& spec, const QString& to, const QString& checkpoint, int connections,
                          TransferLimiter&, const ProgressHandler& onProgress, int, std::optional<PlacedFile>*,
                          std::stop_token stop)
{
    // The limiter, folder and placed-file arguments are not used.
    transfer(transferCall(spec, to, checkpoint, connections, onProgress), stop);
}

QString FakeEngine::downloadMedia(const DownloadSpec& spec, const QString& to, const QString& checkpointDirectory,
                                  const std::optional<QUrl>& variantURL, int connections, TransferLimiter&,
                                  const ProgressHandler& onProgress, int, std::optional<PlacedFile>*,
                                  std::stop_token stop)
{
    auto c = transferCall(spec, to, checkpointDirectory, connections, onProgress);
    c->variantURL = variantURL;
    c->media = true;
    return transfer(c, stop);
}

QList<MediaVariant> FakeEngine::variants(const DownloadSpec& spec, TransferLimiter&, std::stop_token stop)
{
    auto c = std::make_shared<Call>();
    c->spec = spec;
    c->inspection = true;
    enter(c, stop);
    std::lock_guard lock(mutex_);
    c->ended = true;
    changed_.notify_all();
    // Empty unless answerVariants set the list; succeed and autoSucceed leave it empty.
    return c->variants;
}

void FakeEngine::replaceSource(const DownloadSpec& old, const QString& checkpoint, const QUrl& newURL, TransferLimiter&,
                               std::stop_token stop)
{
    auto c = std::make_shared<Call>();
    c->spec = old;
    c->checkpoint = checkpoint;
    // The new URL is kept in variantURL.
    c->variantURL = newURL;
    enter(c, stop);
    std::lock_guard lock(mutex_);
    c->ended = true;
    changed_.notify_all();
}
