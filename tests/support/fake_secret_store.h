/*
 * Keeps secrets in a hash keyed by service and account joined with a slash. A nonzero readStatus
 * or writeStatus makes every read or write fail with that status before the hash is touched, and
 * reads and writes are counted even then.
 */
#pragma once

#include "bridge/pairing_key.h"
#include "platform/secret_store.h"

#include <QHash>

// A secret store in memory whose reads and writes fail with the status the test sets (a locked
// or unavailable keyring).
class FakeSecretStore : public SecretStore {
public:
    ReadResult read(const QString& service, const QString& account) override
    {
        ++reads;
        if (readStatus)
            return {readStatus, {}};
        const auto it = items.constFind(service + QLatin1Char('/') + account);
        if (it == items.constEnd())
            return {kItemNotFound, {}};
        return {0, *it};
    }
    int writeText(const QString& service, const QString& account, const QString& text) override
    {
        ++writes;
        if (writeStatus)
            return writeStatus;
        items.insert(service + QLatin1Char('/') + account, text.toUtf8());
        return 0;
    }
    int remove(const QString& service, const QString& account) override
    {
        // Removal ignores both failure statuses and is not counted.
        return items.remove(service + QLatin1Char('/') + account) ? 0 : kItemNotFound;
    }

    // The value writeText stored for account "browser" under PairingKey::kService, or an empty
    // array when there is none.
    QByteArray stored() const { return items.value(PairingKey::kService + QStringLiteral("/browser")); }

    QHash<QString, QByteArray> items;
    int readStatus = 0;
    int writeStatus = 0;
    int reads = 0;
    int writes = 0;
};
