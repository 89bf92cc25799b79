/*
 * Runs single HTTP or HTTPS requests through libcurl and turns their failures into the engine's
 * errors. fetch drives one easy handle on a multi handle in a loop. RedirectTrail::apply sets the
 * URL and headers, and perform runs the transfer. Meanwhile fetchHeader feeds each header line
 * into ResponseHead, and fetchWrite collects the body up to a size bound and pauses it as
 * TransferLimiter requires. A redirect that would leave http(s), or that would drop credential
 * headers, is cut off inside the header callback and restarted by RedirectTrail::followOn with the
 * credentials removed. refineResult and transportFailure map the final code to a TransportError or
 * a DownloadError. The file also holds the header filtering, Range and Content-Range parsing, and
 * ETag helpers.
 */
#include "engine/http/http_support.h"

#include "engine/values/http_token.h"

#include "engine/values/download_spec.h"
#include "engine/values/errors.h"

#include <QSet>
#include <atomic>
#include <memory>
#include <mutex>

namespace tolvern::http {

// call_once runs curl_global_init a single time per process, and its result is kept in a static,
// so every later call sees the same failure and throws again.
void ensureCurlReady()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        throw TransportError(QStringLiteral("网络组件无法初始化（%1）").arg(int(result)), false);
}

namespace {

// These are headers that this code or libcurl sets itself. A caller's values for them are skipped,
// so request framing, ranges and validators come only from the engine.
const QSet<QByteArray>& engineOwnedHeaders()
{
    static const QSet<QByteArray> names{
        "host", "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te",
        "upgrade", "trailer", "expect", "range", "if-range", "if-match", "if-none-match", "if-modified-since",
        "if-unmodified-since", "accept-encoding"};
    return names;
}

} // namespace

// Each caller header becomes a "Name: value" line. A CR, LF or NUL in a name or value would split
// it into more lines than given, so it stops the download.
QList<QByteArray> requestHeaderLines(const std::optional<QMap<QString, QString>>& headers)
{
    QList<QByteArray> lines;
    if (!headers)
        return lines;
    for (auto it = headers->cbegin(); it != headers->cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        const auto unsafe = [](const QByteArray& b) {
            return b.contains('\r') || b.contains('\n') || b.contains('\0');
        };
        if (unsafe(name) || unsafe(value))
            throw DownloadError::message(QStringLiteral("请求头含有换行或空字符，已拒绝下载。"));
        if (name.isEmpty() || !std::all_of(name.cbegin(), name.cend(), isTokenChar))
            throw DownloadError::message(QStringLiteral("请求头名称无效，已拒绝下载。"));
        // The lookup is done in lower case, so "Range" and "RANGE" are both skipped.
        if (engineOwnedHeaders().contains(name.toLower()))
            continue;
        // The value is trimmed, and one that is empty after trimming becomes "Name;": "X-Flag"
        // with "  " gives "X-Flag;".
        const QByteArray trimmed = value.trimmed();
        // "Name;" is libcurl's way to send a header with an empty value.
        lines.append(trimmed.isEmpty() ? name + ';' : name + ": " + trimmed);
    }
    return lines;
}

namespace {

// The name is the text before the first ':' or ';', so both the "Name: v" form and the empty-value
// "Name;" form are recognised; the comparison is in lower case.
bool isCredentialLine(const QByteArray& line)
{
    qsizetype end = 0;
    while (end < line.size() && line[end] != ':' && line[end] != ';')
        ++end;
    const QByteArray name = line.left(end).trimmed().toLower();
    return name == "cookie" || name == "authorization" || name == "proxy-authorization";
}

} // namespace

// Within the same origin all lines are kept. Otherwise the Cookie, Authorization and
// Proxy-Authorization lines are dropped and the rest are kept in order.
QList<QByteArray> headerLinesFor(const QList<QByteArray>& lines, const QUrl& origin, const QUrl& target)
{
    if (DownloadSpec::sameOrigin(origin, target))
        return lines;
    QList<QByteArray> kept;
    for (const QByteArray& line : lines) {
        if (!isCredentialLine(line))
            kept.append(line);
    }
    return kept;
}

RequestHeaders requestHeaders(const DownloadSpec& spec)
{
    return RequestHeaders{requestHeaderLines(spec.headers), QUrl(spec.url)};
}

