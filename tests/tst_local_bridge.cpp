/*
 * Drives LocalBridge, a loopback HTTP server, over raw sockets and compares whole answers byte for
 * byte with answer(). BridgeHarness starts a bridge with three callbacks: one for a new download,
 * one for status text and one for a receipt lookup. Each callback hops to the main thread through
 * a queued call, and Mode decides whether a reply is given, held or dropped. The tests cover
 * routing, pairing-code and origin checks with CORS headers for the extension origin, the
 * connection cap, the deadline, size limits, half-closed sockets, late replies and port ownership.
 */
#include "bridge/local_bridge.h"
#include "support/bridge_client.h"

#include "engine/values/bridge_request.h"
#include "engine/values/json_codec.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <memory>
#include <sys/socket.h>

using namespace tolvern;

namespace {

// 4 + 60 characters make a 64-character pairing code of hex digits.
const QString kToken = QStringLiteral("5f1c") + QString(60, QLatin1Char('a'));
// The only origin the bridge treats as the extension. Answers to requests that carry it get the
// CORS block that echoes it.
const QByteArray kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
// The id every accepted download and every known receipt reports back.
const QUuid kJob(QStringLiteral("11111111-2222-4333-8444-555555555555"));
// The only request id the receipt handler recognises.
const QUuid kKnownRequest(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
// A request id for which the enqueue handler replies with no job, which the bridge turns into 409.
const QUuid kConflict(QStringLiteral("99999999-9999-4999-8999-999999999999"));

// Lets test requests be written with "\n" and sent with HTTP's CRLF. The bare-LF case skips this
// on purpose.
QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

// Builds the exact bytes of an expected answer: fixed header order, Content-Length from the body's
// size, and the CORS block only when cors is true. Because comparisons are byte for byte, any
// change to the bridge's headers must be mirrored here.
QByteArray answer(const char* status, const QByteArray& body, bool cors)
{
    QByteArray out = "HTTP/1.1 " + QByteArray(status) + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n";
    if (cors) {
        out += "Access-Control-Allow-Origin: " + kOrigin
            + "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
              "Access-Control-Allow-Private-Network: true\r\n";
    }
    return out + "\r\n" + body;
}

// A compact download body with the four fields the bridge reads; kind defaults to "file".
QByteArray downloadJson(const QUuid& requestID, const QString& kind = QStringLiteral("file"))
{
    return QJsonDocument(QJsonObject{{"url", "https://example.com/file.bin"},
                                     {"title", "file"},
                                     {"kind", kind},
                                     {"requestID", json::uuidText(requestID)}})
        .toJson(QJsonDocument::Compact);
}

// A complete POST to /v1/downloads carrying the pairing code. Extra headers go before the blank
// line and must end in their own CRLF.
QByteArray post(const QByteArray& body, const QByteArray& contentType = "application/json",
                const QByteArray& extra = {})
{
    return "POST /v1/downloads HTTP/1.1\r\nAuthorization: Bearer " + kToken.toLatin1()
        + "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
        + extra + "\r\n" + body;
}

// A well-formed status request with the right code, used wherever a test needs a plain 200.
const QByteArray kStatusRequest = "GET /v1/status HTTP/1.1\r\nAuthorization: Bearer " + kToken.toLatin1() + "\r\n\r\n";

} // namespace

// A running bridge on a free port with handlers that answer on the test's (main) thread,
// as the controller's do.
class BridgeHarness : public QObject {
public:
    // answer replies at once, hold keeps the enqueue reply for the test to call later, and drop
    // never replies.
    enum class Mode { answer, hold, drop };

    explicit BridgeHarness(std::chrono::milliseconds deadline = LocalBridge::kDefaultDeadline, quint16 port = 0)
    {
        bridge = std::make_unique<LocalBridge>(
            kToken,
            [this](const DownloadSpec& spec, BridgeReply reply) {
                // spec and reply are captured by value because the queued call runs after the
                // callback has returned.
                QMetaObject::invokeMethod(this, [this, spec, reply] { onEnqueue(spec, reply); }, Qt::QueuedConnection);
            },
            [this](const QString& text) {
                QMetaObject::invokeMethod(this, [this, text] { statuses.append(text); }, Qt::QueuedConnection);
            },
            [this](const QUuid& requestID, BridgeReply reply) {
                QMetaObject::invokeMethod(
                    this,
                    [this, requestID, reply] {
                        if (mode == Mode::drop)
                            return;
                        // Known request ids map to kJob and every other id to no job, which the
                        // bridge reports as "Receipt not found".
                        reply(requestID == kKnownRequest ? std::optional<QUuid>(kJob) : std::nullopt);
                    },
                    Qt::QueuedConnection);
            },
            port, deadline);
    }

