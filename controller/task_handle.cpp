#include "task_handle.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <mutex>
#include <thread>

// Tells a detached body whether its handle still exists; the handle's destructor and the
// body's hand-back take the mutex, so a hand-back is either posted before the handle goes
// or not at all.
struct TaskHandle::Abandonment {
    std::mutex mutex;
    bool abandoned = false;
};

TaskHandle::~TaskHandle()
{
    if (abandonment_) {
        std::lock_guard lock(abandonment_->mutex);
        abandonment_->abandoned = true;
    }
}

namespace {

using Body = std::function<std::function<void()>(std::stop_token)>;

// Runs the body (on the caller's thread) and gives its ending; a body that throws has none.
std::function<void()> run(const Body& body, std::stop_token token)
{
    try {
        return body(token);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void TaskHandle::handBack(QPointer<TaskHandle> self, std::function<void()> ending)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, ending]() {
            if (!self)
                return;
            if (ending)
                ending();
            self->finishNow();
        },
        Qt::QueuedConnection);
}

void TaskHandle::start(QThreadPool* pool, std::function<std::function<void()>(std::stop_token)> body)
{
    QPointer<TaskHandle> self(this);
    pool->start([self, token = stop_.get_token(), body = std::move(body)]() { handBack(self, run(body, token)); });
}

void TaskHandle::startDetached(std::function<std::function<void()>(std::stop_token)> body)
{
    abandonment_ = std::make_shared<Abandonment>();
    QPointer<TaskHandle> self(this);
    std::thread([self, abandonment = abandonment_, token = stop_.get_token(), body = std::move(body)]() {
        std::function<void()> ending = run(body, token);
        std::lock_guard lock(abandonment->mutex);
        if (!abandonment->abandoned)
            handBack(self, std::move(ending));
    }).detach();
}

void TaskHandle::finishNow()
{
    if (finished_)
        return;
    finished_ = true;
    Q_EMIT finished();
    deleteLater();
}
