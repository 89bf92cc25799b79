#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>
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

    // Runs `body` on a thread of its own that nobody waits for: the owner may go (and the
    // process end) while the body still blocks. Once this handle is gone, the body's result
    // is dropped on that thread and nothing reaches the owner.
    void startDetached(std::function<std::function<void()>(std::stop_token)> body);

    // Marks the task done without running anything (used when a start is abandoned).
    void finishNow();

    ~TaskHandle() override;

Q_SIGNALS:
    void finished();

private:
    struct Abandonment;
    // Runs `ending` and then finishNow() on the main thread, unless the handle is gone by then.
    static void handBack(QPointer<TaskHandle> self, std::function<void()> ending);
    std::stop_source stop_;
    bool finished_ = false;
    std::shared_ptr<Abandonment> abandonment_;
};
