/*
 * Tests the bridge's HTTP request parser and its download decoder. BridgeRequest::parse returns an
 * empty result while the bytes are still incomplete, a request once the head and its
 * Content-Length body have arrived, and throws FormatError for malformed or oversized input.
 * BridgeRequestParser must agree with it when fed a growing prefix. decodeBridgeDownload turns a
 * JSON body into a DownloadSpec or throws BridgeError, and data-driven rows pair each input with
 * whether it must be accepted.
 */
#include "engine/values/bridge_request.h"
#include "engine/values/errors.h"

#include <QtTest>

using namespace tolvern;

namespace {

// Heads are written with \n and every LF is converted to CRLF, because the parser refuses a bare
// LF.
QByteArray crlf(const char* text)
{
    return QByteArray(text).replace("\n", "\r\n");
}

// X-Twice appears twice, with different case and padding spaces. Content-Length 11 matches the
// 11-byte body {"url":"x"}.
const QByteArray kPost = crlf("POST /v1/downloads HTTP/1.1\n"
                              "Host: 127.0.0.1:17864\n"
                              "Content-Type: application/json\n"
                              "X-Twice: a\n"
                              "x-twice:  b \n"
                              "Content-Length: 11\n"
                              "\n")
    + "{\"url\":\"x\"}";

QByteArray downloadBody(const QString& title = QStringLiteral("clip"), const QString& kind = QStringLiteral("video"))
{
    QJsonObject o{{"url", "https://example.com/a.mp4"},
                  {"title", title},
                  {"kind", kind},
                  {"requestID", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

class TestBridgeRequest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parsesFields()
    {
        // Bytes past Content-Length are ignored; the body is exactly the 11 declared bytes.
        const auto request = BridgeRequest::parse(kPost + "trailing bytes are not read");
        QVERIFY(request);
        QCOMPARE(request->method, QStringLiteral("POST"));
        QCOMPARE(request->path, QStringLiteral("/v1/downloads"));
        QCOMPARE(request->body, QByteArray("{\"url\":\"x\"}"));
        // Header names are keyed in lower case. Repeated names are trimmed and joined in order
        // with ", ", so "a" and " b " become "a, b".
        QCOMPARE(request->headers.value("host"), QStringLiteral("127.0.0.1:17864"));
        QCOMPARE(request->headers.value("content-type"), QStringLiteral("application/json"));
        QCOMPARE(request->headers.value("x-twice"), QStringLiteral("a, b"));
        // Four distinct names: host, content-type, x-twice and content-length.
        QCOMPARE(request->headers.size(), 4);
    }

    void keepsTargetVerbatim()
    {
        // The target keeps its percent escape and fragment as sent, HTTP/1.0 is accepted, and
        // without Content-Length the body is empty.
        const auto request = BridgeRequest::parse(crlf("GET /v1/status?x=%41#f HTTP/1.0\n\n"));
        QVERIFY(request);
        QCOMPARE(request->path, QStringLiteral("/v1/status?x=%41#f"));
        QVERIFY(request->body.isEmpty());
    }

    // Every proper prefix is incomplete, whether given whole or grown one byte at a time.
    void prefixesAreIncomplete()
    {
        // Each feed call here receives the whole prefix so far, not only the newest byte.
        BridgeRequestParser incremental;
        for (qsizetype n = 0; n < kPost.size(); ++n) {
            // n runs from 0 to size minus 1, so both the empty input and the request missing only
            // its last body byte count as incomplete.
            QVERIFY2(!BridgeRequest::parse(kPost.left(n)), qPrintable(QString::number(n)));
            QVERIFY(!incremental.feed(kPost.left(n)));
        }
        const auto whole = incremental.feed(kPost);
        QVERIFY(whole);
        QCOMPARE(whole->body, QByteArray("{\"url\":\"x\"}"));
        // The incremental result must carry the same header map as a one-shot parse.
        QCOMPARE(whole->headers, BridgeRequest::parse(kPost)->headers);
    }

    void refusesMalformed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // A LF without a CR, or a CR without a LF, is refused as soon as it appears, even before
        // the head ends, as "GET / HTTP/1.1\nHost" shows.
        QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\n\n");
        QTest::newRow("bare LF early") << QByteArray("GET / HTTP/1.1\nHost");
        QTest::newRow("bare CR") << QByteArray("GET / HTTP/1.1\rX");
        QTest::newRow("LF in header") << crlf("GET / HTTP/1.1\nA: b\rc\n\n");
        // The request line must be a token method, one space, a target starting with "/", one
        // space and an upper-case HTTP/1 version.
        QTest::newRow("empty request line") << crlf("\nGET / HTTP/1.1\n\n");
        QTest::newRow("two spaces") << crlf("GET  / HTTP/1.1\n\n");
        QTest::newRow("no version") << crlf("GET /\n\n");
        QTest::newRow("HTTP/2") << crlf("GET / HTTP/2.0\n\n");
        QTest::newRow("lower-case version") << crlf("GET / http/1.1\n\n");
        QTest::newRow("method not a token") << crlf("G(T / HTTP/1.1\n\n");
        QTest::newRow("absolute target") << crlf("GET http://x/ HTTP/1.1\n\n");
        QTest::newRow("asterisk target") << crlf("OPTIONS * HTTP/1.1\n\n");
        QTest::newRow("non-ASCII target") << crlf("GET /\xC3\xA9 HTTP/1.1\n\n");
        // With the leading slash the target is kMaxTargetBytes + 1 bytes, one past the limit.
        QTest::newRow("target too long")
            << crlf("GET /") + QByteArray(BridgeRequest::kMaxTargetBytes, 'a') + crlf(" HTTP/1.1\n\n");
        // Folded lines, a space before the colon, a missing colon and an empty name are all
        // refused.
        QTest::newRow("folded header") << crlf("GET / HTTP/1.1\nA: b\n c\n\n");
        QTest::newRow("space before colon") << crlf("GET / HTTP/1.1\nHost : x\n\n");
        QTest::newRow("no colon") << crlf("GET / HTTP/1.1\nHost\n\n");
        QTest::newRow("empty name") << crlf("GET / HTTP/1.1\n: x\n\n");
        // NUL and DEL bytes in a header value are refused.
        QTest::newRow("NUL in value") << crlf("GET / HTTP/1.1\nA: b") + QByteArray(1, '\0') + crlf("\n\n");
        QTest::newRow("DEL in value") << crlf("GET / HTTP/1.1\nA: b\x7f\n\n");
        // Any Transfer-Encoding is refused, identity included, so the body length comes only from
        // Content-Length.
        QTest::newRow("transfer-encoding") << crlf("POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n");
        QTest::newRow("transfer-encoding identity") << crlf("POST / HTTP/1.1\nTransfer-Encoding: identity\n\n");
        // Content-Length, Host, Origin, Authorization and Content-Type may each appear only once,
        // whatever the case and even when the values are equal.
        QTest::newRow("two content-lengths")
            << crlf("POST / HTTP/1.1\nContent-Length: 1\ncontent-length: 1\n\nx");
        QTest::newRow("two hosts") << crlf("GET / HTTP/1.1\nHost: a\nHost: a\n\n");
        QTest::newRow("two origins") << crlf("GET / HTTP/1.1\nOrigin: a\nOrigin: b\n\n");
        QTest::newRow("two authorizations") << crlf("GET / HTTP/1.1\nAuthorization: a\nAuthorization: b\n\n");
        QTest::newRow("two content-types") << crlf("GET / HTTP/1.1\nContent-Type: a\nContent-Type: b\n\n");
        // Content-Length must be plain decimal digits, at most 10 of them. There may be no sign,
        // list or empty value, and 11 digits are refused even though they equal 1.
        QTest::newRow("signed length") << crlf("POST / HTTP/1.1\nContent-Length: +1\n\nx");
        QTest::newRow("list length") << crlf("POST / HTTP/1.1\nContent-Length: 1, 1\n\nx");
        QTest::newRow("empty length") << crlf("POST / HTTP/1.1\nContent-Length: \n\n");
        QTest::newRow("11 digits") << crlf("POST / HTTP/1.1\nContent-Length: 00000000001\n\nx");
        // 8388609 is kMaxBodyBytes (8388608, as limitsAreInclusive shows) plus one. It is refused
        // from the head alone, before any body arrives.
        QTest::newRow("body over 8 MiB") << crlf("POST / HTTP/1.1\nContent-Length: 8388609\n\n");
        QByteArray many = crlf("GET / HTTP/1.1\n");
        // i runs from 0 through kMaxHeaders inclusive, giving kMaxHeaders + 1 headers.
        for (int i = 0; i <= BridgeRequest::kMaxHeaders; ++i)
            many += "X-" + QByteArray::number(i) + ": 1\r\n";
        QTest::newRow("65 headers") << many + "\r\n";
        // Refused once 16 KiB have arrived without the end of the head; the rest is never needed.
        QTest::newRow("head over 16 KiB")
            << crlf("GET / HTTP/1.1\nX-Big: ") + QByteArray(BridgeRequest::kMaxHeadBytes, 'a');
    }
    void refusesMalformed()
    {
        QFETCH(QByteArray, bytes);
        // Every row must throw FormatError rather than report the input as incomplete.
        QVERIFY_THROWS_EXCEPTION(FormatError, BridgeRequest::parse(bytes));
    }

    void limitsAreInclusive()
    {
        // Exactly kMaxHeaders headers pass, one fewer than the refused row.
        QByteArray sixtyFour = crlf("GET / HTTP/1.1\n");
        for (int i = 0; i < BridgeRequest::kMaxHeaders; ++i)
            sixtyFour += "X-" + QByteArray::number(i) + ": 1\r\n";
        QVERIFY(BridgeRequest::parse(sixtyFour + "\r\n"));

        const QByteArray start = crlf("GET / HTTP/1.1\nX-Big: ");
        // The 4 subtracted bytes are the CRLF ending X-Big and the blank line, so the whole head
        // is exactly kMaxHeadBytes.
        const QByteArray exact = start + QByteArray(BridgeRequest::kMaxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
        QCOMPARE(exact.size(), BridgeRequest::kMaxHeadBytes);
        QVERIFY(BridgeRequest::parse(exact));
        QByteArray over = exact;
        // One extra 'a' inside the value makes the head kMaxHeadBytes + 1.
        over.insert(start.size(), 'a');
        QVERIFY_THROWS_EXCEPTION(FormatError, BridgeRequest::parse(over));

        const QByteArray maxBody = crlf("POST / HTTP/1.1\nContent-Length: 8388608\n\n");
        // A head announcing the largest allowed body is incomplete, not refused, until all
        // kMaxBodyBytes body bytes have arrived.
        QVERIFY(!BridgeRequest::parse(maxBody));
        const auto full = BridgeRequest::parse(maxBody + QByteArray(BridgeRequest::kMaxBodyBytes, 'b'));
        QVERIFY(full);
        QCOMPARE(full->body.size(), BridgeRequest::kMaxBodyBytes);
        // Ten zeros fall within the digit limit and mean an empty body.
        QVERIFY(BridgeRequest::parse(crlf("POST / HTTP/1.1\nContent-Length: 0000000000\n\n")));
    }

    void extensionOrigin_data()
    {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("accepted");
        // The rows show lower-case chrome-extension, moz-extension and safari-web-extension
        // schemes accepted with a host of 1 to 64 characters. A path, port, trailing slash, dot,
        // non-ASCII byte or other casing is refused.
        QTest::newRow("chrome") << QByteArray("chrome-extension://abcdefghijklmnopabcdefghijklmnop") << true;
        QTest::newRow("firefox") << QByteArray("moz-extension://0f8fad5b-d9cb-469f-a165-70867728950e") << true;
        QTest::newRow("safari") << QByteArray("safari-web-extension://ABC-123") << true;
        QTest::newRow("64 characters") << "chrome-extension://" + QByteArray(64, 'a') << true;
        QTest::newRow("65 characters") << "chrome-extension://" + QByteArray(65, 'a') << false;
        QTest::newRow("empty host") << QByteArray("chrome-extension://") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("web page") << QByteArray("https://example.com") << false;
        QTest::newRow("trailing slash") << QByteArray("chrome-extension://abc/") << false;
        QTest::newRow("port") << QByteArray("chrome-extension://abc:1") << false;
        QTest::newRow("path") << QByteArray("chrome-extension://abc/x") << false;
        QTest::newRow("upper-case scheme") << QByteArray("Chrome-Extension://abc") << false;
        QTest::newRow("dot") << QByteArray("chrome-extension://a.b") << false;
        QTest::newRow("non-ASCII") << QByteArray("chrome-extension://\xC3\xA9") << false;
        QTest::newRow("look-alike scheme") << QByteArray("xchrome-extension://abc") << false;
    }
    void extensionOrigin()
    {
        QFETCH(QByteArray, origin);
        QFETCH(bool, accepted);
        const auto request = BridgeRequest::parse("GET / HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(request->extensionOrigin().has_value(), accepted);
        if (accepted)
            QCOMPARE(*request->extensionOrigin(), QString::fromLatin1(origin));
        // A request without an Origin header has no extension origin.
        QVERIFY(!BridgeRequest::parse(crlf("GET / HTTP/1.1\n\n"))->extensionOrigin());
    }

    void authorized_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("accepted");
        // A 64-character code: "c0ffee" followed by 58 zeros.
        const QString code = QStringLiteral("c0ffee") + QString(58, QLatin1Char('0'));
        QTest::newRow("match") << "Authorization: Bearer " + code.toLatin1() << code << true;
        // The header name and the Bearer scheme compare without regard to case, while the code
        // must match exactly and in full.
        QTest::newRow("scheme case") << "authorization: bEARER " + code.toLatin1() << code << true;
        QTest::newRow("wrong code") << "Authorization: Bearer " + code.toLatin1().replace('c', 'd') << code << false;
        QTest::newRow("prefix of code") << "Authorization: Bearer " + code.left(63).toLatin1() << code << false;
        QTest::newRow("code plus more") << "Authorization: Bearer " + code.toLatin1() + "0" << code << false;
        QTest::newRow("basic scheme") << "Authorization: Basic " + code.toLatin1() << code << false;
        QTest::newRow("no scheme") << "Authorization: " + code.toLatin1() << code << false;
        QTest::newRow("no header") << QByteArray("X-Code: 1") << code << false;
        // An empty expected code matches nothing, whether the bearer token is empty or the scheme
        // stands alone.
        QTest::newRow("empty code never matches") << QByteArray("Authorization: Bearer ") << QString() << false;
        QTest::newRow("empty code, empty bearer") << QByteArray("Authorization: Bearer") << QString() << false;
    }
    void authorized()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, code);
        QFETCH(bool, accepted);
        const auto request = BridgeRequest::parse("GET / HTTP/1.1\r\n" + header + "\r\n\r\n");
        QVERIFY(request);
        QCOMPARE(request->authorized(code), accepted);
    }

    void decodesDownload()
    {
        // Escaped slashes decode, a null sourceURL counts as absent, and the unknown field "extra"
        // is ignored.
        const DownloadSpec spec = decodeBridgeDownload(
            R"({"url":"https:\/\/example.com/v.m3u8","title":"T","kind":"hls","sourceURL":null,)"
            R"("inlineManifest":"#EXTM3U","headers":{"Referer":"https:\/\/example.com/"},)"
            R"("requestID":"0f8fad5b-d9cb-469f-a165-70867728950e","extra":[1,2]})");
        QCOMPARE(spec.url, QStringLiteral("https://example.com/v.m3u8"));
        QCOMPARE(spec.kind, QStringLiteral("hls"));
        QVERIFY(!spec.sourceURL);
        QCOMPARE(spec.inlineManifest, QStringLiteral("#EXTM3U"));
        QCOMPARE(spec.headers->value("Referer"), QStringLiteral("https://example.com/"));
        QCOMPARE(spec.requestID, QUuid(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")));
    }

    void refusesDownload_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("accepted");
        // 512 flags (2048 code points) pass and 513 fail, so the 512 limit on titles counts
        // user-perceived characters, not code points.
        const QString flag = QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308"); // one character, four code points
        QTest::newRow("valid") << downloadBody() << true;
        QTest::newRow("512 characters") << downloadBody(QString(512, QLatin1Char('x'))) << true;
        QTest::newRow("513 characters") << downloadBody(QString(513, QLatin1Char('x'))) << false;
        QTest::newRow("512 flags") << downloadBody(flag.repeated(512)) << true;
        QTest::newRow("513 flags") << downloadBody(flag.repeated(513)) << false;
        // The kind must be exactly one of file, video, audio, hls or dash, in lower case.
        QTest::newRow("kind in capitals") << downloadBody(QStringLiteral("t"), QStringLiteral("HLS")) << false;
        QTest::newRow("unknown kind") << downloadBody(QStringLiteral("t"), QStringLiteral("image")) << false;
        for (const char* kind : {"file", "video", "audio", "hls", "dash"})
            QTest::newRow(kind) << downloadBody(QStringLiteral("t"), QString::fromLatin1(kind)) << true;
        // The body must be a JSON object.
        QTest::newRow("not JSON") << QByteArray("{") << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // requestID is required as a plain hyphenated UUID string; missing, null or braced forms
        // are refused.
        QTest::newRow("no request id")
            << QByteArray(R"({"url":"https:\/\/e.com/a","title":"t","kind":"file"})") << false;
        QTest::newRow("null request id")
            << QByteArray(R"({"url":"https:\/\/e.com/a","title":"t","kind":"file","requestID":null})") << false;
        QTest::newRow("braced request id")
            << QByteArray(R"({"url":"https:\/\/e.com/a","title":"t","kind":"file",)"
                          R"("requestID":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})")
            << false;
        QTest::newRow("title not text")
            << QByteArray(R"({"url":"https:\/\/e.com/a","title":1,"kind":"file",)"
                          R"("requestID":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
            << false;
        // ftp and file links are refused.
        QTest::newRow("ftp link")
            << QByteArray(R"({"url":"ftp:\/\/e.com/a","title":"t","kind":"file",)"
                          R"("requestID":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
            << false;
        QTest::newRow("file link")
            << QByteArray(R"({"url":"file:\/\//etc/passwd","title":"t","kind":"file",)"
                          R"("requestID":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
            << false;
        const auto withHeaders = [](const QByteArray& headers) {
            return R"({"url":"https:\/\/e.com/a","title":"t","kind":"file",)"
                   R"("requestID":"0f8fad5b-d9cb-469f-a165-70867728950e","headers":)"
                + headers + "}";
        };
        // A null headers field counts as no headers.
        QTest::newRow("headers null") << withHeaders("null") << true;
        // Names and values may not contain CR, LF or NUL. Names also may not contain spaces or be
        // empty, values must be strings, and headers must be an object.
        QTest::newRow("CR in value") << withHeaders(R"({"Referer":"a\r\nX-Evil: 1"})") << false;
        QTest::newRow("LF in value") << withHeaders(R"({"Referer":"a\nb"})") << false;
        QTest::newRow("NUL in value") << withHeaders(R"({"Referer":"a\u0000b"})") << false;
        QTest::newRow("CR in name") << withHeaders(R"({"Ref\rerer":"a"})") << false;
        QTest::newRow("space in name") << withHeaders(R"({"Ref erer":"a"})") << false;
        QTest::newRow("empty name") << withHeaders(R"({"":"a"})") << false;
        QTest::newRow("number value") << withHeaders(R"({"Referer":1})") << false;
        QTest::newRow("headers array") << withHeaders(R"(["a"])") << false;
        const auto headerCount = [](int n) {
            QByteArray many = "{";
            for (int i = 0; i < n; ++i)
                many += (i ? "," : "") + QByteArray("\"X-") + QByteArray::number(i) + "\":\"1\"";
            return many + "}";
        };
        // 128 headers pass and 129 fail.
        QTest::newRow("128 headers") << withHeaders(headerCount(128)) << true;
        QTest::newRow("129 headers") << withHeaders(headerCount(129)) << false;
        // A heavy Cookie of a real site passes; the sum of names and values is capped at 64 KiB.
        QTest::newRow("8,100-byte cookie") << withHeaders("{\"Cookie\":\"" + QByteArray(8100, 'c') + "\"}") << true;
        // The name "X" is 1 byte, so 1 + 65535 = 65536 bytes is exactly 64 KiB; one more value
        // byte goes over.
        QTest::newRow("64 KiB of headers") << withHeaders("{\"X\":\"" + QByteArray(65535, 'v') + "\"}") << true;
        QTest::newRow("over 64 KiB of headers") << withHeaders("{\"X\":\"" + QByteArray(65536, 'v') + "\"}") << false;
        // 1 + 32767 + 1 + 32767 = 65536 bytes passes. Adding one byte to B makes 65537, which
        // fails.
        QTest::newRow("64 KiB in two headers")
            << withHeaders("{\"A\":\"" + QByteArray(32767, 'v') + "\",\"B\":\"" + QByteArray(32767, 'v') + "\"}") << true;
        QTest::newRow("over 64 KiB in two headers")
            << withHeaders("{\"A\":\"" + QByteArray(32767, 'v') + "\",\"B\":\"" + QByteArray(32768, 'v') + "\"}") << false;
        // Inline manifests are kept for streams only, and at most 2 MiB of them.
        const auto withManifest = [](const char* kind, qsizetype bytes) {
            const QJsonObject o{{"url", "https://e.com/a"},
                                {"title", "t"},
                                {"kind", kind},
                                {"requestID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                {"inlineManifest", QString(bytes, QLatin1Char('m'))}};
            return QJsonDocument(o).toJson(QJsonDocument::Compact);
        };
        // A 2 MiB manifest is 2097152 characters. One more fails for dash and hls, while a file
        // kind drops its manifest, so even 3 MiB passes.
        QTest::newRow("2 MiB manifest") << withManifest("dash", 2 * 1024 * 1024) << true;
        QTest::newRow("over 2 MiB manifest") << withManifest("dash", 2 * 1024 * 1024 + 1) << false;
        QTest::newRow("over 2 MiB HLS manifest") << withManifest("hls", 2 * 1024 * 1024 + 1) << false;
        QTest::newRow("large manifest of a file is dropped") << withManifest("file", 3 * 1024 * 1024) << true;
    }
    // A manifest handed over with a plain file, video or audio is never kept: nothing uses it,
    // and a repeated hand-over must still match its job.
    void manifestKeptForStreamsOnly_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kept");
        QTest::newRow("file") << "file" << false;
        QTest::newRow("video") << "video" << false;
        QTest::newRow("audio") << "audio" << false;
        QTest::newRow("hls") << "hls" << true;
        QTest::newRow("dash") << "dash" << true;
    }
    void manifestKeptForStreamsOnly()
    {
        QFETCH(QString, kind);
        QFETCH(bool, kept);
        QJsonObject o{{"url", "https://example.com/a"},
                      {"title", "t"},
                      {"kind", kind},
                      {"inlineManifest", "<MPD/>"},
                      {"requestID", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
        const DownloadSpec spec = decodeBridgeDownload(QJsonDocument(o).toJson(QJsonDocument::Compact));
        // Stream kinds keep the manifest text; the other kinds yield an absent manifest.
        QCOMPARE(spec.inlineManifest, kept ? std::optional<QString>(QStringLiteral("<MPD/>")) : std::nullopt);
    }

    void refusesDownload()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, accepted);
        // Accepted bodies only need to decode without throwing. Refused bodies must throw
        // BridgeError specifically.
        if (accepted)
            decodeBridgeDownload(body);
        else
            QVERIFY_THROWS_EXCEPTION(BridgeError, decodeBridgeDownload(body));
    }
};

QTEST_GUILESS_MAIN(TestBridgeRequest)
#include "tst_bridge_request.moc"
