#include "engine/http/http_transfer.h"

#include "engine/values/errors.h"
#include "engine/http/http_support.h"
#include "engine/records/record_writer.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolvern {

namespace {

using Clock = std::chrono::steady_clock;
constexpr qint64 kUnknownEnd = std::numeric_limits<qint64>::max();

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

void pwriteAll(int fd, const char* data, size_t size, qint64 offset, const QString& path)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PosixError(errno, QStringLiteral("写入下载数据"), path);
        }
        data += n;
        size -= size_t(n);
        offset += n;
    }
}

// Syncs the part file and then writes the checkpoint, off the transfer's thread: the
// checkpoint never claims bytes that are not on the disk, and the transfer never waits for
// the disk. Only the latest snapshot is kept while a write is under way.
class CheckpointSaver {
public:
    CheckpointSaver(int fd, JobFolder folder, QString name) : fd_(fd), folder_(std::move(folder)), name_(std::move(name))
    {
        thread_ = std::thread([this] { work(); });
    }
    ~CheckpointSaver() { finish(); }

    void post(QByteArray snapshot)
    {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(snapshot);
        }
        wake_.notify_one();
    }

    std::exception_ptr error()
    {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // Waits for the write under way, drops anything still pending and stops the thread.
    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            pending_.reset();
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Between checkpoints the written data is handed to the disk as it comes, so that
            // neither a checkpoint nor the end of the transfer waits long for a sync.
            if (!wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_ || pending_.has_value(); })) {
                lock.unlock();
                ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
                lock.lock();
                continue;
            }
            if (stopping_)
                return;
            QByteArray data = std::move(*pending_);
            pending_.reset();
            lock.unlock();
            std::exception_ptr failure;
            try {
                if (::fdatasync(fd_) != 0)
                    throw PosixError(errno, QStringLiteral("同步下载数据"), folder_.filePath(name_));
                folder_.write(name_, data);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !error_)
                error_ = failure;
        }
    }

    int fd_;
    JobFolder folder_;
    QString name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<QByteArray> pending_;
    std::exception_ptr error_;
    bool stopping_ = false;
    std::thread thread_;
};

DownloadError wrongRange()
{
    return DownloadError::message(QStringLiteral("服务器返回的数据范围与请求不符，下载失败。"));
}

struct Piece : TransferPiece {
    int owner = -1; // connection id, -1 = nobody works on it
    int failures = 0;
};

} // namespace

class SegmentedTransfer::Impl {
public:
    struct Connection {
        Impl* owner = nullptr;
        int id = 0;
        CURL* easy = nullptr;
        enum class State { idle, waiting, active, retired } state = State::idle;
        int piece = -1;
        bool probe = false;          // learns size, ranges and validators
        bool probeWithRange = true;  // asks "bytes=0-" (a restart of a plain stream does not)
        QByteArray rangeText;
        http::RedirectTrail trail; // the URL and headers of the request under way
        qint64 requestStart = 0;
        qint64 responseEnd = kUnknownEnd; // exclusive end of what was asked for
        http::ResponseHead head;
        bool accepted = false;
        bool gotData = false;
        qint64 gotBytes = 0;
        bool everReceived = false;
        enum class End { none, pieceDone, restart, reprobe, retryStatus, rangeIgnored, fatal, stopped } end = End::none;
        bool paused = false;
        // Bytes taken in from libcurl that the speed limit has not let through yet do not
        // count as received.
        LimitedIntake intake;
        Clock::time_point lastActivity{};
        Clock::time_point retryAt{};
        Clock::time_point sentAt{};      // the request under way was sent
        Clock::time_point firstByteAt{}; // its first byte for the piece arrived
        std::unique_ptr<char[]> buffer;
        size_t used = 0;
    };

    Impl(QUrl url, QList<QByteArray> headerLines, JobFolder folder, QString checkpointName, int connections,
         TransferLimiter& limiter,
         Progress onProgress, std::stop_token stop, const TransferTuning& tuning)
        : url_(std::move(url)), urlText_(url_.toString(QUrl::FullyEncoded)), baseHeaders_{std::move(headerLines), url_},
          folder_(std::move(folder)), checkpointName_(std::move(checkpointName)), partName_(partFileName(checkpointName_)),
          partPath_(folder_.filePath(partName_)),
          limiter_(limiter), onProgress_(std::move(onProgress)), stop_(std::move(stop)), tuning_(tuning)
    {
        requestedConnections_ = std::clamp(connections, 1, std::max(1, tuning_.maxConnections));
        targetConnections_ = requestedConnections_;
        urlBytes_ = url_.toEncoded();
    }

