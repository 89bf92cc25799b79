#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <stop_token>

// A cancellable piece of background work. The body runs on a pool thread with a stop token;
// its ending (a main-thread function) runs on the owner's thread, then `finished` fires.
// Cancel = request stop; "cancel and await" = cancel, then wait for `finished`.
class TaskHandle : public QObject {
    Q_OBJECT
public:
    explicit TaskHandle(QObject* parent = nullptr) : QObject(parent) {}

    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    bool isFinished() const { return finished_; }
    std::stop_token token() const { return stop_.get_token(); }

    // Runs `body` on `pool`; `body` returns the function to run on this handle's thread
    // when the work is done (it must not throw). The handle deletes itself after `finished`.
    void start(QThreadPool* pool, std::function<std::function<void()>(std::stop_token)> body);

    // Marks the task done without running anything (used when a start is abandoned).
    void finishNow();

Q_SIGNALS:
    void finished();

private:
    std::stop_source stop_;
    bool finished_ = false;
};
