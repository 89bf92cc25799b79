#pragma once

// What every HTTP request of the engine shares: libcurl set-up with the safety rules, request
// headers taken from a download, response heads, error mapping, and a small one-shot fetch.

#include "engine/http/transfer_limiter.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>

#include <curl/curl.h>

namespace tolvern {
struct DownloadSpec;
}

namespace tolvern::http {

// libcurl's process-wide set-up, done once; safe to call from any thread.
void ensureCurlReady();

struct Timeouts {
    std::chrono::milliseconds connect{30000};
    // A connection that delivers nothing for this long (while not held back by the speed
    // limit) counts as timed out.
    std::chrono::milliseconds stall{30000};
};

// The request headers of a download as "Name: value" lines. Names and values holding CR, LF
// or NUL, and names that are not HTTP tokens, are refused with DownloadError. Headers the
// engine owns (Host, Content-Length, Transfer-Encoding, Connection and the other hop-by-hop
// headers, Range and the conditional headers, Accept-Encoding) are dropped.
QList<QByteArray> requestHeaderLines(const std::optional<QMap<QString, QString>>& headers);

// Credential headers (Cookie, Authorization, Proxy-Authorization, in any case) go only to the
// host of the link they came with: same scheme, host and port, redirects included (see
// RedirectTrail). `lines` minus the credential headers when `target` is on another host than
// `origin`; every other header is sent as it is.
QList<QByteArray> headerLinesFor(const QList<QByteArray>& lines, const QUrl& origin, const QUrl& target);

// The request headers of a download and the link they came with.
struct RequestHeaders {
    QList<QByteArray> lines;
    QUrl origin;

    QList<QByteArray> linesFor(const QUrl& target) const { return headerLinesFor(lines, origin, target); }
};
// The headers of `spec`, checked as requestHeaderLines does, with its link.
RequestHeaders requestHeaders(const DownloadSpec& spec);

// Owns a curl_slist.
class HeaderList {
public:
    HeaderList() = default;
    explicit HeaderList(const QList<QByteArray>& lines);
    ~HeaderList();
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
    HeaderList& operator=(HeaderList&& other) noexcept;

    void append(const QByteArray& line);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// The most redirects one request follows.
constexpr int kMaxRedirects = 10;

// The options every engine request carries: http and https only (redirects too, at most
// kMaxRedirects), TLS verification on, HTTP/1.1, no signals, the connect timeout. The
// environment's proxy settings apply.
void configureEasy(CURL* easy, const Timeouts& timeouts);

// "bytes=first-last" (last < 0: to the end).
QByteArray rangeValue(qint64 first, qint64 last);

struct ContentRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1; // -1 = "*"
};
std::optional<ContentRange> parseContentRange(const QByteArray& value);

// The head of the final response of one request, fed line by line from the header callback.
// Interim (1xx) and followed redirect (3xx with Location) heads are skipped.
class ResponseHead {
public:
    void reset();
    // Returns true when this line completed the head of a final response.
    bool feed(const char* data, size_t size);
    // Lets libcurl leave its own words on a failure of `easy`'s requests here (see
    // transportFailure); the head must stay where it is while `easy` works.
    void attach(CURL* easy);

