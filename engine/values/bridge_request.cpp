/*
 * Reads browser requests arriving as HTTP/1.x bytes and checks what they carry.
 * BridgeRequestParser::feed is called each time with the whole buffer received so far: it scans
 * for the end of the head, parses and caches the head once, and returns the request once the body
 * announced by Content-Length has arrived. The head rules are strict: CRLF only, no folded lines,
 * no Transfer-Encoding, and singleton headers at most once. extensionOrigin and authorized check a
 * parsed request, and decodeBridgeDownload validates the JSON body of a download hand-over.
 */
#include "engine/values/bridge_request.h"

#include "engine/values/errors.h"
#include "engine/values/http_token.h"

#include <QCryptographicHash>

namespace tolvern {

namespace {

[[noreturn]] void refuse(const char* why)
{
    throw FormatError(QStringLiteral("浏览器请求格式无效：%1").arg(QString::fromLatin1(why)));
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!http::isTokenChar(c))
            return false;
    return true;
}

bool isAsciiAlnumOrHyphen(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-';
}

QByteArrayView trimmedOws(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t'))
        v.chop(1);
    return v;
}

// Headers that must appear at most once: a second copy could make two readers of the same
// bytes disagree about the request.
bool isSingleton(const QByteArray& name)
{
    return name == "content-length" || name == "content-type" || name == "origin" || name == "authorization"
        || name == "host";
}

qsizetype contentLength(QByteArrayView value)
{
    // At most ten digits keeps n far below the qint64 limit before the size check; a sign, a space
    // or an empty value is refused.
    if (value.isEmpty() || value.size() > 10)
        refuse("Content-Length");
    qint64 n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            refuse("Content-Length");
        n = n * 10 + (c - '0');
    }
    if (n > BridgeRequest::kMaxBodyBytes)
        refuse("body too large");
    return qsizetype(n);
}

// Parses a complete head (request line and header lines, without the final blank line)
// and gives the request without its body plus the body's length.
BridgeRequest parseHead(QByteArrayView head, qsizetype* bodyLength)
{
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (true) {
        // Splits on CRLF only, because feed has already refused a lone CR or LF; the last line
        // carries no CRLF, since the head excludes the final blank line.
        const qsizetype end = head.indexOf(QByteArrayView("\r\n"), start);
        if (end < 0) {
            lines.append(head.sliced(start));
            break;
        }
        lines.append(head.sliced(start, end - start));
        start = end + 2;
    }

    // Request line: METHOD SP target SP version.
    const QByteArrayView requestLine = lines.front();
    const qsizetype sp1 = requestLine.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : requestLine.indexOf(' ', sp1 + 1);
    // The line must hold exactly two spaces; a missing or a third space refuses it.
    if (sp1 < 0 || sp2 < 0 || requestLine.indexOf(' ', sp2 + 1) >= 0)
        refuse("request line");
    const QByteArrayView method = requestLine.first(sp1);
    const QByteArrayView target = requestLine.sliced(sp1 + 1, sp2 - sp1 - 1);
    const QByteArrayView version = requestLine.sliced(sp2 + 1);
    if (!isToken(method))
        refuse("method");
    // Only origin-form targets are accepted: they start with '/' and hold only visible ASCII.
    if (target.isEmpty() || target.front() != '/' || target.size() > BridgeRequest::kMaxTargetBytes)
        refuse("target");
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E)
            refuse("target");
    }
    if (version != QByteArrayView("HTTP/1.1") && version != QByteArrayView("HTTP/1.0"))
        refuse("version");

    BridgeRequest request;
    request.method = QString::fromLatin1(method);
    request.path = QString::fromLatin1(target);

    if (lines.size() - 1 > BridgeRequest::kMaxHeaders)
        refuse("too many headers");
    std::optional<qsizetype> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines.at(i);
        // A line starting with a space or tab would continue the previous header, and folding is
        // refused.
        if (line.isEmpty() || line.front() == ' ' || line.front() == '\t')
            refuse("folded header");
        const qsizetype colon = line.indexOf(':');
        // colon <= 0 covers both a missing colon and an empty name.
        if (colon <= 0 || !isToken(line.first(colon)))
            refuse("header name");
        const QByteArrayView rawValue = line.sliced(colon + 1);
        for (char c : rawValue) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F)
                refuse("header value");
        }
        // Names are lowercased, so lookups and the singleton check ignore case.
        const QByteArray name = line.first(colon).toByteArray().toLower();
        const QByteArrayView value = trimmedOws(rawValue);
        // With Transfer-Encoding refused, the body length comes from Content-Length alone, or is 0
        // without it.
        if (name == "transfer-encoding")
            refuse("Transfer-Encoding");
        const QString key = QString::fromLatin1(name);
        auto existing = request.headers.find(key);
        if (existing != request.headers.end()) {
            if (isSingleton(name))
                refuse("repeated header");
            // A repeated list header is joined to the first value with ", ". Content-Length never
            // reaches this branch, so it is parsed only once.
            existing.value() += QStringLiteral(", ") + QString::fromLatin1(value);
            continue;
        }
        if (name == "content-length")
            length = contentLength(value);
        request.headers.insert(key, QString::fromLatin1(value));
    }
    *bodyLength = length.value_or(0);
    return request;
}

} // namespace