HeaderList::HeaderList(const QList<QByteArray>& lines)
{
    for (const auto& line : lines)
        append(line);
}

HeaderList::~HeaderList()
{
    curl_slist_free_all(list_);
}

// The old list is freed first, and the moved-from object is left holding nullptr so its destructor
// frees nothing.
HeaderList& HeaderList::operator=(HeaderList&& other) noexcept
{
    if (this != &other) {
        curl_slist_free_all(list_);
        list_ = other.list_;
        other.list_ = nullptr;
    }
    return *this;
}

void HeaderList::append(const QByteArray& line)
{
    // curl_slist_append returns NULL on failure without touching the old list. Throwing before
    // list_ is replaced keeps list_ on that list, so the destructor still frees it.
    curl_slist* grown = curl_slist_append(list_, line.constData());
    if (!grown)
        throw std::bad_alloc();
    list_ = grown;
}

void configureEasy(CURL* easy, const Timeouts& timeouts)
{
    // Keeps libcurl from using signals for timeouts, which is required when transfers run on
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only http and https are allowed, both for the first URL and for every redirect libcurl
    // follows itself.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // libcurl follows redirects on its own up to this count; RedirectTrail::apply later lowers the
    // limit by the hops already taken.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(kMaxRedirects));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Only the connect phase has a libcurl timeout; a stalled transfer is caught in perform.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeouts.connect.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Morvane/0.1");
}

// This is the value libcurl puts after "bytes=". (100, 199) gives "100-199", and (100, -1) gives
// "100-", meaning everything from byte 100.
QByteArray rangeValue(qint64 first, qint64 last)
{
    QByteArray v = QByteArray::number(first) + '-';
    if (last >= 0)
        v += QByteArray::number(last);
    return v;
}

std::optional<ContentRange> parseContentRange(const QByteArray& value)
{
    // bytes first-last/total | bytes */total
    const QByteArray v = value.trimmed();
    if (!v.toLower().startsWith("bytes "))
        return std::nullopt;
    const QByteArray rest = v.mid(6).trimmed();
    const int slash = rest.indexOf('/');
    if (slash < 0)
        return std::nullopt;
    ContentRange r;
    const QByteArray span = rest.left(slash).trimmed();
    const QByteArray total = rest.mid(slash + 1).trimmed();
    bool ok = true;
    if (total != "*") {
        r.total = total.toLongLong(&ok);
        if (!ok || r.total < 0)
            return std::nullopt;
    }
    if (span == "*")
        return r;
    const int dash = span.indexOf('-');
    // A dash at position 0 or no dash at all, as in "-5", has no first position and is rejected.
    if (dash <= 0)
        return std::nullopt;
    bool ok1, ok2;
    r.first = span.left(dash).toLongLong(&ok1);
    r.last = span.mid(dash + 1).toLongLong(&ok2);
    if (!ok1 || !ok2 || r.first < 0 || r.last < r.first || (r.total >= 0 && r.last >= r.total))
        return std::nullopt;
    return r;
}

void ResponseHead::reset()
{
    status_ = 0;
    complete_ = false;
    redirected_ = false;
    headers_.clear();
    curlError_[0] = '\0';
}

void ResponseHead::attach(CURL* easy)
{
    curlError_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError_);
}

