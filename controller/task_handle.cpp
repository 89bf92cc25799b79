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

void TaskHandle::startDetached(std::function<std::function<void()>(std::stop_token)> body)
{
    abandonment_ = std::make_shared<Abandonment>();
    QPointer<TaskHandle> self(this);
    std::thread([self, abandonment = abandonment_, token = stop_.get_token(), body = std::move(body)]() {
        std::function<void()> ending;
        try {
            ending = body(token);
        } catch (...) {
            ending = nullptr;
        }
        std::lock_guard lock(abandonment->mutex);
        if (abandonment->abandoned)
            return;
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
    }).detach();
}

void TaskHandle::start(QThreadPool* pool, std::function<std::function<void()>(std::stop_token)> body)
{
    QPointer<TaskHandle> self(this);
    const std::stop_token token = stop_.get_token();
    pool->start([self, token, body = std::move(body)]() {
        std::function<void()> ending;
        try {
            ending = body(token);
        } catch (...) {
            ending = nullptr;
        }
        QMetaObject::invokeMethod(
            qApp ? static_cast<QObject*>(qApp) : nullptr,
            [self, ending]() {
                if (!self)
                    return;
                if (ending)
                    ending();
                self->finishNow();
            },
            Qt::QueuedConnection);
    });
}

void TaskHandle::finishNow()
{
    if (finished_)
        return;
    finished_ = true;
    Q_EMIT finished();
    deleteLater();
}