    // Waits up to 5 s for the first status text (ready or unavailable). qWaitFor processes events,
    // so the queued status call can run.
    bool start()
    {
        bridge->start();
        return QTest::qWaitFor([this] { return !statuses.isEmpty(); }, 5000);
    }

    void onEnqueue(const DownloadSpec& spec, const BridgeReply& reply)
    {
        // Every spec is recorded before the mode is checked, so tests can count requests that
        // reached the handler even when held or dropped.
        specs.append(spec);
        if (mode == Mode::hold) {
            held.append(reply);
            return;
        }
        if (mode == Mode::drop)
            return;
        // kConflict gets no job, which the bridge answers with 409.
        reply(spec.requestID == kConflict ? std::nullopt : std::optional<QUuid>(kJob));
    }

    quint16 port() const { return bridge->port(); }

    std::unique_ptr<LocalBridge> bridge;
    QStringList statuses;
    QList<DownloadSpec> specs;
    QList<BridgeReply> held;
    Mode mode = Mode::answer;
};

class TestLocalBridge : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void defaults()
    {
        // A bridge built without a port or deadline reports the defaults. Empty handlers are
        // enough because it is never started.
        LocalBridge bridge(kToken, {}, {}, {});
        QCOMPARE(bridge.port(), quint16(17864));
        QCOMPARE(bridge.deadline(), std::chrono::milliseconds(10000));
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        // Lines end in "\n" here because crlf() converts whole requests afterwards.
        const QByteArray code = "Authorization: Bearer " + kToken.toLatin1() + "\n";
        const QByteArray origin = "Origin: " + kOrigin + "\n";
        const QByteArray accepted = "{\"accepted\":true,\"id\":\"" + json::uuidText(kJob).toLatin1() + "\"}";
        const QByteArray status = "{\"capabilities\":[\"inlineDASH\"],\"name\":\"Morvane\",\"ready\":true,"
                                  "\"version\":\"development\"}";
        const QByteArray unknown = "{\"error\":\"Unknown endpoint\"}";
        const QByteArray receiptPath = "/v1/requests/" + json::uuidText(kKnownRequest).toLatin1();

