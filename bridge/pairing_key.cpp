/*
 * Keeps the browser pairing code in a secret store. rotate turns 32 random bytes into 64
 * lower-case hex digits, wipes the bytes and writes the code over any stored one. readOrCreate
 * calls rotate only when the store reports the item missing; otherwise it returns the stored text
 * after checking it. The no-argument forms use the shared keychain and getrandom.
 */
#include "pairing_key.h"

#include "engine/values/bridge_request.h"
#include "platform/secret_store.h"

#include <QStringDecoder>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

const QString PairingKey::kService = QStringLiteral("com.morvane.app.pairing");
const QString PairingKey::kAccount = QStringLiteral("browser");

namespace {

constexpr std::size_t kCodeBytes = 32;
constexpr qsizetype kShortestStoredCode = 32;

void wipe(void* data, std::size_t size)
{
    // Volatile writes cannot be dropped as dead stores, so the zeroing really happens.
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

} // namespace

QString PairingKey::KeyError::description() const
{
    if (kind_ == Kind::random)
        return QStringLiteral("无法生成安全配对码。");
    return QStringLiteral("无法访问钥匙串（%1），浏览器连接暂未启用。").arg(status_);
}

bool PairingKey::systemRandom(unsigned char* buffer, std::size_t size)
{
    while (true) {
        // Only EINTR retries; a short read answers false rather than topping up the buffer.
        const ssize_t n = ::getrandom(buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n == ssize_t(size);
    }
}

QString PairingKey::rotate(SecretStore& store, const QString& service, const RandomSource& random)
{
    std::array<unsigned char, kCodeBytes> bytes{};
    if (!random(bytes.data(), bytes.size())) {
        // The buffer may be partly filled, so it is wiped before throwing too.
        wipe(bytes.data(), bytes.size());
        throw KeyError::random();
    }
    static const char digits[] = "0123456789abcdef";
    QString code;
    code.reserve(int(kCodeBytes * 2));
    // Each byte becomes two digits, high nibble first: 0xA7 gives "a7".
    for (unsigned char b : bytes) {
        code += QLatin1Char(digits[b >> 4]);
        code += QLatin1Char(digits[b & 0x0F]);
    }
    wipe(bytes.data(), bytes.size());
    const int status = store.writeText(service, kAccount, code);
    if (status != 0)
        throw KeyError::unavailable(status);
    return code;
}

QString PairingKey::readOrCreate(SecretStore& store, const QString& service, const RandomSource& random)
{
    const SecretStore::ReadResult stored = store.read(service, kAccount);
    // Any other read failure throws, so an existing code is never overwritten by a new one.
    if (stored.status == SecretStore::kItemNotFound)
        return rotate(store, service, random);
    if (stored.status != 0)
        throw KeyError::unavailable(stored.status);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(stored.data);
    // The read itself succeeded here, so the error carries status 0.
    if (decoder.hasError() || tolvern::graphemeCount(text) < kShortestStoredCode)
        throw KeyError::unavailable(0);
    return text;
}

QString PairingKey::readOrCreate()
{
    return readOrCreate(KeychainStore::shared(), kService, &systemRandom);
}

QString PairingKey::rotate()
{
    return rotate(KeychainStore::shared(), kService, &systemRandom);
}
