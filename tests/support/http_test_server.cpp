/*
 * Serves tests over HTTP/1.1 on loopback: start() binds a listening socket, acceptLoop() gives
 * each connection its own thread, and serve() splits the stream into request heads that handle()
 * answers from the resource table. mutex_ guards the resources, per-key request counts, statistics
 * and hold bookkeeping shared by the connection threads and the test's calls, while clientsMutex_
 * guards the thread list. An eventfd written by stop() wakes the accept loop and every pause() at
 * once, so stop() can shut sockets down and join every thread.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

QByteArray generatedBytes(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // The seed only sets the starting state, so the same size and seed always give the same bytes,
    // and a longer output begins with a shorter one's bytes.
    quint64 x = 0x9E3779B97F4A7C15ull ^ (quint64(seed) * 0xBF58476D1CE4E5B9ull);
    for (qint64 i = 0; i < size; i += 8) {
        // splitmix64
        x += 0x9E3779B97F4A7C15ull;
        quint64 z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last step copies only the bytes left, e.g. size 10 takes 8 bytes, then 2 bytes of
        // the second value, in host byte order.
        const qint64 n = std::min<qint64>(8, size - i);
        memcpy(out.data() + i, &z, size_t(n));
    }
    return out;
}

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool applies(int limit, int serial)
{
    // serial is the resource's request number from 1; a limit of 2 covers requests 1 and 2, and -1
    // covers every one.
    return limit < 0 || serial <= limit;
}

} // namespace

HttpTestServer::HttpTestServer() = default;

HttpTestServer::~HttpTestServer()
{
    stop();
}

bool HttpTestServer::start()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0)
        return false;
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The eventfd is the wake signal for acceptLoop and every pause(); nothing reads it, so once
    // written it stays readable.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopping_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void HttpTestServer::stop()
{
    if (!acceptThread_.joinable())
        return;
    stopping_ = true;
    const quint64 one = 1;
    // Wakes the accept poll and every connection waiting in pause().
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
    // Joined first so no new client is added while the list is walked below.
    acceptThread_.join();
    {
        std::lock_guard lock(clientsMutex_);
        // Shutting sockets down makes blocked recv and send calls return so client threads can
        // finish; the lock keeps a thread that resets its own socket from closing it meanwhile.
        for (auto& c : clients_)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : clients_) {
        if (c->thread.joinable())
            c->thread.join();
        ::close(c->fd);
    }
    clients_.clear();
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

QUrl HttpTestServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

void HttpTestServer::setResource(const QString& path, Resource resource)
{
    std::lock_guard lock(mutex_);
    resources_.insert(path.toUtf8(), std::move(resource));
    // Setting a resource restarts its request count, so per-request faults and changes count from
    // 1 again; statistics are kept.
    seen_.remove(path.toUtf8());
}

void HttpTestServer::removeResource(const QString& path)
{
    std::lock_guard lock(mutex_);
    resources_.remove(path.toUtf8());
}

int HttpTestServer::requestCount(const QString& path) const
{
    std::lock_guard lock(mutex_);
    // An unknown path reads as zero; requests answered 404 are counted under their path without
    // query.
    if (!path.isEmpty())
        return stats_.value(path.toUtf8()).requests;
    int n = 0;
    for (const auto& s : stats_)
        n += s.requests;
    return n;
}

qint64 HttpTestServer::bytesServed(const QString& path) const
{
    std::lock_guard lock(mutex_);
    if (!path.isEmpty())
        return stats_.value(path.toUtf8()).bytes;
    qint64 n = 0;
    for (const auto& s : stats_)
        n += s.bytes;
    return n;
}

int HttpTestServer::maxConcurrentRequests(const QString& path) const
{
    std::lock_guard lock(mutex_);
    if (!path.isEmpty())
        return stats_.value(path.toUtf8()).maxActive;
    int n = 0;
    for (const auto& s : stats_)
        n = std::max(n, s.maxActive);
    return n;
}

int HttpTestServer::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

QList<HttpTestServer::Request> HttpTestServer::requests(const QString& path) const
{
    std::lock_guard lock(mutex_);
    if (path.isEmpty())
        return requests_;
    QList<Request> out;
    for (const auto& r : requests_) {
        // Matches both the bare path and the full target, so "/f" also finds "/f?a=1".
        if (r.path == path.toUtf8() || r.target == path.toUtf8())
            out.append(r);
    }
    return out;
}

void HttpTestServer::resetCounters()
{
    std::lock_guard lock(mutex_);
    stats_.clear();
    requests_.clear();
    // Request numbers per resource and the hold bookkeeping are left alone, so faults limited to
    // the first requests do not fire again.
    connections_ = 0;
}

int HttpTestServer::heldAnswers() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

void HttpTestServer::releaseHeld()
{
    std::lock_guard lock(mutex_);
    // Each holder waits for releases_ to pass the value it saw when it began holding; e.g. with
    // releases_ at 3, two holders wait for 4, so this call frees both but not any that hold later.
    ++releases_;
}

void HttpTestServer::acceptLoop()
{
    int serial = 0;
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (stopping_)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        std::lock_guard lock(clientsMutex_);
        // Reap finished connections so a long test does not pile up threads.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                ::close((*it)->fd);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        Client* raw = client.get();
        const int number = ++serial;
        // The Client keeps its address when the unique_ptr moves into the vector, so the raw
        // pointer stays valid until reaping or stop().
        client->thread = std::thread([this, raw, number] { serve(raw, number); });
        clients_.push_back(std::move(client));
    }
}

bool HttpTestServer::pause(int fd, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping_)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        // POLLRDHUP reports the peer closing its side, so a waiting answer ends when the client
        // goes; the wake eventfd ends it when the server stops.
        pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, int(left));
        if (r < 0 && errno != EINTR)
            return false;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))
            return false;
        if (fds[1].revents & POLLIN)
            return false;
    }
}

bool HttpTestServer::sendAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE;
        // partial sends loop until every byte is out.
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

void HttpTestServer::serve(Client* client, int serial)
{
    const int fd = client->fd;
    QByteArray buffer;
    char chunk[16384];
    bool keepAlive = true;
    while (keepAlive && !stopping_) {
        int end;
        // Reads until a head ends with a blank line; bytes after it stay in buffer for the next
        // request on the connection, and a head over 64 KiB ends the connection.
        while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                client->done = true;
                return;
            }
            buffer.append(chunk, n);
            if (buffer.size() > 65536) {
                client->done = true;
                return;
            }
        }
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        bool reset = false;
        if (!handle(fd, serial, head, &keepAlive, &reset)) {
            if (reset) {
                // Lingering for zero seconds makes close send a reset instead of a clean end.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                // Closed under clientsMutex_, with fd set to -1, so stop() does not shut down a
                // descriptor already closed.
                std::lock_guard lock(clientsMutex_);
                ::close(fd);
                client->fd = -1;
                client->done = true;
                return;
            }
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    // done tells acceptLoop this Client may be joined; the socket is closed there or in stop().
    client->done = true;
}

bool HttpTestServer::handle(int fd, int serial, const QByteArray& head, bool* keepAlive, bool* reset)
{
    // Splitting on '\n' and trimming each line drops the '\r' of CRLF; header names are
    // lower-cased, and a repeated header keeps its last value.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> startLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = startLine.value(0);
    request.target = startLine.value(1);
    request.path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?'));
    request.connection = serial;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    if (request.headers.value("connection").toLower() == "close")
        *keepAlive = false;

    Resource r;
    bool found = false;
    QByteArray key;
    int nth = 0;
    {
        std::lock_guard lock(mutex_);
        // The full target wins over the path without query: "/f?a=1" is served from "/f?a=1" if
        // set, else from "/f".
        key = resources_.contains(request.target) ? request.target : request.path;
        auto it = resources_.find(key);
        if (it != resources_.end()) {
            found = true;
            nth = ++seen_[key];
            // E.g. changeAfterRequests 2 serves the old resource to requests 1 and 2 and the
            // replacement from request 3; the count is not restarted, so a chained replacement
            // compares its own limit with the same count.
            if (it->changeAfterRequests >= 0 && nth > it->changeAfterRequests && it->next) {
                // Copied out first because the assignment replaces the shared_ptr that owns the
                // source object.
                const Resource replacement = *it->next;
                *it = replacement;
            }
            r = *it;
        }
        requests_.append(request);
        Stats& s = stats_[key];
        ++s.requests;
        ++s.active;
        s.maxActive = std::max(s.maxActive, s.active);
    }
    // Lowers the active count on every return path below, keeping maxActive accurate.
    struct Done {
        HttpTestServer* server;
        QByteArray key;
        ~Done()
        {
            std::lock_guard lock(server->mutex_);
            --server->stats_[key].active;
        }
    } done{this, key};

    const bool headOnly = request.method == "HEAD";
    auto answerStatus = [&](int status, const QByteArray& extra) {
        const QByteArray body = QByteArray::number(status) + ' ' + reason(status) + '\n';
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
        out += "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n";
        if (!headOnly)
            out += body;
        return sendAll(fd, out.constData(), out.size());
    };

    // Checks run in this order: unknown resource, reset before answer, refused range, endless
    // interim, first failing requests, then a non-200 status.
    if (!found)
        return answerStatus(404, {});
    if (r.resetBeforeAnswer && applies(r.resetRequests, nth)) {
        *reset = true;
        return false;
    }
    if (r.failRanged && request.headers.contains("range"))
        return answerStatus(r.failStatus, {});
    if (r.endlessInterim) {
        static const QByteArray interim = "HTTP/1.1 102 Processing\r\n\r\n";
        // Sends a 102 head about every 50 ms until sending fails, the peer goes or the server
        // stops; the connection then closes.
        while (sendAll(fd, interim.constData(), interim.size()) && pause(fd, 50)) {
        }
        return false;
    }
    if (nth <= r.failRequests)
        return answerStatus(r.failStatus, {});
    if (r.status != 200) {
        QByteArray extra;
        // Locations rotate by request number: with two, requests 1, 2 and 3 get the first, the
        // second and the first.
        if (!r.locations.isEmpty())
            extra += "Location: " + r.locations[(nth - 1) % r.locations.size()] + "\r\n";
        else if (!r.location.isEmpty())
            extra += "Location: " + r.location + "\r\n";
        return answerStatus(r.status, extra);
    }

    const qint64 total = r.body.size();
    qint64 first = 0, last = total - 1;
    int status = 200;
    const QByteArray range = request.headers.value("range");
    const bool whole = r.wholeEvery > 0 && nth % r.wholeEvery == 0;
    // Only a single byte range is served; a list of ranges or another unit falls through to a 200
    // with the whole body.
    if (r.ranges && !whole && range.startsWith("bytes=") && !range.contains(',')) {
        bool honour = true;
        if (request.headers.contains("if-range") && !r.ignoreIfRange) {
            const QByteArray v = request.headers.value("if-range");
            // If-Range is honoured only for an exact strong ETag or Last-Modified match; otherwise
            // the whole body is sent.
            honour = (!r.etag.isEmpty() && !r.etag.startsWith("W/") && v == r.etag)
                || (!r.lastModified.isEmpty() && v == r.lastModified);
        }
        if (honour) {
            const QByteArray spec = range.mid(6).trimmed();
            const int dash = spec.indexOf('-');
            bool okA = true, okB = true;
            qint64 a = -1, b = -1;
            // A suffix range "-500" means the last 500 bytes, starting at 0 when the body is
            // shorter.
            if (dash == 0) {
                const qint64 suffix = spec.mid(1).toLongLong(&okB);
                a = std::max<qint64>(0, total - suffix);
                b = total - 1;
            } else if (dash > 0) {
                a = spec.left(dash).toLongLong(&okA);
                b = dash + 1 < spec.size() ? spec.mid(dash + 1).toLongLong(&okB) : total - 1;
            }
            // A number that fails to parse, or a spec without a dash, leaves the answer a 200 with
            // the whole body.
            if (okA && okB && dash >= 0) {
                if (a >= total || a < 0 || (b >= 0 && b < a)) {
                    return answerStatus(416, "Content-Range: bytes */" + QByteArray::number(total) + "\r\n");
                }
                first = a;
                // An end past the body is cut to its last byte: total 1000 with "bytes=900-1999"
                // gives 900-999.
                last = std::min(b, total - 1);
                status = 206;
                const qint64 shift = a == 0 ? r.shiftFirstRange : r.shiftLaterRanges;
                // The shift is applied only if at least one byte is left; e.g. total 1000,
                // "bytes=100-" and shiftLaterRanges 10 give bytes 110-999/1000.
                if (shift > 0 && first + shift <= last) {
                    first += shift;
                }
            }
        }
    }

    if (status == 200 && r.partialWholeAnswer >= 0 && request.headers.value("range").isEmpty()) {
        status = 206;
        // E.g. partialWholeAnswer 300 with total 1000 answers bytes 0-299/1000.
        last = std::min(r.partialWholeAnswer, total) - 1;
    }
    const qint64 length = status == 206 ? last - first + 1 : total;
    const QByteArray contentRange = "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
        + QByteArray::number(total);
    using LaterRanges = Resource::LaterRanges;
    // Only 206 answers whose first byte is past 0 get the configured framing; the rest are plain.
    const LaterRanges framing = status == 206 && first > 0 ? r.laterRanges : LaterRanges::plain;
    const bool multipart = framing == LaterRanges::multipart || framing == LaterRanges::multipartWithContentRange;
    QByteArray partHead, partTail;
    if (multipart) {
        partHead = "--SEPARATOR\r\nContent-Type: " + r.contentType + "\r\nContent-Range: " + contentRange + "\r\n\r\n";
        partTail = "\r\n--SEPARATOR--\r\n";
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Content-Type: " + (multipart ? QByteArray("multipart/byteranges; boundary=SEPARATOR") : r.contentType) + "\r\n";
    // A 206 always gets a Content-Length, counting any multipart head and tail; with neither that
    // nor chunking, the body ends when the connection closes, so keep-alive is turned off.
    if (r.chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else if (r.contentLength || status == 206)
        out += "Content-Length: " + QByteArray::number(partHead.size() + length + partTail.size()) + "\r\n";
    else
        *keepAlive = false;
    if (status == 206 && (framing == LaterRanges::plain || framing == LaterRanges::multipartWithContentRange))
        out += "Content-Range: " + contentRange + "\r\n";
    if (r.ranges)
        out += "Accept-Ranges: bytes\r\n";
    if (r.etagPerRequest)
        out += "ETag: \"r" + QByteArray::number(nth) + "\"\r\n";
    else if (!r.etag.isEmpty())
        out += "ETag: " + r.etag + "\r\n";
    if (r.hugeHeaderBytes > 0)
        out += "X-Filler: " + QByteArray(r.hugeHeaderBytes, 'a') + "\r\n";
    for (int i = 0; i < r.fillerHeaders; ++i)
        out += "X-Filler-" + QByteArray::number(i) + ": a\r\n";
    if (!r.lastModified.isEmpty())
        out += "Last-Modified: " + r.lastModified + "\r\n";
    for (const auto& [name, value] : r.extraHeaders)
        out += name + ": " + value + "\r\n";
    if (!*keepAlive)
        out += "Connection: close\r\n";
    out += "\r\n";
    // The multipart head goes out with the headers, so it counts neither towards the byte
    // thresholds below nor towards bytesServed.
    if (!headOnly)
        out += partHead;
    if (!sendAll(fd, out.constData(), out.size()))
        return false;
    if (headOnly)
        return true;
    if (r.chunked && r.malformedChunk) {
        static const QByteArray bad = "zz\r\nhello\r\n";
        sendAll(fd, bad.constData(), bad.size());
        return false;
    }

    // Thresholds count body bytes from the first byte served; each applies only to the request
    // numbers its limit covers.
    const qint64 dropAt = r.dropAfterBytes >= 0 && applies(r.dropRequests, nth) ? r.dropAfterBytes : -1;
    const qint64 stallAt = r.stallAfterBytes >= 0 && applies(r.stallRequests, nth) ? r.stallAfterBytes : -1;
    qint64 holdAt = r.holdAfterBytes >= 0 && applies(r.holdRequests, nth) ? r.holdAfterBytes : -1;
    const auto started = std::chrono::steady_clock::now();
    qint64 sent = 0;
    while (sent < length) {
        if (stopping_)
            return false;
        if (dropAt >= 0 && sent >= dropAt) {
            *reset = r.resetOnDrop;
            return false;
        }
        if (stallAt >= 0 && sent >= stallAt) {
            while (pause(fd, 1000)) {
            }
            return false;
        }
        if (holdAt >= 0 && sent >= holdAt) {
            holdAt = -1;
            int release;
            {
                std::lock_guard lock(mutex_);
                ++held_;
                release = releases_ + 1;
            }
            const auto released = [&] {
                std::lock_guard lock(mutex_);
                return releases_ >= release;
            };
            while (!released() && pause(fd, 20)) {
            }
            std::lock_guard lock(mutex_);
            --held_;
            // Ended by the peer leaving or the server stopping, not by a release.
            if (releases_ < release)
                return false;
        }
        qint64 n = std::min<qint64>(16384, length - sent);
        if (holdAt >= 0)
            n = std::min(n, holdAt - sent);
        if (dropAt >= 0)
            n = std::min(n, dropAt - sent);
        if (stallAt >= 0)
            n = std::min(n, stallAt - sent);
        const qint64 rate = nth == r.slowRequest ? r.slowRate : r.bytesPerSecond;
        if (rate > 0) {
            // Pieces are at most rate/50 bytes (never less than 1024), each sent no earlier than
            // sent/rate seconds after the body began; e.g. rate 100000 sends 2000-byte pieces and
            // reaches 20000 bytes after about 0.2 s.
            n = std::min<qint64>(n, std::max<qint64>(1024, rate / 50));
            const double due = double(sent) / double(rate);
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (due > elapsed && !pause(fd, int((due - elapsed) * 1000) + 1))
                return false;
        }
        // With chunking, each piece is one chunk, its size in hexadecimal.
        const QByteArray chunkHead = r.chunked ? QByteArray::number(n, 16) + "\r\n" : QByteArray();
        if (!sendAll(fd, chunkHead.constData(), chunkHead.size()) || !sendAll(fd, r.body.constData() + first + sent, n)
            || (r.chunked && !sendAll(fd, "\r\n", 2)))
            return false;
        sent += n;
        std::lock_guard lock(mutex_);
        // bytesServed counts body bytes piece by piece, so an answer cut short counts what went
        // out.
        stats_[key].bytes += n;
    }
    if (!partTail.isEmpty() && !sendAll(fd, partTail.constData(), partTail.size()))
        return false;
    if (r.chunked && !sendAll(fd, "0\r\n\r\n", 5))
        return false;
    if (r.excessBytes > 0) {
        const QByteArray excess(r.excessBytes, 'x');
        if (!sendAll(fd, excess.constData(), excess.size()))
            return false;
    }
    return true;
}

} // namespace testsupport