        // Preflights from the extension origin get 204 with CORS and need no pairing code. The
        // receipt path is accepted in lower case.
        QTest::newRow("preflight downloads") << crlf("OPTIONS /v1/downloads HTTP/1.1\n" + origin + "\n")
                                             << answer("204 No Content", "", true);
        QTest::newRow("preflight status") << crlf("OPTIONS /v1/status HTTP/1.1\n" + origin + "\n")
                                          << answer("204 No Content", "", true);
        QTest::newRow("preflight receipt") << crlf("OPTIONS " + receiptPath.toLower() + " HTTP/1.1\n" + origin + "\n")
                                           << answer("204 No Content", "", true);
        // A preflight without an origin, from another origin, or to an unknown path gets 403
        // without CORS headers.
        QTest::newRow("preflight without origin") << crlf("OPTIONS /v1/status HTTP/1.1\n" + code + "\n")
                                                  << answer("403 Forbidden", "{\"error\":\"Forbidden\"}", false);
        QTest::newRow("preflight from a web page")
            << crlf("OPTIONS /v1/status HTTP/1.1\nOrigin: https://example.com\n\n")
            << answer("403 Forbidden", "{\"error\":\"Forbidden origin\"}", false);
        QTest::newRow("preflight other path") << crlf("OPTIONS /v1/other HTTP/1.1\n" + origin + "\n")
                                              << answer("403 Forbidden", "{\"error\":\"Forbidden\"}", false);
        // Status needs the code; CORS headers appear only when the request carries the extension
        // origin.
        QTest::newRow("status with code") << crlf("GET /v1/status HTTP/1.1\n" + code + "\n")
                                          << answer("200 OK", status, false);
        QTest::newRow("status with code and origin") << crlf("GET /v1/status HTTP/1.1\n" + origin + code + "\n")
                                                     << answer("200 OK", status, true);
        QTest::newRow("status without code") << crlf("GET /v1/status HTTP/1.1\n\n")
                                             << answer("401 Unauthorized", "{\"error\":\"Pairing required\"}", false);
        // A 401 to the extension still carries CORS, so the extension can read the refusal.
        QTest::newRow("status without code, extension")
            << crlf("GET /v1/status HTTP/1.1\n" + origin + "\n")
            << answer("401 Unauthorized", "{\"error\":\"Pairing required\"}", true);
        // The code is checked before the path: a wrong code on an unknown path gives 401, not 404.
        QTest::newRow("wrong code on unknown path")
            << crlf("GET /nowhere HTTP/1.1\nAuthorization: Bearer 0000\n\n")
            << answer("401 Unauthorized", "{\"error\":\"Pairing required\"}", false);
        // A foreign origin is refused even with the right code, and so is the literal origin
        // "null".
        QTest::newRow("web page with the code")
            << crlf("GET /v1/status HTTP/1.1\nOrigin: https://evil.example\n" + code + "\n")
            << answer("403 Forbidden", "{\"error\":\"Forbidden origin\"}", false);
        QTest::newRow("origin null with the code") << crlf("GET /v1/status HTTP/1.1\nOrigin: null\n" + code + "\n")
                                                   << answer("403 Forbidden", "{\"error\":\"Forbidden origin\"}", false);
        // With a valid code an unknown path is 404. The method must be exactly "GET" and the path
        // must have no query, so HEAD, "get" and "?x=1" end up there too.
        QTest::newRow("unknown path") << crlf("GET /v2/status HTTP/1.1\n" + origin + code + "\n")
                                      << answer("404 Not Found", unknown, true);
        QTest::newRow("HEAD status") << crlf("HEAD /v1/status HTTP/1.1\n" + code + "\n")
                                     << answer("404 Not Found", unknown, false);
        QTest::newRow("status with query") << crlf("GET /v1/status?x=1 HTTP/1.1\n" + code + "\n")
                                           << answer("404 Not Found", unknown, false);
        QTest::newRow("lower-case method") << crlf("get /v1/status HTTP/1.1\n" + code + "\n")
                                           << answer("404 Not Found", unknown, false);
        // The receipt path accepts the UUID in either case and answers with the same body as an
        // accepted download.
        QTest::newRow("receipt") << crlf("GET " + receiptPath + " HTTP/1.1\n" + code + "\n")
                                 << answer("200 OK", accepted, false);
        QTest::newRow("receipt lower case") << crlf("GET " + receiptPath.toLower() + " HTTP/1.1\n" + origin + code + "\n")
                                            << answer("200 OK", accepted, true);
        // A well-formed id the handler does not know, including the nil UUID, gets "Receipt not
        // found".
        QTest::newRow("receipt unknown") << crlf("GET /v1/requests/" + json::uuidText(kJob).toLatin1() + " HTTP/1.1\n"
                                                 + code + "\n")
                                         << answer("404 Not Found", "{\"error\":\"Receipt not found\"}", false);
        QTest::newRow("receipt nil") << crlf("GET /v1/requests/00000000-0000-0000-0000-000000000000 HTTP/1.1\n" + code
                                             + "\n")
                                     << answer("404 Not Found", "{\"error\":\"Receipt not found\"}", false);
        // A trailing slash, braces, or an id one character short (chopped) or long fails the path
        // match and gives the generic unknown-endpoint 404.
        QTest::newRow("receipt trailing slash") << crlf("GET " + receiptPath + "/ HTTP/1.1\n" + code + "\n")
                                                << answer("404 Not Found", unknown, false);
        QTest::newRow("receipt braces")
            << crlf("GET /v1/requests/{" + json::uuidText(kKnownRequest).toLatin1() + "} HTTP/1.1\n" + code + "\n")
            << answer("404 Not Found", unknown, false);
        QTest::newRow("receipt 35 characters") << crlf("GET " + receiptPath.chopped(1) + " HTTP/1.1\n" + code + "\n")
                                               << answer("404 Not Found", unknown, false);
        QTest::newRow("receipt 37 characters") << crlf("GET " + receiptPath + "0 HTTP/1.1\n" + code + "\n")
                                               << answer("404 Not Found", unknown, false);
        QTest::newRow("receipt by POST") << crlf("POST " + receiptPath + " HTTP/1.1\n" + code + "\n")
                                         << answer("404 Not Found", unknown, false);
        // The content type is compared without case and may carry parameters. text/plain or a
        // missing type gives 404 instead.
        QTest::newRow("download") << post(downloadJson(kKnownRequest)) << answer("202 Accepted", accepted, false);
        QTest::newRow("download with charset")
            << post(downloadJson(kKnownRequest), "application/json; charset=utf-8", "Origin: " + kOrigin + "\r\n")
            << answer("202 Accepted", accepted, true);
        QTest::newRow("download in capitals") << post(downloadJson(kKnownRequest), "APPLICATION/JSON")
                                              << answer("202 Accepted", accepted, false);
        QTest::newRow("download as text") << post(downloadJson(kKnownRequest), "text/plain")
                                          << answer("404 Not Found", unknown, false);
        QTest::newRow("download without type")
            << crlf("POST /v1/downloads HTTP/1.1\n" + code + "Content-Length: 2\n\n{}")
            << answer("404 Not Found", unknown, false);
        // The handler's refusal for kConflict becomes 409 with a fixed message.
        QTest::newRow("download refused") << post(downloadJson(kConflict))
                                          << answer("409 Conflict",
                                                    "{\"error\":\"Choose a download folder in Morvane first\"}", false);
        // kind is matched case-sensitively, so "HLS" makes the download invalid.
        QTest::newRow("download kind in capitals") << post(downloadJson(kKnownRequest, QStringLiteral("HLS")))
                                                   << answer("400 Bad Request", "{\"error\":\"Invalid download\"}", false);
        // The extension must be able to read every answer of a route, the refusals included.
        QTest::newRow("invalid download, extension")
            << post(downloadJson(kKnownRequest, QStringLiteral("HLS")), "application/json", "Origin: " + kOrigin + "\r\n")
            << answer("400 Bad Request", "{\"error\":\"Invalid download\"}", true);
        QTest::newRow("download refused, extension")
            << post(downloadJson(kConflict), "application/json", "Origin: " + kOrigin + "\r\n")
            << answer("409 Conflict", "{\"error\":\"Choose a download folder in Morvane first\"}", true);
        QTest::newRow("receipt unknown, extension")
            << crlf("GET /v1/requests/" + json::uuidText(kJob).toLatin1() + " HTTP/1.1\n" + origin + code + "\n")
            << answer("404 Not Found", "{\"error\":\"Receipt not found\"}", true);
        // A header value containing CRLF inside the JSON is rejected as an invalid download.
        QTest::newRow("download header injection")
            << post(R"({"url":"https:\/\/e.com/a","title":"t","kind":"file","requestID":")"
                    + json::uuidText(kKnownRequest).toLatin1() + R"(","headers":{"Referer":"x\r\nHost: evil"}})")
            << answer("400 Bad Request", "{\"error\":\"Invalid download\"}", false);
        // Chunked transfer encoding is refused as an invalid request, and malformed requests get
        // no CORS even from the extension origin.
        QTest::newRow("malformed, no CORS")
            << crlf("GET /v1/status HTTP/1.1\n" + origin + "Transfer-Encoding: chunked\n\n")
            << answer("400 Bad Request", "{\"error\":\"Invalid request\"}", false);
        // A request with bare LF line endings is malformed.
        QTest::newRow("bare LF") << QByteArray("GET /v1/status HTTP/1.1\n\n")
                                 << answer("400 Bad Request", "{\"error\":\"Invalid request\"}", false);
        // 8388609 is one byte over 8 MiB (8 × 1024 × 1024 = 8388608), refused from the announced
        // length alone.
        QTest::newRow("body over 8 MiB announced")
            << crlf("POST /v1/downloads HTTP/1.1\n" + code + "Content-Length: 8388609\n\n")
            << answer("400 Bad Request", "{\"error\":\"Invalid request\"}", false);
    }
    void routes()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        BridgeHarness harness;
        QVERIFY(harness.start());
        // A fresh bridge must have posted exactly one status, the ready text, before any request.
        QCOMPARE(harness.statuses, QStringList{LocalBridge::readyText()});
        QCOMPARE(exchange(harness.port(), request), expected);
    }

    // Unknown JSON fields are ignored, headers arrive as a map, and sourceURL stays empty when the
    // body has none.
    void handsOverTheDecodedDownload()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        const QJsonObject object{{"url", "https://example.com/v.mpd"},
                                 {"title", "Clip"},
                                 {"kind", "dash"},
                                 {"inlineManifest", "<MPD/>"},
                                 {"headers", QJsonObject{{"Referer", "https://example.com/"}}},
                                 {"requestID", json::uuidText(kKnownRequest)},
                                 {"unknown", 1}};
        const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
        QVERIFY(exchange(harness.port(), post(body)).startsWith("HTTP/1.1 202 Accepted\r\n"));
        QCOMPARE(harness.specs.size(), 1);
        const DownloadSpec& spec = harness.specs.front();
        QCOMPARE(spec.url, QStringLiteral("https://example.com/v.mpd"));
        QCOMPARE(spec.title, QStringLiteral("Clip"));
        QCOMPARE(spec.kind, QStringLiteral("dash"));
        QCOMPARE(spec.inlineManifest, QStringLiteral("<MPD/>"));
        QCOMPARE(spec.headers->value("Referer"), QStringLiteral("https://example.com/"));
        QCOMPARE(spec.requestID, kKnownRequest);
        QVERIFY(!spec.sourceURL);
    }

    // Whatever way the bytes are cut, one request gets exactly one answer.
    void dribbledRequestIsAnsweredOnce()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        const QByteArray request = post(downloadJson(kKnownRequest));
        RawClient client(harness.port());
        QVERIFY(client.waitConnected());
        // One byte per write, with events processed in between, makes the bridge see many partial
        // reads of the same request.
        for (char c : request) {
            client.send(QByteArray(1, c));
            QCoreApplication::processEvents();
        }
        QVERIFY(client.waitClosed());
        QVERIFY(client.received.startsWith("HTTP/1.1 202 Accepted\r\n"));
        QCOMPARE(client.received.count("HTTP/1.1"), 1);
        QCOMPARE(harness.specs.size(), 1);
    }

    // Bytes after a complete request are never read as a second request.
    void pipelinedBytesAreIgnored()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        // Two requests arrive in one write. Only the first is answered and reaches the handler;
        // the second, with kConflict, is never seen.
        const QByteArray answerBytes = exchange(harness.port(), post(downloadJson(kKnownRequest)) + post(downloadJson(kConflict)));
        QVERIFY(answerBytes.startsWith("HTTP/1.1 202 Accepted\r\n"));
        QCOMPARE(answerBytes.count("HTTP/1.1"), 1);
        QCOMPARE(harness.specs.size(), 1);
    }

    // A handler that loses its reply still gets the client its answer.
    void droppedRepliesStillAnswer()
    {
        BridgeHarness harness;
        harness.mode = BridgeHarness::Mode::drop;
        QVERIFY(harness.start());
        // The handler never replies; the client still gets 409, and the receipt lookup 404.
        QVERIFY(exchange(harness.port(), post(downloadJson(kKnownRequest))).startsWith("HTTP/1.1 409 Conflict\r\n"));
        const QByteArray receipt = "GET /v1/requests/" + json::uuidText(kKnownRequest).toLatin1()
            + " HTTP/1.1\r\nAuthorization: Bearer " + kToken.toLatin1() + "\r\n\r\n";
        QVERIFY(exchange(harness.port(), receipt).startsWith("HTTP/1.1 404 Not Found\r\n"));
    }

    void seventeenthConnectionIsRefused()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        std::vector<std::unique_ptr<RawClient>> clients;
        // Fills every client slot. The next connection is closed without a single byte, while the
        // held clients are then served normally.
        for (int i = 0; i < LocalBridge::kMaxClients; ++i) {
            clients.push_back(std::make_unique<RawClient>(harness.port()));
            QVERIFY(clients.back()->waitConnected());
        }
        RawClient extra(harness.port());
        QVERIFY(extra.waitClosed(5000));
        QVERIFY(extra.received.isEmpty());

        for (auto& client : clients)
            client->send(kStatusRequest);
        for (auto& client : clients) {
            QVERIFY(client->waitClosed());
            QVERIFY(client->received.startsWith("HTTP/1.1 200 OK\r\n"));
        }
        // The slots are free again.
        QVERIFY(exchange(harness.port(), kStatusRequest).startsWith("HTTP/1.1 200 OK\r\n"));
    }

    void stalledClientIsClosedAtTheDeadline()
    {
        // A short 600 ms deadline keeps the test fast. stalled sends half a head and idle sends
        // nothing.
        const std::chrono::milliseconds deadline(600);
        BridgeHarness harness(deadline);
        QVERIFY(harness.start());
        QElapsedTimer clock;
        clock.start();
        RawClient stalled(harness.port());
        QVERIFY(stalled.waitConnected());
        stalled.send("GET /v1/status HTTP/1.1\r\nAuthorization: Bearer ");
        RawClient idle(harness.port());
        QVERIFY(idle.waitConnected());

        // Others are served meanwhile.
        QVERIFY(exchange(harness.port(), kStatusRequest).startsWith("HTTP/1.1 200 OK\r\n"));
        // If stalled is already closed, that must not have happened before the deadline.
        QVERIFY(!stalled.closed || clock.elapsed() >= deadline.count());

        QVERIFY(stalled.waitClosed(5000));
        QVERIFY(idle.waitClosed(5000));
        // 50 ms of slack allows for timer granularity in measuring the close.
        QVERIFY(clock.elapsed() >= deadline.count() - 50);
        QVERIFY(stalled.received.isEmpty());
        QVERIFY(idle.received.isEmpty());
    }

    // A reply that arrives after the connection is gone (deadline, stop) goes nowhere.
    void lateRepliesGoNowhere()
    {
        // The harness is held by pointer so it can be destroyed at a chosen point, after the
        // queued calls have run.
        auto harness = std::make_unique<BridgeHarness>(std::chrono::milliseconds(300));
        harness->mode = BridgeHarness::Mode::hold;
        QVERIFY(harness->start());
        RawClient client(harness->port());
        QVERIFY(client.waitConnected());
        client.send(post(downloadJson(kKnownRequest)));
        QTRY_COMPARE(harness->held.size(), 1);
        QVERIFY(client.waitClosed(5000));
        QVERIFY(client.received.isEmpty());
        // Calling a reply after the deadline closed its connection must send nothing and must not
        // fail.
        harness->held.front()(kJob);

        RawClient second(harness->port());
        QVERIFY(second.waitConnected());
        second.send(post(downloadJson(kKnownRequest)));
        QTRY_COMPARE(harness->held.size(), 2);
        // stop() closes the open connection without an answer. The reply called afterwards goes
        // nowhere as well.
        harness->bridge->stop();
        QVERIFY(second.waitClosed(5000));
        QVERIFY(second.received.isEmpty());
        harness->held.back()(kJob);
        harness->held.clear();
        // Runs the queued calls that still point at the harness before it is destroyed.
        QCoreApplication::processEvents();
        harness.reset();
    }

    // A client that shuts down its sending side once its request is complete still gets the
    // answer, also one that the controller gives later.
    void completeRequestThenHalfCloseIsAnswered()
    {
        BridgeHarness harness;
        harness.mode = BridgeHarness::Mode::hold;
        QVERIFY(harness.start());
        RawClient client(harness.port());
        QVERIFY(client.waitConnected());
        client.send(post(downloadJson(kKnownRequest)));
        QTRY_COMPARE(harness.held.size(), 1);
        // SHUT_WR ends the client's sending side only. A request that is already complete must
        // still be answered.
        QCOMPARE(::shutdown(int(client.socket.socketDescriptor()), SHUT_WR), 0);
        // A whole exchange on another connection lets the bridge see the end of the stream.
        QVERIFY(exchange(harness.port(), kStatusRequest).startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(!client.closed);
        harness.held.front()(kJob);
        // The held reply is given late, and the client then receives the full 202 answer byte for
        // byte.
        QVERIFY(client.waitClosed(5000));
        QCOMPARE(client.received, answer("202 Accepted",
                                         "{\"accepted\":true,\"id\":\"" + json::uuidText(kJob).toLatin1() + "\"}",
                                         false));

        // Sent together with the end of the stream, and answered from the handler at once.
        harness.mode = BridgeHarness::Mode::answer;
        for (const QByteArray& request : {post(downloadJson(kKnownRequest)), kStatusRequest}) {
            RawClient quick(harness.port());
            QVERIFY(quick.waitConnected());
            quick.send(request);
            // The end of the stream follows right behind the request. "HTTP/1.1 20" covers both
            // the 202 for the download and the 200 for status.
            QCOMPARE(::shutdown(int(quick.socket.socketDescriptor()), SHUT_WR), 0);
            QVERIFY(quick.waitClosed(5000));
            QVERIFY2(quick.received.startsWith("HTTP/1.1 20"), quick.received.constData());
        }
    }

    // The bridge listens on 127.0.0.1 alone: other loopback addresses are refused.
    void listensOnIPv4LoopbackOnly()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        QVERIFY(exchange(harness.port(), kStatusRequest).startsWith("HTTP/1.1 200 OK\r\n"));
        for (const QHostAddress& other : {QHostAddress(QStringLiteral("127.0.0.2")), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            QTcpSocket socket;
            bool failed = false;
            connect(&socket, &QTcpSocket::errorOccurred, [&failed] { failed = true; });
            socket.connectToHost(other, harness.port());
            QVERIFY(QTest::qWaitFor([&] { return failed || socket.state() == QAbstractSocket::ConnectedState; }, 5000));
            QVERIFY2(socket.state() != QAbstractSocket::ConnectedState, qPrintable(other.toString()));
        }
    }

    // However much a client has sent by the time the bridge reads, one read takes at most
    // kReadSize bytes, so a flood is refused with at most one read past the head's limit.
    void oneReadTakesAtMostTheReadSize()
    {
        auto stall = std::make_shared<QSemaphore>();
        auto entered = std::make_shared<QSemaphore>();
        QStringList statuses;
        // A bridge built directly, with an enqueue handler that blocks. That handler runs on the
        // bridge's own thread, so semaphores synchronise it with the test.
        LocalBridge bridge(
            kToken,
            [stall, entered](const DownloadSpec&, BridgeReply reply) {
                entered->release();
                stall->acquire(); // holds the bridge's thread
                reply(kJob);
            },
            [&statuses, this](const QString& text) {
                // Status texts are queued to the test's thread, so statuses is only touched there.
                QMetaObject::invokeMethod(this, [&statuses, text] { statuses.append(text); }, Qt::QueuedConnection);
            },
            {}, 0);
        bridge.start();
        QTRY_VERIFY(!statuses.isEmpty());
        // If the test fails early, the guard releases the handler so the bridge's thread is not
        // left blocked.
        auto release = qScopeGuard([stall] { stall->release(); });

        RawClient holder(bridge.port());
        QVERIFY(holder.waitConnected());
        holder.send(post(downloadJson(kKnownRequest)));
        // Confirms the handler has been entered and the bridge's thread is now held.
        QVERIFY(entered->tryAcquire(1, 10000));

        // While the bridge's thread is held, the flood piles up in the kernel's buffers.
        RawClient flood(bridge.port());
        QVERIFY(flood.waitConnected());
        qint64 written = 0;
        connect(&flood.socket, &QTcpSocket::bytesWritten, [&written](qint64 n) { written += n; });
        // A 2 MiB head without an end; waiting for 256 KiB to be written ensures plenty is queued
        // before the bridge reads again.
        flood.send("GET /v1/status HTTP/1.1\r\nX-Flood: " + QByteArray(2 * 1024 * 1024, 'a'));
        QTRY_VERIFY_WITH_TIMEOUT(written >= 256 * 1024, 10000);

        // The guard is dismissed first so the semaphore is released only once.
        release.dismiss();
        stall->release();
        QVERIFY(holder.waitClosed());
        QVERIFY(holder.received.startsWith("HTTP/1.1 202 Accepted\r\n"));
        QVERIFY(flood.waitClosed());
        QCOMPARE(flood.received, answer("400 Bad Request", "{\"error\":\"Invalid request\"}", false));
        // The head grew by at most one read past its limit before being refused.
        QVERIFY2(bridge.peakRequestBytes() <= BridgeRequest::kMaxHeadBytes + LocalBridge::kReadSize,
                 qPrintable(QString::number(bridge.peakRequestBytes())));
    }

    void halfRequestThenCloseGetsNothing()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        RawClient client(harness.port());
        QVERIFY(client.waitConnected());
        // The head breaks off mid-line and the client then half-closes, so the bridge closes
        // without any answer.
        client.send("GET /v1/status HTTP/1.1\r\nAuthoriz");
        ::shutdown(int(client.socket.socketDescriptor()), SHUT_WR);
        QVERIFY(client.waitClosed(5000));
        QVERIFY(client.received.isEmpty());
    }

    // An oversized head is refused after at most one read past the limit, and the answer
    // reaches a client that is still sending.
    void oversizedHeadIsRefusedEarly()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        // exchange() keeps sending the 4 MiB flood while the 400 comes back.
        const QByteArray flood = "GET /v1/status HTTP/1.1\r\nX-Flood: " + QByteArray(4 * 1024 * 1024, 'a');
        const QByteArray reply = exchange(harness.port(), flood);
        QCOMPARE(reply, answer("400 Bad Request", "{\"error\":\"Invalid request\"}", false));
        QVERIFY2(harness.bridge->peakRequestBytes() <= BridgeRequest::kMaxHeadBytes + LocalBridge::kReadSize,
                 qPrintable(QString::number(harness.bridge->peakRequestBytes())));
    }

    void oversizedBodyIsRefusedBeforeItArrives()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        RawClient client(harness.port());
        QVERIFY(client.waitConnected());
        client.send("POST /v1/downloads HTTP/1.1\r\nAuthorization: Bearer " + kToken.toLatin1()
                    + "\r\nContent-Type: application/json\r\nContent-Length: 9000000\r\n\r\n");
        QVERIFY(client.waitClosed(5000));
        QCOMPARE(client.received, answer("400 Bad Request", "{\"error\":\"Invalid request\"}", false));
        QVERIFY(harness.bridge->peakRequestBytes() <= LocalBridge::kReadSize);
    }

    // The largest body allowed is read in full and judged as a download.
    void largestBodyIsRead()
    {
        BridgeHarness harness;
        QVERIFY(harness.start());
        // A body of exactly kMaxBodyBytes spaces is within the limit. It is read in full and fails
        // only as JSON, hence "Invalid download" rather than "Invalid request".
        const QByteArray body(BridgeRequest::kMaxBodyBytes, ' ');
        QCOMPARE(exchange(harness.port(), post(body)),
                 answer("400 Bad Request", "{\"error\":\"Invalid download\"}", false));
        QVERIFY(harness.bridge->peakRequestBytes() <= BridgeRequest::kMaxBodyBytes + BridgeRequest::kMaxHeadBytes);
    }

    void portIsExclusiveAndFreedByStop()
    {
        BridgeHarness first;
        QVERIFY(first.start());
        const quint16 port = first.port();
        QVERIFY(port != 0);

        // A second bridge on a port in use reports the unavailable text instead of ready.
        BridgeHarness second(LocalBridge::kDefaultDeadline, port);
        QVERIFY(second.start());
        QCOMPARE(second.statuses, QStringList{LocalBridge::unavailableText()});

        RawClient open(port);
        QVERIFY(open.waitConnected());
        // stop() closes open connections without answering and releases the port, so a third
        // bridge on the same port gets ready.
        first.bridge->stop();
        QVERIFY(open.waitClosed(5000));
        QVERIFY(open.received.isEmpty());

        BridgeHarness third(LocalBridge::kDefaultDeadline, port);
        QVERIFY(third.start());
        QCOMPARE(third.statuses, QStringList{LocalBridge::readyText()});
        QVERIFY(exchange(port, kStatusRequest).startsWith("HTTP/1.1 200 OK\r\n"));
    }

    void receiptID_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("valid");
        // Hex digits in either case and the nil UUID pass. Only the hyphenated 36-character form
        // after "/v1/requests/" is accepted.
        QTest::newRow("upper") << "/v1/requests/0F8FAD5B-D9CB-469F-A165-70867728950E" << true;
        QTest::newRow("lower") << "/v1/requests/0f8fad5b-d9cb-469f-a165-70867728950e" << true;
        QTest::newRow("nil") << "/v1/requests/00000000-0000-0000-0000-000000000000" << true;
        QTest::newRow("no hyphens") << "/v1/requests/0f8fad5bd9cb469fa16570867728950e0000" << false;
        QTest::newRow("braces") << "/v1/requests/{0f8fad5b-d9cb-469f-a165-70867728950}" << false;
        QTest::newRow("other prefix") << "/v1/request/0f8fad5b-d9cb-469f-a165-70867728950e" << false;
        QTest::newRow("not hex") << "/v1/requests/0f8fad5b-d9cb-469f-a165-70867728950g" << false;
    }
    void receiptID()
    {
        QFETCH(QString, path);
        QFETCH(bool, valid);
        // receiptID is static, so the path rule is checked without a running bridge.
        QCOMPARE(LocalBridge::receiptID(path).has_value(), valid);
    }
};

// QTEST_GUILESS_MAIN provides a QCoreApplication; these tests need an event loop but no widgets.
QTEST_GUILESS_MAIN(TestLocalBridge)
#include "tst_local_bridge.moc"