// Called once for each header line. A status line starts a new head (after a redirect hop or an
// interim 1xx reply) and clears earlier headers. A blank line ends the head: a 1xx waits for the
// next head, and a 3xx other than 304 that has a Location marks a redirect. Any other head with a
// status is complete, and only then does this return true.
bool ResponseHead::feed(const char* data, size_t size)
{
    QByteArray line(data, qsizetype(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // redirected holds only right after the blank line that ends a redirect head; any later line
    // clears it.
    redirected_ = false;
    if (line.startsWith("HTTP/")) {
        reset();
        const QList<QByteArray> parts = line.split(' ');
        // "HTTP/1.1 206 Partial Content" gives 206; a missing or non-numeric code gives 0, which
        // never counts as complete.
        status_ = parts.size() >= 2 ? parts[1].toInt() : 0;
        return false;
    }
    if (line.isEmpty()) {
        if (status_ >= 100 && status_ < 200)
            return false;
        if (status_ >= 300 && status_ < 400 && status_ != 304 && headers_.contains("location")) {
            redirected_ = true;
            return false;
        }
        complete_ = status_ != 0;
        return complete_;
    }
    const int colon = line.indexOf(':');
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed().toLower();
        // libcurl goes where the first Location says.
        if (name != "location" || !headers_.contains(name))
            headers_.insert(name, line.mid(colon + 1).trimmed());
    }
    return false;
}

// Starts a trail for a new request, with no hops taken and nothing pending or refused.
void RedirectTrail::begin(QByteArray url, QList<QByteArray> lines)
{
    url_ = std::move(url);
    lines_ = std::move(lines);
    hops_ = 0;
    pending_ = false;
    refused_ = false;
}

void RedirectTrail::apply(CURL* easy)
{
    // A new list is built on each pass because lines may have lost credentials. It is kept in
    // headers_ because libcurl reads it for the whole transfer.
    headers_ = HeaderList(lines_);
    curl_easy_setopt(easy, CURLOPT_URL, url_.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    // libcurl may follow only the redirects still left in the budget, so the total across passes
    // stays within kMaxRedirects; after 3 hops it may follow kMaxRedirects − 3 more.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(kMaxRedirects - hops_));
}

// The Location is resolved against the URL libcurl is on. A target that is http(s) and keeps every
// header line is left to libcurl, so this returns false. Otherwise the target is recorded and this
// returns true, which makes fetchHeader abort the transfer.
bool RedirectTrail::intercept(const ResponseHead& head, CURL* easy)
{
    if (!head.redirected())
        return false;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective)
        return false;
    const QUrl from = QUrl::fromEncoded(QByteArray(effective));
    const QUrl to = from.resolved(QUrl::fromEncoded(head.header("location")));
    const QString scheme = to.scheme().toLower();
    // libcurl would refuse a redirect to another scheme too, but for one it does not know at
    // all (such as "data:") its answer reads like that of a server that does not speak HTTP.
    refused_ = to.isValid() && scheme != QLatin1String("http") && scheme != QLatin1String("https");
    // headerLinesFor only ever removes lines, so an equal count means no credential would be
    // dropped.
    if (!refused_ && headerLinesFor(lines_, from, to).size() == lines_.size())
        return false;
    long followed = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed);
    // The redirects libcurl followed in this pass are added, plus this one.
    hops_ += int(followed) + 1;
    pending_ = true;
    from_ = from;
    next_ = to;
    return true;
}

// Runs after a pass ends. Without an intercepted redirect it returns false and leaves `result`
// alone. A refused scheme, too many hops or a target without a valid host sets `result` to the
// matching error and returns false. Otherwise it drops credentials for the new origin, moves to
// the target and returns true for another pass.
bool RedirectTrail::followOn(CURLcode& result)
{
    if (!pending_)
        return false;
    pending_ = false;
    if (refused_) {
        result = CURLE_UNSUPPORTED_PROTOCOL;
        return false;
    }
    if (hops_ > kMaxRedirects) {
        result = CURLE_TOO_MANY_REDIRECTS;
        return false;
    }
    if (!next_.isValid() || next_.host().isEmpty()) {
        result = CURLE_URL_MALFORMAT;
        return false;
    }
    lines_ = headerLinesFor(lines_, from_, next_);
    // The fragment is removed because it is never sent to the server.
    url_ = next_.toEncoded(QUrl::RemoveFragment);
    return true;
}

