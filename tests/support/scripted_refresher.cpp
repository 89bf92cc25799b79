/*
 * Builds a refresher callable that records each call under the mutex, wakes waiters, then blocks
 * until release() stores an outcome or the stop token fires. The callable keeps a shared_ptr to
 * the object, so the object must already be owned by a shared_ptr when function() runs, and it
 * stays alive while any copy of the callable exists.
 */
#include "scripted_refresher.h"

#include "engine/values/errors.h"
#include "engine/records/record_writer.h"

using namespace tolvern;

MediaRefresher ScriptedRefresher::function()
{
    std::shared_ptr<ScriptedRefresher> self = shared_from_this();
    return [self](const DownloadSpec& old, const DownloadSpec& replacement, const QString& checkpoint,
                  const std::optional<QUrl>& variant, std::stop_token stop) -> std::optional<QUrl> {
        const Call call{old, replacement, checkpoint, variant};
        if (self->onCall)
            self->onCall(call);
        std::unique_lock lock(self->mutex_);
        self->calls_.append(call);
        self->changed_.notify_all();
        // A stop request with no release leaves released_ false and ends in CancelledError. Once
        // released, later calls skip the wait entirely.
        self->changed_.wait(lock, stop, [&] { return self->released_; });
        if (!self->released_)
            throw CancelledError();
        if (self->rewrite_)
            writeJobRecords(*self->rewrite_, checkpoint);
        if (self->error_)
            std::rethrow_exception(self->error_);
        return self->result_;
    };
}

int ScriptedRefresher::count() const
{
    std::lock_guard lock(mutex_);
    return int(calls_.size());
}

ScriptedRefresher::Call ScriptedRefresher::call(int i) const
{
    std::lock_guard lock(mutex_);
    return calls_.value(i);
}

void ScriptedRefresher::release(std::optional<QUrl> result, std::exception_ptr error, std::optional<QByteArray> rewrite)
{
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        result_ = std::move(result);
        error_ = error;
        rewrite_ = std::move(rewrite);
    }
    changed_.notify_all();
}