std::optional<BridgeRequest> BridgeRequestParser::feed(const QByteArray& buffer)
{
    if (!head_) {
        const qsizetype size = buffer.size();
        // The scan stops at kMaxHeadBytes, and scanned_ lets each call resume where the previous
        // one stopped.
        const qsizetype limit = std::min(size, BridgeRequest::kMaxHeadBytes);
        const char* data = buffer.constData();
        qsizetype i = scanned_;
        for (; i < limit; ++i) {
            const char c = data[i];
            if (c == '\r') {
                // A CR as the last byte leaves i on it, so the next call checks it again together
                // with its LF.
                if (i + 1 >= size)
                    break; // decided by the next byte
                if (data[i + 1] != '\n')
                    refuse("bare CR");
            } else if (c == '\n') {
                if (i == 0 || data[i - 1] != '\r')
                    refuse("bare LF");
                // The head ends at the LF of CRLF CRLF. For "GET / HTTP/1.1" followed by two
                // CRLFs, that LF is at index 17 and headEnd_ is 18, so parseHead gets the first 14
                // bytes: the request line alone.
                if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
                    headEnd_ = i + 1;
                    break;
                }
            }
        }
        scanned_ = i;
        if (headEnd_ < 0) {
            // A buffer that has reached the head limit without an end can never hold a valid head.
            if (size >= BridgeRequest::kMaxHeadBytes)
                refuse("head too large");
            return std::nullopt;
        }
        qsizetype bodyLength = 0;
        head_ = parseHead(QByteArrayView(data, headEnd_ - 4), &bodyLength);
        // head_ and total_ are kept, so later calls only wait for total_ bytes; bytes beyond
        // total_ stay out of the body.
        total_ = headEnd_ + bodyLength;
    }
    if (buffer.size() < total_)
        return std::nullopt;
    BridgeRequest request = *head_;
    request.body = buffer.mid(headEnd_, total_ - headEnd_);
    return request;
}

std::optional<BridgeRequest> BridgeRequest::parse(const QByteArray& bytes)
{
    return BridgeRequestParser().feed(bytes);
}

std::optional<QString> BridgeRequest::extensionOrigin() const
{
    const auto it = headers.find(QStringLiteral("origin"));
    if (it == headers.end())
        return std::nullopt;
    const QString& origin = it.value();
    // Accepted only with one of these schemes followed by a host of 1 to 64 ASCII letters, digits
    // or hyphens; the whole origin text is returned.
    static const char* const schemes[] = {"chrome-extension://", "moz-extension://", "safari-web-extension://"};
    for (const char* scheme : schemes) {
        const QLatin1String prefix(scheme);
        if (!origin.startsWith(prefix))
            continue;
        const QString host = origin.mid(prefix.size());
        if (host.isEmpty() || host.size() > 64)
            return std::nullopt;
        for (QChar c : host)
            if (c.unicode() > 0x7F || !isAsciiAlnumOrHyphen(char(c.unicode())))
                return std::nullopt;
        return origin;
    }
    return std::nullopt;
}

bool BridgeRequest::authorized(const QString& code) const
{
    if (code.isEmpty())
        return false;
    const auto it = headers.find(QStringLiteral("authorization"));
    if (it == headers.end())
        return false;
    const QByteArray value = it.value().toLatin1();
    const qsizetype space = value.indexOf(' ');
    // The scheme is matched without regard to case and must be followed by a space.
    if (space < 0 || value.first(space).toLower() != "bearer")
        return false;
    const QByteArrayView presented = trimmedOws(QByteArrayView(value).sliced(space + 1));
    // Comparing digests keeps the time independent of where the texts differ and of
    // their lengths.
    const QByteArray a = QCryptographicHash::hash(presented, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(code.toUtf8(), QCryptographicHash::Sha256);
    // Both digests are 32 bytes; every difference is ORed in rather than returning at the first
    // one.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}


namespace {

constexpr int kMaxDownloadHeaders = 128;
constexpr qsizetype kMaxDownloadHeaderBytes = 64 * 1024;
constexpr qsizetype kMaxInlineManifestBytes = 2 * 1024 * 1024;

bool acceptableHeaders(const QMap<QString, QString>& headers)
{
    // Forwarded headers are limited to at most 128 entries, names that are tokens, values without
    // CR, LF or NUL, and 64 KiB of UTF-8 across names and values together.
    if (headers.size() > kMaxDownloadHeaders)
        return false;
    qsizetype bytes = 0;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        if (!isToken(name))
            return false;
        for (char c : value)
            if (c == '\r' || c == '\n' || c == '\0')
                return false;
        bytes += name.size() + value.size();
    }
    return bytes <= kMaxDownloadHeaderBytes;
}

} // namespace

DownloadSpec decodeBridgeDownload(const QByteArray& body)
{
    DownloadSpec spec;
    try {
        // Any Error from the JSON or from validatedURL, whose result is not used, becomes the same
        // invalidDownload error.
        spec = DownloadSpec::fromJson(json::parseObject(body));
        spec.validatedURL();
    } catch (const Error&) {
        throw BridgeError::invalidDownload();
    }
    static const QStringList kinds = {QStringLiteral("file"), QStringLiteral("video"), QStringLiteral("audio"),
                                      QStringLiteral("hls"), QStringLiteral("dash")};
    // Requires a request ID, one of the five kinds, a title within kMaxBridgeTitleCharacters
    // graphemes, and acceptable headers when any are given; a media manifest may hold up to 2 MiB
    // of UTF-8.
    if (!spec.requestID || !kinds.contains(spec.kind) || graphemeCount(spec.title) > kMaxBridgeTitleCharacters
        || (spec.headers && !acceptableHeaders(*spec.headers)))
        throw BridgeError::invalidDownload();
    // Only HLS and DASH read a manifest; one sent with any other kind would only weigh on the
    // job list, so it goes here, before the hand-over is compared with earlier ones.
    if (!isMediaKind(spec.kind))
        spec.inlineManifest.reset();
    else if (spec.inlineManifest && spec.inlineManifest->toUtf8().size() > kMaxInlineManifestBytes)
        throw BridgeError::invalidDownload();
    return spec;
}

} // namespace tolvern