qint64 ResponseHead::contentLength() const
{
    // A Transfer-Encoding header overrides Content-Length. -1 means the length is unknown, which
    // also covers a length that is invalid or negative.
    if (!headers_.contains("content-length") || headers_.contains("transfer-encoding"))
        return -1;
    bool ok = false;
    const qint64 n = headers_.value("content-length").toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

std::optional<ContentRange> ResponseHead::contentRange() const
{
    // A multipart/byteranges body is not one contiguous range, so it is treated as having none.
    if (headers_.value("content-type").trimmed().toLower().startsWith("multipart/byteranges"))
        return std::nullopt;
    return parseContentRange(headers_.value("content-range"));
}

std::optional<QString> ResponseHead::etag() const
{
    const QByteArray v = headers_.value("etag");
    if (v.isEmpty())
        return std::nullopt;
    return QString::fromLatin1(v);
}

std::optional<QString> ResponseHead::lastModified() const
{
    const QByteArray v = headers_.value("last-modified");
    if (v.isEmpty())
        return std::nullopt;
    return QString::fromLatin1(v);
}

// Quoted with no W/ prefix counts as strong. W/"x" starts with W, so it is weak, and a lone '"'
// fails the size check.
bool isStrongETag(const QString& etag)
{
    return etag.startsWith(QLatin1Char('"')) && etag.endsWith(QLatin1Char('"')) && etag.size() >= 2;
}

// The comparison ignores a W/ prefix, so W/"a" equals "a".
bool sameETag(const QString& a, const QString& b)
{
    auto opaque = [](QString t) {
        if (t.startsWith(QLatin1String("W/")))
            t.remove(0, 2);
        return t;
    };
    return opaque(a) == opaque(b);
}

namespace {

// The failures of the network path itself: worth another attempt, and reported as connectivity.
std::optional<QString> connectivityFailureText(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("无法解析服务器地址");
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("无法连接到服务器");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("连接超时");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    // HTTP/2 stream errors and TLS handshake failures are counted as a cut connection.
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
        return QStringLiteral("连接中断");
    default:
        return std::nullopt;
    }
}

// What went wrong in an answer that has begun (see ResponseHead::answered()): the server's
// fault, whatever the code says about the connection. Worth another attempt all the same.
std::optional<QString> brokenAnswerText(CURLcode code, const ResponseHead& head)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        // interim() holds when only 1xx replies came, so the server never gave a final status.
        if (head.interim())
            return QStringLiteral("服务器只发送中间应答，没有给出结果");
        return QStringLiteral("服务器的应答中途停止，超时未再发送数据");
    case CURLE_RECV_ERROR:
        // libcurl's word for a body whose chunk framing it cannot read ("... in
        // chunked-encoding"); the code alone is that of a connection cut.
        if (head.curlError().contains("chunk"))
            return QStringLiteral("服务器返回的分块数据格式错误");
        return QStringLiteral("服务器在应答中途中断了连接");
    case CURLE_SEND_ERROR:
        return QStringLiteral("服务器在应答中途中断了连接");
    default:
        return std::nullopt;
    }
}

// Failures of a reachable server that a fresh request may get past; not the network's fault.
std::optional<QString> serverFailureText(CURLcode code)
{
    switch (code) {
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("服务器在应答传完之前提前关闭了连接");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("服务器没有应答就关闭了连接，提前结束");
    case CURLE_WEIRD_SERVER_REPLY:
        return QStringLiteral("服务器的应答不是有效的 HTTP 应答");
    default:
        return std::nullopt;
    }
}

// This is the total header size libcurl allows per answer; refineResult compares against it.
constexpr long kMaxResponseHeadBytes = 300 * 1024;

// Tells whether libcurl ended on an http(s) URL, in which case "unsupported protocol" came from
// the reply rather than from the scheme.
bool endedOnHttp(CURL* easy)
{
    char* effective = nullptr;
    if (!easy || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective)
        return false;
    const QString scheme = QUrl::fromEncoded(QByteArray(effective)).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

CURLcode refineResult(CURLcode code, CURL* easy)
{
    if (code == CURLE_UNSUPPORTED_PROTOCOL && endedOnHttp(easy))
        return CURLE_WEIRD_SERVER_REPLY;
    // libcurl ends an answer whose header lines come to more than 300 KB in all with a receive
    // error; the server is at fault there, not the network.
    long headBytes = 0;
    // For example, a receive error after 310000 header bytes becomes CURLE_OUT_OF_MEMORY and is
    // then reported as an oversized head.
    if (code == CURLE_RECV_ERROR && easy && curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headBytes) == CURLE_OK
        && headBytes >= kMaxResponseHeadBytes)
        return CURLE_OUT_OF_MEMORY;
    return code;
}

