#pragma once

#include "engine/values/errors.h"

#include <QString>
#include <cstddef>
#include <functional>

class SecretStore;

// The pairing code the browser extension must present: 64 lower-case hex digits of 32
// random bytes, kept in the user's secret store (service "com.morvane.app.pairing",
// account "browser") and nowhere else. Never logged, never part of an error text.
class PairingKey {
public:
    class KeyError : public tolvern::Error {
    public:
        enum class Kind { unavailable, random };
        static KeyError unavailable(qint32 status) { return KeyError(Kind::unavailable, status); }
        static KeyError random() { return KeyError(Kind::random, 0); }
        Kind kind() const { return kind_; }
        qint32 status() const { return status_; }
        QString description() const override;

    private:
        KeyError(Kind kind, qint32 status) : kind_(kind), status_(status) {}
        Kind kind_;
        qint32 status_;
    };

    // Fills the buffer completely or answers false.
    using RandomSource = std::function<bool(unsigned char* buffer, std::size_t size)>;

    static const QString kService;
    static const QString kAccount;

    // The stored code, created when there is none. Blocking; never call it on the main thread.
    static QString readOrCreate();
    // A new code, stored in place of the old one. Blocking.
    static QString rotate();

    static QString readOrCreate(SecretStore& store, const QString& service, const RandomSource& random);
    static QString rotate(SecretStore& store, const QString& service, const RandomSource& random);

    // getrandom(2), retried when interrupted; a short read or an error answers false.
    static bool systemRandom(unsigned char* buffer, std::size_t size);
};
