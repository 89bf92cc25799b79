#include "secret_store.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <functional>
#include <qt6keychain/keychain.h>

namespace {

// One keychain call handed to the keychain thread; the caller waits on it.
struct Call {
    QMutex mutex;
    QWaitCondition changed;
    bool done = false;
    int status = 0;
    QByteArray data;

    void finish(int s, QByteArray d)
    {
        QMutexLocker lock(&mutex);
        status = s;
        data = std::move(d);
        done = true;
        changed.wakeAll();
    }
};

// The one thread every keychain job of the process runs on.
class KeychainThread {
public:
    KeychainThread()
    {
        thread_ = new QThread;
        thread_->setObjectName(QStringLiteral("keychain"));
        context_ = new QObject;
        context_->moveToThread(thread_);
        QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_->start();
    }

    ~KeychainThread()
    {
        thread_->quit();
        // A thread stuck in a back-end call is left to the end of the process: destroying a
        // running QThread would abort it.
        if (thread_->wait(QDeadlineTimer(5000)))
            delete thread_;
    }

    QThread* thread() const { return thread_; }
    QObject* context() const { return context_; }

private:
    QThread* thread_;
    QObject* context_;
};

Q_GLOBAL_STATIC(KeychainThread, keychainThread)

QKeychain::Job* prepared(QKeychain::Job* job, const QString& account)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

} // namespace

struct KeychainStore::Private {
    std::chrono::milliseconds timeout;

    // Runs `start` on the keychain thread and waits for the job it starts to report.
    SecretStore::ReadResult run(const std::function<void(std::shared_ptr<Call>)>& start) const
    {
        KeychainThread* holder = keychainThread();
        if (!holder || QThread::currentThread() == holder->thread())
            return {KeychainStore::kTimedOut, {}};
        auto call = std::make_shared<Call>();
        QMetaObject::invokeMethod(holder->context(), [call, start] { start(call); }, Qt::QueuedConnection);
        QMutexLocker lock(&call->mutex);
        const QDeadlineTimer deadline(timeout.count());
        while (!call->done) {
            if (!call->changed.wait(&call->mutex, deadline))
                break;
        }
        if (!call->done)
            return {KeychainStore::kTimedOut, {}};
        return {call->status, call->data};
    }
};

int KeychainStore::statusFromKeychainError(int error)
{
    if (error == QKeychain::NoError)
        return 0;
    if (error == QKeychain::EntryNotFound)
        return kItemNotFound;
    return -(100 + error);
}

KeychainStore::KeychainStore(std::chrono::milliseconds timeout) : d(new Private{timeout})
{
}

KeychainStore::~KeychainStore() = default;

KeychainStore& KeychainStore::shared()
{
    static KeychainStore store;
    return store;
}

SecretStore::ReadResult KeychainStore::read(const QString& service, const QString& account)
{
    return d->run([service, account](std::shared_ptr<Call> call) {
        auto* job = new QKeychain::ReadPasswordJob(service);
        prepared(job, account);
        QObject::connect(job, &QKeychain::Job::finished, [call, job] {
            const int status = statusFromKeychainError(job->error());
            call->finish(status, status == 0 ? job->binaryData() : QByteArray());
        });
        job->start();
    });
}

int KeychainStore::writeText(const QString& service, const QString& account, const QString& text)
{
    return d
        ->run([service, account, text](std::shared_ptr<Call> call) {
            auto* job = new QKeychain::WritePasswordJob(service);
            prepared(job, account);
            job->setTextData(text);
            QObject::connect(job, &QKeychain::Job::finished,
                             [call, job] { call->finish(statusFromKeychainError(job->error()), {}); });
            job->start();
        })
        .status;
}

int KeychainStore::remove(const QString& service, const QString& account)
{
    return d
        ->run([service, account](std::shared_ptr<Call> call) {
            auto* job = new QKeychain::DeletePasswordJob(service);
            prepared(job, account);
            QObject::connect(job, &QKeychain::Job::finished,
                             [call, job] { call->finish(statusFromKeychainError(job->error()), {}); });
            job->start();
        })
        .status;
}