// Codes are classed in a fixed order. An answer that had begun first gets the server-at-fault
// texts, so a timeout after the status line is not a connectivity failure. Next come connectivity
// failures, the only ones made with the flag set to true. After refineResult come server failures,
// then fixed messages by code.
std::exception_ptr transportFailure(CURLcode code, CURL* easy, const ResponseHead* head)
{
    if (head && head->answered()) {
        if (const std::optional<QString> text = brokenAnswerText(code, *head))
            return std::make_exception_ptr(TransportError(*text, false));
    }
    if (const std::optional<QString> text = connectivityFailureText(code))
        return std::make_exception_ptr(TransportError(*text, true));
    // libcurl says "unsupported protocol" both for a redirect to another scheme and for an
    // answer without an HTTP status line (HTTP/0.9), such as the stray bytes a server sent
    // past the end of an earlier answer on the same connection.
    code = refineResult(code, easy);
    if (const std::optional<QString> text = serverFailureText(code))
        return std::make_exception_ptr(TransportError(*text, false));
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return std::make_exception_ptr(
            DownloadError::message(QStringLiteral("链接或重定向的目标不是 http 或 https，已拒绝。")));
    case CURLE_TOO_MANY_REDIRECTS:
        return std::make_exception_ptr(DownloadError::message(QStringLiteral("重定向次数过多，下载失败。")));
    case CURLE_URL_MALFORMAT:
        return std::make_exception_ptr(DownloadError::message(QStringLiteral("下载链接格式无效。")));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return std::make_exception_ptr(TransportError(QStringLiteral("服务器证书未通过验证"), false));
    case CURLE_OUT_OF_MEMORY:
        // What libcurl reports for a response header line over its 100 KB bound (and what
        // refineResult makes of a head over 300 KB in all).
        return std::make_exception_ptr(
            TransportError(QStringLiteral("服务器的应答头过大（超过 100 KB）或内存不足"), false));
    case CURLE_BAD_CONTENT_ENCODING:
        return std::make_exception_ptr(TransportError(QStringLiteral("服务器发送的数据编码无法解读"), false));
    case CURLE_FILESIZE_EXCEEDED:
        return std::make_exception_ptr(TransportError(QStringLiteral("文件超出允许的大小"), false));
    default:
        return std::make_exception_ptr(
            TransportError(QStringLiteral("网络库报告错误 %1（%2）").arg(int(code)).arg(QString::fromUtf8(curl_easy_strerror(code))),
                           false));
    }
}

// The broken-answer codes (timeout, receive and send errors) are also connectivity codes, so they
// are retryable too.
bool isRetryable(CURLcode code)
{
    return connectivityFailureText(code).has_value() || serverFailureText(code).has_value();
}