    ~Impl()
    {
        dropAllRequests();
        if (saver_)
            saver_->finish();
        if (multi_)
            curl_multi_cleanup(multi_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    void run();

    const QString& partName() const { return partName_; }

private:
    // Set-up and teardown
    void openPart();
    void loadOrReset();
    void resetToProbe();
    void allocate(qint64 size);
    void dropAllRequests();
    void finishSuccessfully();
    void saveFinal();

    // Requests
    Connection& newConnection();
    void startRequest(Connection& c);
    void send(Connection& c);
    bool acceptHead(Connection& c);
    bool continuesFile(const Connection& c) const;
    bool statusFailure(Connection& c, int status);
    void requestRestart(Connection& c);
    size_t onHeader(Connection& c, const char* data, size_t size);
    size_t onBody(Connection& c, const char* data, size_t size);
    void store(Connection& c, const char* data, size_t size);
    void writeAt(const char* data, size_t size, qint64 offset);
    bool passOver() const;
    void flush(Connection& c);
    void finishRequest(Connection& c, CURLcode result);
    void release(Connection& c);
    void releaseHeld(Connection& c);
    bool othersWorking(const Connection& c) const;

    // Planning
    void plan();
    bool assignWork(Connection& c);
    int orphanPiece() const;
    int stealPiece();
    bool worthSharing(const Piece& p, qint64 remaining) const;
    qint64 receivedEnd(const Piece& p) const;
    bool allDone() const;

    // Reporting and saving
    TransferCheckpoint snapshot() const;
    qint64 receivedBytes() const;
    void report(Clock::time_point now, bool final);
    void maybeSave(Clock::time_point now);
    void rebuildHeaders();

    static size_t headerCallback(char* data, size_t size, size_t n, void* user);
    static size_t writeCallback(char* data, size_t size, size_t n, void* user);

    QUrl url_;
    QString urlText_;
    QByteArray urlBytes_;
    http::RequestHeaders baseHeaders_;
    // Where the link led the first answer of this attempt (after redirects): every later
    // request of the attempt asks there, so that all connections talk to the same server.
    // A start over follows the link again.
    std::optional<QUrl> resolved_;
    QByteArray resolvedBytes_;
    // Where the bytes in the part file came from. The checkpoint keeps it, so that a resume
    // asks there first rather than follow the link to what may be another mirror, with other
    // validators for the same bytes. While that place is on trial, one request asks it alone;
    // unless it answers with the next bytes of the same file (same strong ETag and size), the
    // attempt goes back to the link.
    std::optional<QUrl> location_;
    bool checkingLocation_ = false;
    JobFolder folder_;
    QString checkpointName_;
    QString partName_;
    QString partPath_; // for messages
    TransferLimiter& limiter_;
    Progress onProgress_;
    std::stop_token stop_;
    TransferTuning tuning_;

    int fd_ = -1;
    bool createdPart_ = false;
    bool learned_ = false; // a response told us what the file is, or a checkpoint did
    // The disk space is reserved once the other requests are on their way, so that it holds
    // up none of them.
    bool allocatePending_ = false;
    CURLM* multi_ = nullptr;
    QList<QByteArray> probeLines_;
    QList<QByteArray> rangedLines_; // with If-Range
    std::unique_ptr<CheckpointSaver> saver_;

    qint64 size_ = -1;
    bool ranges_ = false;
    std::optional<QString> etag_;
    std::optional<QString> lastModified_;
    std::vector<Piece> pieces_;
    std::vector<std::unique_ptr<Connection>> connections_;
    int requestedConnections_ = 1;
    int targetConnections_ = 1;
    int nextConnectionId_ = 0;
    bool planDirty_ = true;
    // While a connection could be used but has nothing to take, the plan is looked at again
    // now and then: a piece may become worth sharing as its connection's speed shows.
    Clock::time_point replanAt_ = Clock::time_point::max();
    bool restartRequested_ = false;
    int restarts_ = 0;
    bool cutPlainStream_ = false; // a plain stream was cut after some of its bytes
    // One pass of the loop hands received data to the disk until this moment; the rest waits
    // in libcurl for the next pass, so that stops, progress and checkpoints come in time
    // whatever the disk's speed.
    Clock::time_point passDeadline_ = Clock::time_point::max();
    bool yielded_ = false; // a connection waits only for the next pass
    std::exception_ptr fatal_;

    // How long a request takes from being sent to its first byte, and how fast one
    // connection brings a piece, smoothed over the requests so far.
    std::chrono::duration<double> requestLatency_{0};
    double connectionSpeed_ = 0; // bytes a second
    qint64 bytesThisRun_ = 0; // let through by the limit
    size_t turn_ = 0;         // where the limit's share starts this pass
    qint64 lastSavedReceived_ = -1;
    bool saveSoon_ = false;
    Clock::time_point lastSave_{};
    Clock::time_point lastReport_{};
    qint64 lastReportedReceived_ = -1;
    std::deque<std::pair<Clock::time_point, qint64>> speedSamples_;
};

// ---------------------------------------------------------------------------------------------
// Set-up

void SegmentedTransfer::Impl::openPart()
{
    struct stat st;
    createdPart_ = !folder_.contains(partName_);
    fd_ = folder_.openFile(partName_, O_RDWR | O_CREAT, QStringLiteral("打开下载缓存文件"), 0644);
    if (::fstat(fd_, &st) != 0)
        throw PosixError(errno, QStringLiteral("读取文件信息"), partPath_);
    if (!S_ISREG(st.st_mode))
        throw PosixError(EINVAL, QStringLiteral("打开下载缓存文件"), partPath_);
}

void SegmentedTransfer::Impl::loadOrReset()
{
    std::optional<TransferCheckpoint> saved;
    try {
        if (folder_.contains(checkpointName_))
            saved = TransferCheckpoint::decode(folder_.read(checkpointName_));
    } catch (const FormatError&) {
        saved.reset();
    }
    struct stat st;
    if (saved && saved->url == urlText_ && saved->resumable() && ::fstat(fd_, &st) == 0 && st.st_size == saved->size) {
        size_ = saved->size;
        ranges_ = true;
        etag_ = saved->etag;
        lastModified_ = saved->lastModified;
        if (saved->location && etag_ && http::isStrongETag(*etag_)) {
            resolvedBytes_ = saved->location->toUtf8();
            resolved_ = QUrl::fromEncoded(resolvedBytes_);
            location_ = resolved_;
            checkingLocation_ = true;
        }
        pieces_.clear();
        for (const auto& p : saved->pieces) {
            Piece piece;
            static_cast<TransferPiece&>(piece) = p;
            pieces_.push_back(piece);
        }
        learned_ = true;
        lastSavedReceived_ = receivedBytes();
        rebuildHeaders();
        return;
    }
    resetToProbe();
}

void SegmentedTransfer::Impl::resetToProbe()
{
    if (::ftruncate(fd_, 0) != 0)
        throw PosixError(errno, QStringLiteral("清空下载缓存文件"), partPath_);
    learned_ = false;
    allocatePending_ = false;
    size_ = -1;
    ranges_ = false;
    etag_.reset();
    lastModified_.reset();
    pieces_.clear();
    Piece first;
    first.start = 0;
    first.end = kUnknownEnd;
    first.position = 0;
    pieces_.push_back(first);
    resolved_.reset();
    location_.reset();
    checkingLocation_ = false;
    rebuildHeaders();
    if (folder_.contains(checkpointName_)) {
        TransferCheckpoint empty;
        empty.url = urlText_;
        folder_.write(checkpointName_, empty.encode());
    }
    Connection& c = newConnection();
    c.probe = true;
    c.probeWithRange = true;
    c.piece = 0;
    pieces_[0].owner = c.id;
    startRequest(c);
}

void SegmentedTransfer::Impl::allocate(qint64 size)
{
    if (size <= 0)
        return;
    if (::fallocate(fd_, 0, 0, off_t(size)) == 0)
        return;
    const int err = errno;
    if (err == ENOSPC || err == EFBIG)
        throw PosixError(err, QStringLiteral("为下载预留磁盘空间"), partPath_);
    if (::ftruncate(fd_, off_t(size)) != 0)
        throw PosixError(errno, QStringLiteral("为下载预留磁盘空间"), partPath_);
}

void SegmentedTransfer::Impl::rebuildHeaders()
{
    probeLines_ = baseHeaders_.linesFor(resolved_.value_or(url_));
    rangedLines_ = probeLines_;
    if (etag_ && http::isStrongETag(*etag_))
        rangedLines_.append("If-Range: " + etag_->toLatin1());
    else if (lastModified_)
        rangedLines_.append("If-Range: " + lastModified_->toLatin1());
}

void SegmentedTransfer::Impl::dropAllRequests()
{
    for (auto& c : connections_) {
        if (c->easy) {
            curl_multi_remove_handle(multi_, c->easy);
            curl_easy_cleanup(c->easy);
            c->easy = nullptr;
        }
        c->paused = false;
        c->intake.drop();
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

SegmentedTransfer::Impl::Connection& SegmentedTransfer::Impl::newConnection()
{
    auto c = std::make_unique<Connection>();
    c->owner = this;
    c->id = nextConnectionId_++;
    // Not cleared: touching half a megabyte per connection here would hold up the start of
    // every request after it.
    c->buffer = std::make_unique_for_overwrite<char[]>(tuning_.writeBufferSize);
    connections_.push_back(std::move(c));
    return *connections_.back();
}

void SegmentedTransfer::Impl::startRequest(Connection& c)
{
    Piece& p = pieces_[size_t(c.piece)];
    if (c.probe) {
        p.position = p.start;
        c.requestStart = 0;
        c.responseEnd = kUnknownEnd;
        // With several connections the first request asks for the first piece only, so that its
        // connection ends cleanly and can be used again; alone it asks for everything.
        if (!c.probeWithRange)
            c.rangeText.clear();
        else if (targetConnections_ > 1)
            c.rangeText = http::rangeValue(0, std::max<qint64>(1, tuning_.minPieceSize) - 1);
        else
            c.rangeText = "0-";
    } else {
        c.requestStart = p.position;
        c.responseEnd = p.end;
        c.rangeText = http::rangeValue(p.position, p.end - 1);
    }
    c.trail.begin(resolved_ ? resolvedBytes_ : urlBytes_, c.probe ? probeLines_ : rangedLines_);
    send(c);
}

// Sends the request of `c` to where its trail stands now.
void SegmentedTransfer::Impl::send(Connection& c)
{
    c.head.reset();
    c.accepted = false;
    c.gotData = false;
    c.gotBytes = 0;
    c.end = Connection::End::none;
    c.paused = false;
    c.used = 0;
    c.lastActivity = Clock::now();
    c.sentAt = c.lastActivity;

    CURL* easy = curl_easy_init();
    if (!easy)
        throw std::bad_alloc();
    c.easy = easy;
    http::configureEasy(easy, tuning_.timeouts);
    c.head.attach(easy);
    c.trail.apply(easy);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &c);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, LimitedIntake::readSize(limiter_, tuning_.receiveBufferSize));
    if (!c.rangeText.isEmpty())
        curl_easy_setopt(easy, CURLOPT_RANGE, c.rangeText.constData());

    c.state = Connection::State::active;
    const CURLMcode added = curl_multi_add_handle(multi_, easy);
    if (added != CURLM_OK) {
        curl_easy_cleanup(easy);
        c.easy = nullptr;
        throw TransportError(QStringLiteral("无法开始请求（%1）").arg(int(added)), false);
    }
}

size_t SegmentedTransfer::Impl::headerCallback(char* data, size_t size, size_t n, void* user)
{
    auto& c = *static_cast<Connection*>(user);
    return c.owner->onHeader(c, data, size * n);
}

size_t SegmentedTransfer::Impl::writeCallback(char* data, size_t size, size_t n, void* user)
{
    auto& c = *static_cast<Connection*>(user);
    return c.owner->onBody(c, data, size * n);
}

size_t SegmentedTransfer::Impl::onHeader(Connection& c, const char* data, size_t size)
{
    if (c.accepted) {
        c.lastActivity = Clock::now();
        return size;
    }
    const bool complete = c.head.feed(data, size);
    // Interim (1xx) answers are no progress: a server that sends only those stalls.
    if (!c.head.interim())
        c.lastActivity = Clock::now();
    if (!complete)
        return c.trail.intercept(c.head, c.easy) ? 0 : size;
    try {
        if (!acceptHead(c))
            return 0;
        c.accepted = true;
        if (!resolved_ || checkingLocation_) {
            checkingLocation_ = false;
            char* effective = nullptr;
            curl_easy_getinfo(c.easy, CURLINFO_EFFECTIVE_URL, &effective);
            if (effective && *effective) {
                resolvedBytes_ = QByteArray(effective);
                resolved_ = QUrl::fromEncoded(resolvedBytes_);
                location_ = resolved_;
                rebuildHeaders();
            }
            planDirty_ = true;
        }
    } catch (...) {
        if (!fatal_)
            fatal_ = std::current_exception();
        c.end = Connection::End::fatal;
        return 0;
    }
    return size;
}

bool SegmentedTransfer::Impl::statusFailure(Connection& c, int status)
{
    if (status >= 500 || status == 408 || status == 429) {
        c.end = Connection::End::retryStatus;
        return false;
    }
    throw HttpStatusError(status);
}

void SegmentedTransfer::Impl::requestRestart(Connection& c)
{
    restartRequested_ = true;
    c.end = Connection::End::restart;
}

// The answer is the next bytes of the file in the part file: asked for, under the same strong
// ETag, of the same size.
bool SegmentedTransfer::Impl::continuesFile(const Connection& c) const
{
    const auto range = c.head.contentRange();
    const auto etag = c.head.etag();
    return c.head.status() == 206 && range && range->first == c.requestStart && range->total == size_ && etag
        && etag_ && http::isStrongETag(*etag) && *etag == *etag_;
}

bool SegmentedTransfer::Impl::acceptHead(Connection& c)
{
    const int status = c.head.status();
    if (c.probe) {
        std::optional<http::ContentRange> range;
        if (status == 206) {
            range = c.head.contentRange();
            if (!range || range->first != 0)
                throw wrongRange();
        } else if (status == 416) {
            range = http::parseContentRange(c.head.header("content-range"));
            if (range && range->total == 0) {
                // "bytes=0-" of an empty file.
                size_ = 0;
                ranges_ = false;
                pieces_.clear();
                c.piece = -1;
                etag_ = c.head.etag();
                lastModified_ = c.head.lastModified();
                learned_ = true;
                saveSoon_ = true;
                c.end = Connection::End::pieceDone;
                return false;
            }
            throw HttpStatusError(status);
        } else if (status != 200) {
            return statusFailure(c, status);
        }

        etag_ = c.head.etag();
        lastModified_ = c.head.lastModified();
        Piece& p = pieces_[size_t(c.piece)];
        p.position = 0;
        if (status == 206 && range->total < 0) {
            // A range of a file of unknown size: take the file as one plain stream instead.
            c.probeWithRange = false;
            c.end = Connection::End::reprobe;
            return false;
        }
        if (status == 206) {
            ranges_ = true;
            size_ = range->total;
            allocatePending_ = true;
            const qint64 head = range->last + 1;
            pieces_.clear();
            Piece first;
            first.start = 0;
            first.end = head;
            first.position = 0;
            first.owner = c.id;
            pieces_.push_back(first);
            const qint64 rest = size_ - head;
            if (rest > 0) {
                const qint64 parts = std::clamp<qint64>(rest / std::max<qint64>(1, tuning_.minPieceSize), 1,
                                                        std::max(1, targetConnections_ - 1));
                for (qint64 k = 0; k < parts; ++k) {
                    Piece piece;
                    piece.start = head + rest * k / parts;
                    piece.end = head + rest * (k + 1) / parts;
                    piece.position = piece.start;
                    pieces_.push_back(piece);
                }
            }
            c.piece = 0;
            c.probe = false;
            c.responseEnd = head;
        } else {
            ranges_ = false;
            const qint64 length = status == 200 ? c.head.contentLength() : -1;
            size_ = length;
            if (length >= 0)
                allocate(length);
            p.end = length >= 0 ? length : kUnknownEnd;
            c.responseEnd = p.end;
            if (p.end == 0) {
                pieces_.clear();
                c.piece = -1;
                c.end = Connection::End::pieceDone;
                learned_ = true;
                saveSoon_ = true;
                return false;
            }
        }
        rebuildHeaders();
        learned_ = true;
        saveSoon_ = true;
        planDirty_ = true;
        return true;
    }

    if (checkingLocation_ && !continuesFile(c))
        return false; // finishRequest sends the request to the link
    if (status == 206) {
        const auto range = c.head.contentRange();
        // Bytes that cannot be placed, or other bytes of the same file than were asked for: a
        // faulty server, not a new file. Starting over would only throw away what is here.
        if (!range || (range->total == size_ && range->first != c.requestStart))
            throw wrongRange();
        const auto etag = c.head.etag();
        const auto modified = c.head.lastModified();
        const bool changed = range->first != c.requestStart || range->total != size_
            || (etag && etag_ && !http::sameETag(*etag, *etag_)) || (modified && lastModified_ && *modified != *lastModified_);
        if (changed) {
            requestRestart(c);
            return false;
        }
        return true;
    }
    if (status == 200 && etag_ && http::isStrongETag(*etag_) && c.head.etag() == etag_
        && c.head.contentLength() == size_) {
        // The same file whole: the server let the range go this time, the content is as it was.
        // Another request may get the range; what is here stays.
        c.end = Connection::End::rangeIgnored;
        return false;
    }
    if (status == 200 || status == 416) {
        // The range was not honoured (the content changed under If-Range, or the file shrank).
        requestRestart(c);
        return false;
    }
    return statusFailure(c, status);
}

size_t SegmentedTransfer::Impl::onBody(Connection& c, const char* data, size_t size)
{
    if (stop_.stop_requested()) {
        c.end = Connection::End::stopped;
        return CURL_WRITEFUNC_ERROR;
    }
    const auto now = Clock::now();
    if (c.intake.held() > 0 || now > passDeadline_) {
        yielded_ = yielded_ || c.intake.held() == 0;
        c.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    c.lastActivity = now;
    if (!c.accepted || c.piece < 0)
        return size; // the body of a response that is not ours to keep
    try {
        Piece& p = pieces_[size_t(c.piece)];
        const qint64 at = p.position + qint64(c.used);
        const qint64 room = p.end - at;
        const size_t take = size_t(std::min<qint64>(room, qint64(size)));
        if (take > 0) {
            if (c.gotBytes == 0) {
                c.firstByteAt = now;
                const std::chrono::duration<double> latency = now - c.sentAt;
                requestLatency_ = requestLatency_.count() > 0 ? requestLatency_ * 0.75 + latency * 0.25 : latency;
            }
            store(c, data, take);
            c.gotData = true;
            c.gotBytes += qint64(take);
            c.everReceived = true;
            bytesThisRun_ += c.intake.admit(limiter_, qint64(take));
        }
        if (take < size || (at + qint64(take) == p.end && c.responseEnd > p.end)) {
            c.end = Connection::End::pieceDone;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        if (!fatal_)
            fatal_ = std::current_exception();
        c.end = Connection::End::fatal;
        return CURL_WRITEFUNC_ERROR;
    }
    return size;
}

void SegmentedTransfer::Impl::store(Connection& c, const char* data, size_t size)
{
    const size_t capacity = tuning_.writeBufferSize;
    if (c.used + size > capacity)
        flush(c);
    if (size >= capacity) {
        Piece& p = pieces_[size_t(c.piece)];
        writeAt(data, size, p.position);
        p.position += qint64(size);
        return;
    }
    std::memcpy(c.buffer.get() + c.used, data, size);
    c.used += size;
    if (c.used >= capacity)
        flush(c);
}

void SegmentedTransfer::Impl::flush(Connection& c)
{
    if (c.used == 0 || c.piece < 0)
        return;
    Piece& p = pieces_[size_t(c.piece)];
    writeAt(c.buffer.get(), c.used, p.position);
    p.position += qint64(c.used);
    c.used = 0;
}

void SegmentedTransfer::Impl::writeAt(const char* data, size_t size, qint64 offset)
{
    if (tuning_.slowDiskPerMiB.count() > 0)
        std::this_thread::sleep_for(tuning_.slowDiskPerMiB * qint64(size) / (1 << 20));
    pwriteAll(fd_, data, size, offset, partPath_);
}

bool SegmentedTransfer::Impl::passOver() const
{
    return stop_.stop_requested() || Clock::now() > passDeadline_;
}

bool SegmentedTransfer::Impl::othersWorking(const Connection& c) const
{
    for (const auto& other : connections_) {
        if (other.get() != &c && other->state == Connection::State::active && other->gotData)
            return true;
    }
    return false;
}

void SegmentedTransfer::Impl::releaseHeld(Connection& c)
{
    // A request that ends with bytes still held keeps them; the limit is paid back later.
    bytesThisRun_ += c.intake.release(limiter_);
}

void SegmentedTransfer::Impl::release(Connection& c)
{
    if (c.piece >= 0)
        pieces_[size_t(c.piece)].owner = -1;
    c.piece = -1;
    c.probe = false;
    c.state = Connection::State::idle;
    planDirty_ = true;
}

void SegmentedTransfer::Impl::finishRequest(Connection& c, CURLcode result)
{
    if (const std::chrono::duration<double> took = Clock::now() - c.firstByteAt; c.gotBytes >= 64 * 1024 && took.count() > 0) {
        const double speed = double(c.gotBytes) / took.count();
        connectionSpeed_ = connectionSpeed_ > 0 ? connectionSpeed_ * 0.75 + speed * 0.25 : speed;
    }
    result = http::refineResult(result, c.easy);
    if (c.easy) {
        curl_multi_remove_handle(multi_, c.easy);
        curl_easy_cleanup(c.easy);
        c.easy = nullptr;
    }
    c.paused = false;
    releaseHeld(c);
    if (c.end == Connection::End::stopped)
        return; // what it gathered is written, as far as time allows, when the transfer ends
    if (c.end == Connection::End::restart || c.end == Connection::End::fatal) {
        c.used = 0;
        return;
    }
    flush(c);
    planDirty_ = true;
    if (c.trail.followOn(result)) {
        send(c);
        return;
    }
    if (checkingLocation_) {
        // Where the saved bytes came from no longer serves them (or cannot be reached): the
        // link decides from here on, by the usual rules. This costs the piece no attempt.
        checkingLocation_ = false;
        resolved_.reset();
        rebuildHeaders();
        c.state = Connection::State::waiting;
        c.retryAt = Clock::now();
        return;
    }
    if (c.end == Connection::End::pieceDone) {
        release(c);
        return;
    }
    if (c.end == Connection::End::reprobe) {
        c.probe = true;
        c.state = Connection::State::waiting;
        c.retryAt = Clock::now();
        return;
    }

    Piece* p = c.piece >= 0 ? &pieces_[size_t(c.piece)] : nullptr;
    if (result == CURLE_OK && c.accepted && p) {
        if (p->end == kUnknownEnd) {
            p->end = p->position;
            size_ = p->position;
            if (p->end == p->start)
                pieces_.clear();
            c.piece = -1;
            release(c);
            saveSoon_ = true;
            return;
        }
        if (p->done()) {
            release(c);
            return;
        }
        if (c.gotData && ranges_) {
            // The server sent less than asked for; ask again for the rest. (A plain stream
            // can only start over: that counts as a failed attempt below.)
            c.state = Connection::State::waiting;
            c.retryAt = Clock::now();
            return;
        }
        result = CURLE_PARTIAL_FILE;
    } else if (result == CURLE_OK) {
        result = CURLE_GOT_NOTHING;
    }

    const bool statusRetry = c.end == Connection::End::retryStatus || c.end == Connection::End::rangeIgnored;
    const std::exception_ptr error = statusRetry ? std::make_exception_ptr(HttpStatusError(c.head.status()))
                                                 : http::transportFailure(result, nullptr, &c.head);
    if (!statusRetry && !http::isRetryable(result)) {
        if (!fatal_)
            fatal_ = error;
        return;
    }
    if (!p) {
        fatal_ = error;
        return;
    }
    // An attempt that kept new bytes counts as a fresh start; one that kept nothing counts
    // against the piece. A plain stream keeps nothing: it can only start again from its
    // first byte.
    const bool kept = ranges_ && c.gotBytes > 0;
    p->failures = kept ? 1 : p->failures + 1;
    if (!learned_) {
        // No answer has said yet whether the server honours ranges, so the first request is
        // asked again as it was: a busy server or a flaky link says nothing about ranges. Only
        // once every ranged try has failed does one last try go without a range, for a server
        // that fails ranged requests alone.
        if (p->failures >= tuning_.maxAttempts && c.probeWithRange) {
            c.probeWithRange = false;
            p->failures = tuning_.maxAttempts - 1;
        }
    } else if (!ranges_) {
        c.probe = true;
        c.probeWithRange = false;
        p->position = p->start;
        if (c.gotBytes > 0)
            cutPlainStream_ = true;
    }
    if (p->failures >= tuning_.maxAttempts) {
        if (c.end == Connection::End::rangeIgnored) {
            // The server does not honour ranges any more: start over, as one stream if need be.
            requestRestart(c);
            return;
        }
        if (!ranges_ && cutPlainStream_ && !fatal_) {
            fatal_ = std::make_exception_ptr(DownloadError::message(
                QStringLiteral("服务器不支持断点续传，且一再在传完之前中断连接，下载已停止。")));
            return;
        }
        if (ranges_ && !c.everReceived && othersWorking(c)) {
            // The server will not serve this many connections: go on with the others.
            p->owner = -1;
            p->failures = 0;
            c.piece = -1;
            c.state = Connection::State::retired;
            targetConnections_ = std::max(1, targetConnections_ - 1);
            return;
        }
        if (!fatal_)
            fatal_ = error;
        return;
    }
    auto delay = tuning_.retryDelay;
    for (int i = 1; i < p->failures && delay < tuning_.retryDelayCap; ++i)
        delay *= 2;
    c.state = Connection::State::waiting;
    c.retryAt = Clock::now() + std::min(delay, tuning_.retryDelayCap);
}

// ---------------------------------------------------------------------------------------------
// Planning

qint64 SegmentedTransfer::Impl::receivedEnd(const Piece& p) const
{
    qint64 at = p.position;
    if (p.owner >= 0) {
        for (const auto& c : connections_) {
            if (c->id == p.owner) {
                at += qint64(c->used);
                break;
            }
        }
    }
    return at;
}

int SegmentedTransfer::Impl::orphanPiece() const
{
    int best = -1;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& p = pieces_[i];
        if (p.owner < 0 && !p.done() && (best < 0 || p.remaining() > pieces_[size_t(best)].remaining()))
            best = int(i);
    }
    return best;
}

int SegmentedTransfer::Impl::stealPiece()
{
    int best = -1;
    qint64 bestRemaining = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& p = pieces_[i];
        if (p.owner < 0 || p.end == kUnknownEnd)
            continue;
        const qint64 remaining = p.end - receivedEnd(p);
        if (remaining > bestRemaining) {
            best = int(i);
            bestRemaining = remaining;
        }
    }
    if (best < 0 || (bestRemaining < 2 * tuning_.minPieceSize && !worthSharing(pieces_[size_t(best)], bestRemaining)))
        return -1;
    Piece& donor = pieces_[size_t(best)];
    const qint64 middle = receivedEnd(donor) + bestRemaining / 2;
    Piece taken;
    taken.start = middle;
    taken.end = donor.end;
    taken.position = middle;
    donor.end = middle;
    pieces_.push_back(taken);
    return int(pieces_.size()) - 1;
}

// Near the end, a piece too small for the rule above is still shared when its second half
// would keep its connection busy for over twice the time a new request takes to bring its
// first byte: the transfer then ends sooner than if one connection finished it alone.
bool SegmentedTransfer::Impl::worthSharing(const Piece& p, qint64 remaining) const
{
    constexpr qint64 kSmallestShare = 64 * 1024;
    if (remaining < 2 * kSmallestShare || requestLatency_.count() <= 0)
        return false;
    for (const auto& c : connections_) {
        if (c->id != p.owner || c->gotBytes <= 0)
            continue;
        // The connection's own speed once its request has run for a while, else that of the
        // requests before it.
        const std::chrono::duration<double> busy = Clock::now() - c->firstByteAt;
        const double speed = busy >= std::chrono::milliseconds(200) ? double(c->gotBytes) / busy.count() : connectionSpeed_;
        return speed > 0 && double(remaining / 2) / speed > 2 * requestLatency_.count();
    }
    return false;
}

bool SegmentedTransfer::Impl::assignWork(Connection& c)
{
    int index = orphanPiece();
    if (index < 0)
        index = stealPiece();
    if (index < 0)
        return false;
    pieces_[size_t(index)].owner = c.id;
    c.piece = index;
    c.probe = false;
    startRequest(c);
    return true;
}

void SegmentedTransfer::Impl::plan()
{
    planDirty_ = false;
    replanAt_ = Clock::time_point::max();
    if (!ranges_ || size_ < 0)
        return;
    // Until an answer tells where the link leads, one connection asks alone.
    const int wanted = resolved_ && !checkingLocation_ ? targetConnections_ : 1;
    int live = 0;
    for (const auto& c : connections_) {
        if (c->state == Connection::State::active || c->state == Connection::State::waiting)
            ++live;
    }
    for (auto& c : connections_) {
        if (live >= wanted)
            break;
        if (c->state == Connection::State::idle) {
            if (!assignWork(*c))
                break;
            ++live;
        }
    }
    while (live < wanted) {
        Connection& c = newConnection();
        if (!assignWork(c)) {
            connections_.pop_back();
            break;
        }
        ++live;
    }
    replanAt_ = live < wanted ? Clock::now() + std::chrono::milliseconds(50) : Clock::time_point::max();
    // Idle connections with nothing left to take give their buffers back.
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const auto& c) {
                                          return (c->state == Connection::State::idle
                                                  || c->state == Connection::State::retired)
                                              && c->used == 0 && !c->easy;
                                      }),
                       connections_.end());
}