    bool complete() const { return complete_; }
    // The line fed last ended the head of a redirect (3xx with Location) that libcurl follows.
    bool redirected() const { return redirected_; }
    int status() const { return status_; }
    QByteArray header(const QByteArray& lowerName) const { return headers_.value(lowerName); }
    bool has(const QByteArray& lowerName) const { return headers_.contains(lowerName); }
    // -1 = absent, or beside a Transfer-Encoding, which then says where the body ends.
    qint64 contentLength() const;
    // The bytes a 206 answer to one range carries: none when it does not say which, or carries
    // them as multipart/byteranges, whose framing would be taken for file data.
    std::optional<ContentRange> contentRange() const;
    // The head under way is that of an interim (1xx) answer.
    bool interim() const { return status_ >= 100 && status_ < 200; }
    // The server answered the request under way: a status line came, and not one of a redirect
    // that is being followed.
    bool answered() const { return status_ != 0 && !redirected_; }
    // What libcurl said about the failure of the request under way (see attach()).
    QByteArray curlError() const { return QByteArray(curlError_); }
    std::optional<QString> etag() const;
    std::optional<QString> lastModified() const;

private:
    int status_ = 0;
    bool complete_ = false;
    bool redirected_ = false;
    QMap<QByteArray, QByteArray> headers_;
    char curlError_[CURL_ERROR_SIZE] = {};
};

// libcurl leaves custom Cookie and Authorization headers behind on a redirect to another host,
// but takes a custom Proxy-Authorization along. So a request that carries credential headers
// does not let libcurl follow a redirect to another origin: the header callback ends the
// request there, and the caller sends it again to the new location without them. A redirect to
// a scheme other than http and https ends there too, refused. libcurl follows every other
// redirect; both kinds count against kMaxRedirects together. One request on its way through
// its redirects:
class RedirectTrail {
public:
    // A new request to `url` (encoded) with `lines`, the header lines meant for `url`.
    void begin(QByteArray url, QList<QByteArray> lines);
    // Sets the URL, the header lines and the redirects left of the next request on `easy`;
    // the lines stay valid until the next apply() or begin().
    void apply(CURL* easy);
    // For the header callback, once `head` has taken a line: true when that line ended a
    // redirect to another origin that this request carries credential headers to, or to
    // another scheme. The callback then returns 0 to end the request.
    bool intercept(const ResponseHead& head, CURL* easy);
    // After the request ended with `result`: true when intercept() ended it and the trail goes
    // on (apply() and send it again). Otherwise false; when that redirect was one too many,
    // its target no URL or of another scheme, `result` says so. Refine a result before this,
    // not after: refineResult would take a refused scheme for an answer that is not HTTP.
    bool followOn(CURLcode& result);

private:
    QByteArray url_;
    QList<QByteArray> lines_;
    HeaderList headers_;
    int hops_ = 0; // redirects followed before the request under way
    bool pending_ = false;
    bool refused_ = false; // the redirect under way leads to another scheme
    QUrl from_;
    QUrl next_;
};

// True for an ETag that may be used in If-Range (not weak).
bool isStrongETag(const QString& etag);
// Same entity tag, ignoring a weak marker.
bool sameETag(const QString& a, const QString& b);

// The error a finished curl transfer stands for. With the transfer's handle at hand, failures
// that share a code are told apart (a refused redirect from an answer that is not HTTP, a
// dropped connection from a response head over libcurl's bound). With the head of its answer:
// once the server has answered, a broken or stalled answer (a malformed chunk, only interim
// answers until the time-out, a connection cut after the status line) is the server's fault,
// not the network's; only failures before any answer count as lost connectivity.
std::exception_ptr transportFailure(CURLcode code, CURL* easy = nullptr, const ResponseHead* head = nullptr);
// The result code with those distinctions made (CURLE_WEIRD_SERVER_REPLY for an answer that is
// not HTTP, CURLE_OUT_OF_MEMORY for a head too large); call it before the handle is cleaned up.
CURLcode refineResult(CURLcode code, CURL* easy);
// True for results worth another attempt (drops, resets, timeouts, refused connects).
bool isRetryable(CURLcode code);

struct Response {
    ResponseHead head;
    QByteArray body;
    bool truncated = false; // the body went on past maxBody and was cut there
};

// One GET, optionally ranged (last < 0: to the end), whose body is kept in memory up to
// `maxBody` bytes; a longer body is cut there and the request ended. Any status is returned
// as it is; transport failures throw. Received bytes count against `limiter`; `stop` ends it
// with CancelledError.
Response fetch(const QUrl& url, const QList<QByteArray>& headerLines, std::optional<std::pair<qint64, qint64>> range,
               qint64 maxBody, TransferLimiter& limiter, std::stop_token stop, const Timeouts& timeouts = {});

} // namespace tolvern::http
