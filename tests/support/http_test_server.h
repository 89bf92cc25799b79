#pragma once

// A small HTTP/1.1 server for tests, on 127.0.0.1 and its own threads (one per connection).
// It serves named resources by path, with byte ranges, validators, If-Range, and faults on
// request: dropped or reset connections, stalls, error statuses, refused ranges, content that
// changes between requests, a rate cap per connection. It counts requests and bytes served.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// Deterministic, incompressible test data.
QByteArray generatedBytes(qint64 size, quint32 seed = 1);

class HttpTestServer {
public:
    struct Resource {
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        QByteArray etag;          // sent as given, quotes included; empty = none
        QByteArray lastModified;  // an HTTP date; empty = none
        bool ranges = true;       // false: every GET gets 200 with the whole body, no Accept-Ranges
        bool contentLength = true; // false: no Content-Length, the body ends with the connection
        bool chunked = false;      // the body goes in chunks (Transfer-Encoding: chunked), no Content-Length
        int status = 200;         // another status is answered with a short text body
        QByteArray location;      // Location of a 3xx status
        QList<QPair<QByteArray, QByteArray>> extraHeaders;

        // Faults. Those with a request count apply to the first K requests of the resource
        // only; -1 means every request.
        qint64 dropAfterBytes = -1; // close the connection after this many body bytes
        int dropRequests = -1;
        bool resetOnDrop = false;   // a reset (RST) instead of a clean close
        qint64 stallAfterBytes = -1; // stop sending after this many body bytes, keep the connection
        int stallRequests = -1;
        qint64 holdAfterBytes = -1;  // wait after this many body bytes until releaseHeld(), then go on
        int holdRequests = -1;
        bool endlessInterim = false; // "102 Processing" heads until the client goes, never an answer
        bool resetBeforeAnswer = false; // a reset (RST) as soon as a request has come, nothing sent
        int resetRequests = -1;
        bool malformedChunk = false;   // with `chunked`: the first chunk-size line is not hexadecimal
        int failRequests = 0;       // answer the first K requests with failStatus
        int failStatus = 503;
        qint64 bytesPerSecond = 0;  // cap of each connection, 0 = none
        // A 3xx status answers with these locations in turn (one per request), before `location`.
        QList<QByteArray> locations;
        qint64 excessBytes = 0;      // bytes sent past the announced body, in the same write
        qint64 hugeHeaderBytes = 0;  // one extra header line of about this size
        int fillerHeaders = 0;       // this many short extra header lines
        // Ranged answers that start elsewhere than asked, with a Content-Range that says so:
        // the answer to "bytes=0-" / to a range starting later begins this many bytes further.
        qint64 shiftFirstRange = 0;
        qint64 shiftLaterRanges = 0;
        bool ignoreIfRange = false;  // serve the range whatever If-Range says
        int wholeEvery = 0;          // every n-th request of the resource gets the whole body, Range or not
        qint64 partialWholeAnswer = -1; // a request without Range gets 206 with only this many first bytes
        // How answers to ranges past the first byte are framed: plainly; without the
        // Content-Range header; as multipart/byteranges with one part (as some servers do),
        // with or without a Content-Range header of the whole answer beside it.
        enum class LaterRanges { plain, withoutContentRange, multipart, multipartWithContentRange };
        LaterRanges laterRanges = LaterRanges::plain;
        bool etagPerRequest = false; // every answer carries a new ETag ("r1", "r2", ...)
        int slowRequest = -1;        // this request (1 = the first) is served at slowRate
        qint64 slowRate = 0;
        bool failRanged = false;  // every request with a Range header gets failStatus
        // After this many requests the resource is replaced by `next` for good.
        int changeAfterRequests = -1;
        std::shared_ptr<Resource> next;
    };

    struct Request {
        QByteArray method;
        QByteArray target; // as sent, query included
        QByteArray path;   // without the query
        QMap<QByteArray, QByteArray> headers; // lower-case names
        int connection = 0; // serial number of the connection that carried it
    };

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Listens on 127.0.0.1 on a free port.
    bool start();
    void stop();
    quint16 port() const { return port_; }
    QUrl url(const QString& path) const;

    // `path` is matched against the request target, then against it without its query.
    void setResource(const QString& path, Resource resource);
    void removeResource(const QString& path);

    // Counters; an empty path counts every resource.
    int requestCount(const QString& path = {}) const;
    qint64 bytesServed(const QString& path = {}) const;
    int maxConcurrentRequests(const QString& path = {}) const;
    int connectionCount() const;
    QList<Request> requests(const QString& path = {}) const;
    void resetCounters();
    // Answers waiting at their `holdAfterBytes` now; releaseHeld() lets every one of them go on.
    int heldAnswers() const;
    void releaseHeld();

private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    struct Stats {
        int requests = 0;
        qint64 bytes = 0;
        int active = 0;
        int maxActive = 0;
    };

    void acceptLoop();
    void serve(Client* client, int serial);
    bool handle(int fd, int serial, const QByteArray& head, bool* keepAlive, bool* reset);
    // Waits up to `ms`; false when the server stops or the peer has gone.
    bool pause(int fd, int ms);
    bool sendAll(int fd, const char* data, qint64 size);

    mutable std::mutex mutex_;
    QMap<QByteArray, Resource> resources_;
    QMap<QByteArray, int> seen_; // requests per resource key, for faults and changes
    QMap<QByteArray, Stats> stats_;
    QList<Request> requests_;
    int connections_ = 0;
    int held_ = 0;
    int releases_ = 0;

    int listenFd_ = -1;
    int wakeFd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex clientsMutex_;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace testsupport
