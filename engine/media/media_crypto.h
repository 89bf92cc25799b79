#pragma once

// SHA-256 and AES-128-CBC (PKCS#7 padding) over OpenSSL's EVP interface, fed in pieces as the
// bytes arrive.

#include <QByteArray>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tolvern::media {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset();
    void update(const char* data, size_t size);
    QByteArray finish(); // 32 bytes; reset() before reuse

    static QByteArray of(const QByteArray& data);

private:
    EVP_MD_CTX* ctx_;
};

class AesDecryptor {
public:
    AesDecryptor();
    ~AesDecryptor();
    AesDecryptor(const AesDecryptor&) = delete;
    AesDecryptor& operator=(const AesDecryptor&) = delete;

    // `key` and `iv` are 16 bytes each.
    void start(const QByteArray& key, const QByteArray& iv);
    // Appends the plain text decrypted so far to `out`.
    void update(const char* data, size_t size, QByteArray& out);
    // Appends the last block; throws FormatError when the padding is wrong (wrong key or
    // damaged data).
    void finish(QByteArray& out);

private:
    EVP_CIPHER_CTX* ctx_;
};

} // namespace tolvern::media
