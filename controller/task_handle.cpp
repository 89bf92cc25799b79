#include "task_handle.h"

#include <QCoreApplication>
#include <QMetaObject>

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