bool SegmentedTransfer::Impl::allDone() const
{
    if (size_ < 0)
        return false;
    return std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.done(); });
}

// ---------------------------------------------------------------------------------------------
// Reporting and saving

qint64 SegmentedTransfer::Impl::receivedBytes() const
{
    qint64 total = 0;
    for (const auto& p : pieces_)
        total += p.position - p.start;
    // Bytes taken in but not yet let through by the limit do not count as received.
    for (const auto& c : connections_)
        total += qint64(c->used) - c->intake.held();
    return total;
}

TransferCheckpoint SegmentedTransfer::Impl::snapshot() const
{
    TransferCheckpoint cp;
    cp.url = urlText_;
    cp.size = size_;
    cp.ranges = ranges_ && size_ >= 0;
    cp.etag = etag_;
    cp.lastModified = lastModified_;
    if (!cp.ranges)
        return cp;
    if (location_ && location_->toString(QUrl::FullyEncoded) != urlText_)
        cp.location = location_->toString(QUrl::FullyEncoded);
    std::vector<TransferPiece> sorted;
    for (const auto& p : pieces_) {
        if (p.end > p.start)
            sorted.push_back(p);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // A finished piece and the one after it say no more together than the latter alone.
    for (const auto& p : sorted) {
        if (!cp.pieces.empty() && cp.pieces.back().done() && cp.pieces.back().end == p.start)
            cp.pieces.back() = TransferPiece{cp.pieces.back().start, p.end, p.position};
        else
            cp.pieces.push_back(p);
    }
    return cp;
}

void SegmentedTransfer::Impl::report(Clock::time_point now, bool final)
{
    if (!onProgress_)
        return;
    if (!final && now - lastReport_ < tuning_.progressInterval)
        return;
    speedSamples_.emplace_back(now, bytesThisRun_);
    while (speedSamples_.size() > 2 && now - speedSamples_[1].first >= std::chrono::seconds(2))
        speedSamples_.pop_front();
    const qint64 received = receivedBytes();
    double speed = 0;
    if (!final && speedSamples_.size() >= 2) {
        const double span = std::chrono::duration<double>(now - speedSamples_.front().first).count();
        if (span > 0.05)
            speed = double(bytesThisRun_ - speedSamples_.front().second) / span;
    }
    if (!final && received == lastReportedReceived_ && now - lastReport_ < std::chrono::seconds(1))
        return;
    lastReport_ = now;
    lastReportedReceived_ = received;
    TransferProgress progress;
    progress.received = received;
    progress.total = size_;
    progress.speed = speed;
    progress.phase = TransferPhase::downloading;
    onProgress_(progress);
}

void SegmentedTransfer::Impl::maybeSave(Clock::time_point now)
{
    if (!learned_ || (!saveSoon_ && now - lastSave_ < tuning_.checkpointInterval))
        return;
    const qint64 received = receivedBytes();
    if (!saveSoon_ && received == lastSavedReceived_)
        return;
    // Gathered data goes to the disk first, as far as this pass allows.
    for (auto& c : connections_) {
        if (passOver())
            break;
        flush(*c);
    }
    saver_->post(snapshot().encode());
    lastSave_ = now;
    lastSavedReceived_ = received;
    saveSoon_ = false;
}

void SegmentedTransfer::Impl::saveFinal()
{
    if (saver_)
        saver_->finish();
    if (fd_ < 0)
        return;
    if (!learned_) {
        // Nothing was learned about the file: leave no trace of this attempt.
        if (createdPart_) {
            ::close(fd_);
            fd_ = -1;
            ::unlinkat(folder_.fd(), native(partName_).constData(), 0);
        }
        return;
    }
    if (!ranges_ || size_ < 0) {
        // Without ranges or a known size the next attempt starts from the first byte: what is
        // here can never be used, and on a full disk it is in the way.
        ::close(fd_);
        fd_ = -1;
        ::unlinkat(folder_.fd(), native(partName_).constData(), 0);
        folder_.write(checkpointName_, snapshot().encode());
        return;
    }
    // A stop does not wait long for the disk: what is still gathered after a tenth of a
    // second is dropped, and the checkpoint claims only what was written.
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    for (auto& c : connections_) {
        if (c->end == Connection::End::restart || (stop_.stop_requested() && Clock::now() > until))
            c->used = 0;
        else
            flush(*c);
    }
    if (::fdatasync(fd_) != 0)
        throw PosixError(errno, QStringLiteral("同步下载数据"), partPath_);
    folder_.write(checkpointName_, snapshot().encode());
}

void SegmentedTransfer::Impl::finishSuccessfully()
{
    if (saver_)
        saver_->finish();
    if (size_ >= 0 && ::ftruncate(fd_, off_t(size_)) != 0)
        throw PosixError(errno, QStringLiteral("写入下载数据"), partPath_);
    if (tuning_.syncFinishedFile) {
        if (::fdatasync(fd_) != 0)
            throw PosixError(errno, QStringLiteral("同步下载数据"), partPath_);
        // Should placing the file fail, a later attempt finds it complete.
        if (ranges_ && size_ >= 0)
            folder_.write(checkpointName_, snapshot().encode());
    }
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw PosixError(errno, QStringLiteral("关闭下载缓存文件"), partPath_);
    }
    fd_ = -1;
}

