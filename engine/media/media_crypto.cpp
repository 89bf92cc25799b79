/*
 * Wraps OpenSSL EVP contexts for incremental SHA-256 hashing and AES-128-CBC decryption. Each
 * object owns its context from construction to destruction and turns a failing EVP call into an
 * exception. A digest runs reset, then update any number of times, then finish. A decryptor runs
 * start, update and finish for each segment, and since start resets the context, one object can
 * serve many segments.
 */
#include "engine/media/media_crypto.h"

#include "engine/values/errors.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace tolvern::media {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new())
{
    // The context is null only when allocation failed.
    if (!ctx_)
        throw std::bad_alloc();
    // The digest is ready for update() as soon as it is constructed.
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx_);
}

void Sha256::reset()
{
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 init failed");
}

void Sha256::update(const char* data, size_t size)
{
    // Empty input skips the EVP call.
    if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

QByteArray Sha256::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    // EVP sets `length`, which is 32 for SHA-256.
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

QByteArray Sha256::of(const QByteArray& data)
{
    Sha256 h;
    h.update(data.constData(), size_t(data.size()));
    return h.finish();
}

AesDecryptor::AesDecryptor() : ctx_(EVP_CIPHER_CTX_new())
{
    if (!ctx_)
        throw std::bad_alloc();
}

AesDecryptor::~AesDecryptor()
{
    EVP_CIPHER_CTX_free(ctx_);
}

void AesDecryptor::start(const QByteArray& key, const QByteArray& iv)
{
    if (key.size() != 16 || iv.size() != 16)
        throw FormatError(QStringLiteral("AES-128 密钥或 IV 的长度不是 16 字节。"));
    // Discards any state left by the previous segment, including an unfinished block.
    EVP_CIPHER_CTX_reset(ctx_);
    if (EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData()))
        != 1)
        throw FormatError(QStringLiteral("无法初始化 AES-128 解密。"));
}

void AesDecryptor::update(const char* data, size_t size, QByteArray& out)
{
    while (size > 0) {
        // Input goes in pieces of at most 1 MiB so that the length fits EVP's int parameter.
        const int chunk = int(std::min<size_t>(size, 1 << 20));
        const qsizetype at = out.size();
        // CBC decryption can emit up to one block more than its input, because it releases a block
        // it held back from the previous call.
        out.resize(at + chunk + 16);
        int written = 0;
        if (EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data() + at), &written,
                              reinterpret_cast<const unsigned char*>(data), chunk)
            != 1)
            throw FormatError(QStringLiteral("AES-128 解密失败。"));
        // The output shrinks to what was written; the last block is held back for the padding
        // check in finish().
        out.resize(at + written);
        data += chunk;
        size -= size_t(chunk);
    }
}

void AesDecryptor::finish(QByteArray& out)
{
    const qsizetype at = out.size();
    out.resize(at + 16);
    int written = 0;
    if (EVP_DecryptFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data() + at), &written) != 1) {
        // On bad padding `out` is restored to its earlier size, so nothing undecrypted is left
        // appended.
        out.resize(at);
        throw FormatError(QStringLiteral("分段解密失败：密钥不对或数据已损坏。"));
    }
    out.resize(at + written);
}

} // namespace tolvern::media
