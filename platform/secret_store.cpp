#include "secret_store.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <dlfcn.h>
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

// The keychain library reaches the Secret Service through libsecret's password calls, and
// libsecret keeps the service proxy those calls use, with the session it opened on the first
// one, for the life of the process. It forgets a proxy when the service's name vanishes only
// for the one secret_service_get() hands out, not for this one: once the keyring daemon was
// restarted, every call fails ("The session wrapping the secret does not exist") until the
// program ends. Dropping the proxy makes the next call open one with the daemon that is there
// now. Runs on the keychain thread, whose event loop the proxy was made on. Looked up at run
// time in the copy the keychain library loaded, never loading one: without it there is
// nothing to drop.
void dropSecretServiceConnection()
{
    void* library = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return;
    using Disconnect = void (*)();
    if (const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "secret_service_disconnect")))
        disconnect();
    ::dlclose(library);
}

// Whether a failed call may succeed through a new connection. An answer of the keyring that
// is there (no such item; access refused, where a second try would ask the user again) stays
// the same; a call that timed out may still be running, and the keychain runs one job at a
// time, so a second one would only wait behind it.
bool worthRetrying(int status)
{
    switch (status) {
    case 0:
    case SecretStore::kItemNotFound:
    case KeychainStore::kTimedOut:
    case -(100 + QKeychain::AccessDeniedByUser):
    case -(100 + QKeychain::AccessDenied):
        return false;
    default:
        return true;
    }
}

QKeychain::Job* prepared(QKeychain::Job* job, const QString& account)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

} // namespace

struct KeychainStore::Private {
    using Start = std::function<void(std::shared_ptr<Call>)>;

    std::chrono::milliseconds timeout;

    // Runs `start` on the keychain thread and waits for the job it starts to report; a failure
    // a new connection may cure is tried once more on one, within the same time.
    SecretStore::ReadResult run(const Start& start) const
    {
        KeychainThread* holder = keychainThread();
        if (!holder || QThread::currentThread() == holder->thread())
            return {KeychainStore::kTimedOut, {}};
        const QDeadlineTimer deadline(timeout.count());
        const SecretStore::ReadResult first = attempt(*holder, start, deadline, false);
        if (!worthRetrying(first.status))
            return first;
        return attempt(*holder, start, deadline, true);
    }

    static SecretStore::ReadResult attempt(const KeychainThread& holder, const Start& start,
                                           const QDeadlineTimer& deadline, bool reconnect)
    {
        auto call = std::make_shared<Call>();
        QMetaObject::invokeMethod(
            holder.context(),
            [call, start, reconnect] {
                if (reconnect)
                    dropSecretServiceConnection();
                start(call);
            },
            Qt::QueuedConnection);
        QMutexLocker lock(&call->mutex);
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
