#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>

// A per-user store of small secrets, one item per (service, account). Statuses: 0 for
// success, kItemNotFound when there is no such item, any other negative number for a
// failure of the store. Calls block; they may come from any thread.
class SecretStore {
public:
    static constexpr int kItemNotFound = -25300;

    struct ReadResult {
        int status = 0;
        QByteArray data;
    };

    virtual ~SecretStore() = default;
    virtual ReadResult read(const QString& service, const QString& account) = 0;
    // Creates the item or replaces its value.
    virtual int writeText(const QString& service, const QString& account, const QString& text) = 0;
    virtual int remove(const QString& service, const QString& account) = 0;
};

// The desktop's Secret Service through QtKeychain. Every job runs on one long-lived thread
// of its own (the library binds its job queue to the first thread that uses it, and its
// back-end may block on D-Bus), never with the clear-text fallback. A call that gets no
// answer within the timeout (an unlock prompt nobody answers) fails with kTimedOut, a
// number QtKeychain itself never gives. A call that fails otherwise, neither for want of
// the item nor refused, is tried once more on a new connection to the Secret Service (it
// may have been restarted since the last call), within the same timeout.
class KeychainStore : public SecretStore {
public:
    // QtKeychain's own error numbers n become -(100 + n).
    static int statusFromKeychainError(int error);
    static constexpr int kTimedOut = -199;
    static constexpr std::chrono::milliseconds kDefaultTimeout{120000};

    explicit KeychainStore(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~KeychainStore() override;

    // The store of the application.
    static KeychainStore& shared();

    ReadResult read(const QString& service, const QString& account) override;
    int writeText(const QString& service, const QString& account, const QString& text) override;
    int remove(const QString& service, const QString& account) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