namespace {

// State shared by fetchHeader, fetchWrite and perform through libcurl's user-data pointer; it
// lives on fetch's stack for the whole transfer, across redirect passes.
struct FetchState {
    CURL* easy = nullptr;
    RedirectTrail trail;
    ResponseHead head;
    QByteArray body;
    qint64 maxBody = 0;
    bool tooLarge = false;
    TransferLimiter* limiter = nullptr;
    std::chrono::steady_clock::time_point lastActivity;
    std::chrono::steady_clock::time_point resumeAt;
    bool paused = false;
};

// Once the head is complete, further lines such as trailers only count as activity. Returning 0
// instead of size * n makes libcurl abort the transfer, which is how an intercepted redirect stops
// it.
size_t fetchHeader(char* data, size_t size, size_t n, void* user)
{
    auto* s = static_cast<FetchState*>(user);
    if (s->head.complete()) {
        s->lastActivity = std::chrono::steady_clock::now();
        return size * n;
    }
    const bool complete = s->head.feed(data, size * n);
    // Interim (1xx) answers are no progress: a server that sends only those stalls.
    if (!s->head.interim())
        s->lastActivity = std::chrono::steady_clock::now();
    if (!complete && s->trail.intercept(s->head, s->easy))
        return 0;
    return size * n;
}

// Bytes that arrive before the final head is complete belong to redirect or interim replies and
// are thrown away.
size_t fetchWrite(char* data, size_t size, size_t n, void* user)
{
    auto* s = static_cast<FetchState*>(user);
    const size_t bytes = size * n;
    s->lastActivity = std::chrono::steady_clock::now();
    if (!s->head.complete())
        return bytes;
    // A chunk past the bound is cut so the body holds exactly maxBody bytes: with maxBody 1000, a
    // body of 900 and a chunk of 300, 100 bytes are kept. The error return stops libcurl, and
    // fetch accepts the resulting write error when tooLarge is set.
    if (s->body.size() + qint64(bytes) > s->maxBody) {
        s->body.append(data, qsizetype(s->maxBody - s->body.size()));
        s->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    s->body.append(data, qsizetype(bytes));
    // The limiter returns how long to wait. Receiving is paused until lastActivity plus that wait,
    // and perform resumes it.
    const auto wait = s->limiter->consume(qint64(bytes));
    if (wait.count() > 0) {
        s->paused = true;
        s->resumeAt = s->lastActivity + wait;
        curl_easy_pause(s->easy, CURLPAUSE_RECV);
    }
    return bytes;
}

// Runs the request set up on `state.easy` to its end on `m`; returns libcurl's result.
CURLcode perform(CURLM* m, FetchState& state, std::stop_token stop, const Timeouts& timeouts)
{
    using Clock = std::chrono::steady_clock;
    // Each pass, including each redirect pass, starts with an empty head and body.
    state.head.reset();
    state.body.clear();
    state.tooLarge = false;
    state.paused = false;
    state.lastActivity = Clock::now();
    curl_multi_add_handle(m, state.easy);
    // Removing the easy handle on every exit, including throws, lets the next pass add it again
    // and lets cleanup run.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{m, state.easy};

    for (;;) {
        if (stop.stop_requested())
            throw CancelledError();
        int running = 0;
        curl_multi_perform(m, &running);
        int left = 0;
        // Only one easy handle is on the multi handle, so the first DONE message is this
        // transfer's result.
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE)
                return msg->data.result;
        }
        const auto now = Clock::now();
        // When the wait is over the limiter is asked again, and it may extend the pause.
        if (state.paused && now >= state.resumeAt) {
            const auto more = state.limiter->resumeDelay();
            if (more.count() > 0) {
                state.resumeAt = now + more;
            } else {
                state.paused = false;
                state.lastActivity = now;
                curl_easy_pause(state.easy, CURLPAUSE_CONT);
                // Goes straight back to curl_multi_perform so data held during the pause flows
                // without waiting for a poll.
                continue;
            }
        }
        // The stall timer does not run while paused and is restarted on resume, so throttling
        // never counts as a stall.
        if (!state.paused && now - state.lastActivity > timeouts.stall)
            std::rethrow_exception(transportFailure(CURLE_OPERATION_TIMEDOUT, nullptr, &state.head));
        // Polls for at most 100 ms. While paused, it waits for the time left until resume, clamped
        // to 1–50 ms: 200 ms left gives 50, and 0 gives 1.
        long timeout = 100;
        if (state.paused)
            timeout = std::clamp<long>(long(std::chrono::duration_cast<std::chrono::milliseconds>(state.resumeAt - now).count()), 1, 50);
        curl_multi_poll(m, nullptr, 0, int(timeout), nullptr);
    }
}

} // namespace

Response fetch(const QUrl& url, const QList<QByteArray>& headerLines, std::optional<std::pair<qint64, qint64>> range,
               qint64 maxBody, TransferLimiter& limiter, std::stop_token stop, const Timeouts& timeouts)
{
    if (stop.stop_requested())
        throw CancelledError();
    ensureCurlReady();

    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!multi || !easy)
        throw std::bad_alloc();

    FetchState state;
    state.easy = easy.get();
    state.maxBody = maxBody;
    state.limiter = &limiter;
    state.trail.begin(url.toEncoded(), headerLines);

    configureEasy(easy.get(), timeouts);
    state.head.attach(easy.get());
    // rangeText is kept next to the request for the whole transfer.
    QByteArray rangeText;
    if (range) {
        rangeText = rangeValue(range->first, range->second);
        curl_easy_setopt(easy.get(), CURLOPT_RANGE, rangeText.constData());
    }
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &fetchHeader);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &fetchWrite);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &state);

    CURLM* m = multi.get();
    // Wakes curl_multi_poll when a stop is requested, so cancellation is seen at once rather than
    // after the poll timeout.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    CURLcode result = CURLE_OK;
    // Each intercepted redirect runs another pass with the new URL and the filtered headers.
    do {
        state.trail.apply(easy.get());
        result = refineResult(perform(m, state, stop, timeouts), easy.get());
    } while (state.trail.followOn(result));
    if (stop.stop_requested())
        throw CancelledError();
    // A write error caused by the size bound is not a failure: the response carries the cut body
    // with tooLarge set.
    if (result != CURLE_OK && !(state.tooLarge && result == CURLE_WRITE_ERROR))
        std::rethrow_exception(transportFailure(result, nullptr, &state.head));
    return Response{state.head, state.body, state.tooLarge};
}

} // namespace tolvern::http
