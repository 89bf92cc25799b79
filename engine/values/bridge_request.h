#pragma once

#include "engine/values/download_spec.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>

namespace tolvern {

// One HTTP/1.1 request received by the loopback bridge.
//
// The parser is deliberately strict: CRLF line endings only, a request line
// "METHOD SP /target SP HTTP/1.x", token header names without folding, no
// Transfer-Encoding, at most one Content-Length (1 to 10 digits, at most 8 MiB) and no
// repeated Host, Origin, Authorization or Content-Type. Anything else throws FormatError.
struct BridgeRequest {
    // Limits shared with the bridge and its tests.
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
    static constexpr int kMaxHeaders = 64;
    static constexpr qsizetype kMaxTargetBytes = 2 * 1024;
    static constexpr qsizetype kMaxBodyBytes = 8 * 1024 * 1024;

    QString method;
    QString path;
    // Lower-case names; values trimmed; repeated headers joined with ", ".
    QMap<QString, QString> headers;
    QByteArray body;

    // nullopt while `bytes` holds only a prefix of a request; bytes after the body are ignored.
    static std::optional<BridgeRequest> parse(const QByteArray& bytes);

    // The Origin header when it names a browser extension (chrome-extension://,
    // moz-extension:// or safari-web-extension:// followed by a plain host), verbatim.
    std::optional<QString> extensionOrigin() const;

    // True when the request carries "Authorization: Bearer <code>" with this code.
    // The comparison takes the same time whatever the presented value; an empty code
    // never matches.
    bool authorized(const QString& code) const;
};

// Parses a request that arrives in pieces without rescanning what was already seen:
// feed() is called with the whole buffer each time it grew (the buffer only ever grows).
// Throws FormatError as soon as the bytes cannot become a valid request.
class BridgeRequestParser {
public:
    std::optional<BridgeRequest> feed(const QByteArray& buffer);

private:
    qsizetype scanned_ = 0;
    qsizetype headEnd_ = -1;
    qsizetype total_ = -1;
    std::optional<BridgeRequest> head_;
};

// The longest title a hand-over may carry, in user-perceived characters.
inline constexpr qsizetype kMaxBridgeTitleCharacters = 512;

// The download described by a bridge POST body, checked the way the bridge takes it:
// url, title and kind are strings; sourceURL and inlineManifest strings or null;
// headers an object of strings or null; requestID a UUID string; unknown keys ignored.
// Then the link must be valid, requestID present, kind one of file, video, audio, hls,
// dash, the title at most 512 user-perceived characters, and the headers at most 128
// token-named entries of at most 64 KiB in all without CR, LF or NUL. An inline manifest is
// dropped unless the kind is hls or dash, and refused above 2 MiB (UTF-8).
// Throws BridgeError::invalidDownload.
DownloadSpec decodeBridgeDownload(const QByteArray& body);

} // namespace tolvern
