#pragma once

#include "controller/app_controller.h"

#include <QByteArray>
#include <QList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// A media refresher the test settles: every call blocks until released (or cancelled), then
// optionally rewrites the checkpoint, then returns the result or throws the error.
class ScriptedRefresher : public std::enable_shared_from_this<ScriptedRefresher> {
public:
    struct Call {
        tolvern::DownloadSpec old;
        tolvern::DownloadSpec replacement;
        QString checkpoint;
        std::optional<QUrl> selectedVariantURL;
    };

    MediaRefresher function();

    int count() const;
    Call call(int i) const;
    // Lets every waiting and later call go on with this outcome.
    void release(std::optional<QUrl> result, std::exception_ptr error = {}, std::optional<QByteArray> rewrite = {});
    // Runs on the refresher's thread when a call arrives, before it waits.
    std::function<void(const Call&)> onCall;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    QList<Call> calls_;
    bool released_ = false;
    std::optional<QUrl> result_;
    std::exception_ptr error_;
    std::optional<QByteArray> rewrite_;
};