// ---------------------------------------------------------------------------------------------
// The loop

void SegmentedTransfer::Impl::run()
{
    if (stop_.stop_requested())
        throw CancelledError();
    http::ensureCurlReady();
    multi_ = curl_multi_init();
    if (!multi_)
        throw std::bad_alloc();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, long(targetConnections_ + 4));

    openPart();
    CURLM* multi = multi_;
    std::stop_callback wake(stop_, [multi] { curl_multi_wakeup(multi); });

    try {
        loadOrReset();
        saver_ = std::make_unique<CheckpointSaver>(fd_, folder_, checkpointName_);
        lastSave_ = Clock::now();
        bool first = true;
        for (;;) {
            if (stop_.stop_requested())
                throw CancelledError();
            if (fatal_)
                std::rethrow_exception(fatal_);
            if (auto saveError = saver_->error())
                std::rethrow_exception(saveError);
            if (restartRequested_) {
                restartRequested_ = false;
                dropAllRequests();
                connections_.clear();
                if (++restarts_ > tuning_.maxRestarts)
                    throw DownloadError::message(QStringLiteral("服务器上的文件在下载期间一再改变，下载已停止。"));
                targetConnections_ = requestedConnections_;
                // Nothing of the old content may be claimed once the part file is emptied.
                saver_->finish();
                resetToProbe();
                saver_ = std::make_unique<CheckpointSaver>(fd_, folder_, checkpointName_);
            }
            const auto now = Clock::now();
            if (planDirty_ || first || now >= replanAt_) {
                first = false;
                plan();
            }
            for (auto& c : connections_) {
                if (c->state == Connection::State::waiting && c->retryAt <= now)
                    startRequest(*c);
            }
            if (allDone())
                break;
            bool anyLive = false;
            for (const auto& c : connections_)
                anyLive = anyLive || c->state == Connection::State::active || c->state == Connection::State::waiting;
            if (!anyLive) {
                if (orphanPiece() >= 0 && ranges_) {
                    planDirty_ = true;
                    targetConnections_ = std::max(targetConnections_, 1);
                    plan();
                    continue;
                }
                throw TransportError(QStringLiteral("没有可用的连接"), false);
            }

            constexpr auto passBudget = std::chrono::milliseconds(50);
            passDeadline_ = Clock::now() + passBudget;
            yielded_ = false;
            int running = 0;
            curl_multi_perform(multi_, &running);
            if (allocatePending_ && !planDirty_) {
                allocatePending_ = false;
                allocate(size_);
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Connection* c = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
                if (c)
                    finishRequest(*c, msg->data.result);
            }
            if (fatal_ || restartRequested_)
                continue;

            const auto after = Clock::now();
            passDeadline_ = after + passBudget;
            bool anyPaused = false;
            auto nextWake = after + std::chrono::milliseconds(100);
            // The connections share what the limit lets through in turn, from another one
            // each pass.
            const size_t count = connections_.size();
            ++turn_;
            for (size_t k = 0; k < count; ++k) {
                Connection* c = connections_[(turn_ + k) % count].get();
                if (c->state != Connection::State::active || !c->easy)
                    continue;
                if (c->paused) {
                    if (passOver()) {
                        anyPaused = true;
                        continue;
                    }
                    bytesThisRun_ += c->intake.settle(limiter_);
                    if (c->intake.held() == 0) {
                        c->paused = false;
                        c->lastActivity = after;
                        curl_easy_pause(c->easy, CURLPAUSE_CONT);
                    } else {
                        anyPaused = true;
                        nextWake = std::min(nextWake, after + std::chrono::duration_cast<Clock::duration>(
                                                              LimitedIntake::askAgainIn(limiter_)));
                    }
                } else if (after - c->lastActivity > tuning_.timeouts.stall) {
                    c->end = Connection::End::none;
                    finishRequest(*c, CURLE_OPERATION_TIMEDOUT);
                }
            }
            for (const auto& c : connections_) {
                if (c->state == Connection::State::waiting)
                    nextWake = std::min(nextWake, c->retryAt);
            }
            nextWake = std::min(nextWake, replanAt_);
            report(after, false);
            maybeSave(after);
            passDeadline_ = Clock::time_point::max();

            long curlTimeout = -1;
            curl_multi_timeout(multi_, &curlTimeout);
            auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(nextWake - Clock::now()).count();
            if (anyPaused)
                waitMs = std::min<long long>(waitMs, 50);
            if (curlTimeout >= 0)
                waitMs = std::min<long long>(waitMs, curlTimeout);
            waitMs = std::clamp<long long>(waitMs, 0, 100);
            if (planDirty_ || yielded_)
                waitMs = 0;
            if (waitMs > 0)
                curl_multi_poll(multi_, nullptr, 0, int(waitMs), nullptr);
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        dropAllRequests();
        try {
            saveFinal();
        } catch (...) {
        }
        try {
            report(Clock::now(), true);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    dropAllRequests();
    finishSuccessfully();
    report(Clock::now(), true);
}

// ---------------------------------------------------------------------------------------------

SegmentedTransfer::SegmentedTransfer(QUrl url, QList<QByteArray> headerLines, JobFolder folder,
                                     QString checkpointName, int connections, TransferLimiter& limiter,
                                     Progress onProgress, std::stop_token stop, const TransferTuning& tuning)
    : d(std::make_unique<Impl>(std::move(url), std::move(headerLines), std::move(folder), std::move(checkpointName),
                               connections, limiter, std::move(onProgress), std::move(stop), tuning))
{
}

SegmentedTransfer::~SegmentedTransfer() = default;

void SegmentedTransfer::run()
{
    d->run();
}

QString SegmentedTransfer::partName() const
{
    return d->partName();
}

} // namespace tolvern
