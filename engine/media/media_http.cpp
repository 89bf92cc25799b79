/*
 * Fetches a list of HTTP requests through one libcurl multi handle, with up to `connections`
 * reused easy handles (slots) in parallel, and hands body bytes to a FetchSink only as a
 * TransferLimiter grants them. Bytes not yet granted are held and the transfer is paused until
 * they drain. Each ended attempt is judged as success, a retryable failure or a fatal one, and a
 * retry rejoins the queue after a growing pause, up to `attempts` per request. Impl keeps its
 * slots between runs. run() points the callbacks at the current request list and sink and clears
 * both on any exit.
 */
#include "engine/media/media_http.h"

#include "engine/values/errors.h"
#include "engine/http/http_support.h"

#include <curl/curl.h>

#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace tolvern::media {

namespace {

using Clock = std::chrono::steady_clock;

// The longest sleep between turns of the loop, even when nothing else is due.
constexpr std::chrono::milliseconds kPollInterval(100);
// An error answer's body is read only up to this size, and then the transfer is cut. The status is
// what gets reported.
constexpr qint64 kMaxErrorBody = 64 * 1024;

// Request timeout, too early, too many requests and server-side failures may pass on a later try.
// Any other non-2xx status ends the run.
bool retryableStatus(long status)
{
    return status == 408 || status == 425 || status == 429 || status == 500 || status == 502 || status == 503
        || status == 504;
}

} // namespace

struct MediaHttp::Impl {
    // One easy handle that serves requests one after another. `owner` lets the static libcurl
    // callbacks reach the Impl.
    struct Slot {
        Impl* owner = nullptr;
        CURL* easy = nullptr;
        int request = -1; // -1 = idle
        bool paused = false; // libcurl holds further reads until the held bytes have passed
        LimitedIntake intake;
        QByteArray held; // what the limit has not let through yet, for the sink
        std::optional<CURLcode> ended; // libcurl is done; the request ends once nothing is held
        qint64 received = 0;
        long status = 0;
        // The status is examined once per attempt, when the first body bytes arrive.
        bool statusSeen = false;
        // A non-2xx answer: its body is counted but never passed to the sink.
        bool errorBody = false;
        http::ResponseHead head;
        // Why the write callback returned 0, so judge can tell its own cut from a network failure.
        enum class Abort { none, overflow, rangeIgnored, rangeWrong, tooLong, sink, stopped } abort = Abort::none;
        std::exception_ptr sinkError;
        http::RedirectTrail trail; // the URL and headers of the request under way
        QByteArray range;
    };

    http::RequestHeaders headers;
    TransferLimiter& limiter;
    std::stop_token stop;
    http::Timeouts timeouts;
    CURLM* multi = nullptr;
    // Slots are held through unique_ptr, so the addresses given to libcurl as callback and private
    // data stay put when the vector grows.
    std::vector<std::unique_ptr<Slot>> slots;
    // Counts bytes passed to the sink plus error-body bytes. Held bytes count only once they pass.
    std::atomic<qint64> received{0};
    // The pause before a request's second try; doubled for each further one, up to eight times as long.
    static constexpr std::chrono::milliseconds kRetryDelay{250};
    size_t turn = 0; // the slot that the limit's share goes to first

    // The run in progress.
    const QList<FetchRequest>* requests = nullptr;
    FetchSink* sink = nullptr;

    Impl(http::RequestHeaders h, TransferLimiter& l, std::stop_token s, const http::Timeouts& t)
        : headers(std::move(h)), limiter(l), stop(std::move(s)), timeouts(t)
    {
        http::ensureCurlReady();
        multi = curl_multi_init();
        if (!multi)
            throw std::bad_alloc();
    }

    ~Impl()
    {
        for (auto& slot : slots) {
            if (slot->request >= 0)
                curl_multi_remove_handle(multi, slot->easy);
            curl_easy_cleanup(slot->easy);
        }
        curl_multi_cleanup(multi);
    }

    // On the first bytes, the status is checked: a non-2xx answer is read as an error body. A
    // ranged request needs a 206 naming exactly its range. An unranged 206 is accepted only when
    // it covers the whole resource. A return of 0 makes libcurl fail the transfer with a write
    // error, and `abort` records the reason.
    static size_t onWrite(char* data, size_t size, size_t count, void* user)
    {
        auto* slot = static_cast<Slot*>(user);
        Impl* self = slot->owner;
        const size_t bytes = size * count;
        if (self->stop.stop_requested()) {
            slot->abort = Slot::Abort::stopped;
            return 0;
        }
        const FetchRequest& request = (*self->requests)[slot->request];
        if (!slot->statusSeen) {
            slot->statusSeen = true;
            curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &slot->status);
            if (slot->status < 200 || slot->status >= 300) {
                slot->errorBody = true;
            } else if (request.range && slot->status != 206) {
                slot->abort = Slot::Abort::rangeIgnored;
                return 0;
            } else if (request.range && !rangeMatches(slot->head, *request.range)) {
                slot->abort = Slot::Abort::rangeWrong;
                return 0;
            } else if (!request.range && slot->status == 206 && !wholeResource(slot->head)) {
                // Part of what was asked for in whole: stored, it would pass for all of it.
                slot->abort = Slot::Abort::rangeWrong;
                return 0;
            }
        }
        if (slot->errorBody) {
            self->received += qint64(bytes);
            slot->received += qint64(bytes);
            // Past the limit, the transfer is cut without an abort reason, so judge still reports
            // the status.
            if (slot->received > kMaxErrorBody)
                return 0;
            return bytes;
        }
        // A negative maxBytes means no limit.
        if (request.maxBytes >= 0 && slot->received + qint64(bytes) > request.maxBytes) {
            slot->abort = Slot::Abort::overflow;
            return 0;
        }
        // Example: range length 1000, 900 bytes already received and 200 more arriving gives
        // tooLong.
        if (request.range && slot->received + qint64(bytes) > request.range->length) {
            slot->abort = Slot::Abort::tooLong;
            return 0;
        }
        // While bytes are held nothing more is taken in; libcurl keeps the read and hands it
        // over again when the transfer goes on.
        if (slot->intake.held() > 0) {
            slot->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        slot->received += qint64(bytes);
        // Example: 16384 bytes arrive and the limit grants 4096 now: 4096 go to the sink, and
        // 12288 are held for later turns of the loop.
        const qint64 granted = slot->intake.admit(self->limiter, qint64(bytes));
        slot->held.append(data + granted, qsizetype(bytes) - qsizetype(granted));
        return self->pass(*slot, data, granted) ? bytes : 0;
    }

    // Hands `size` bytes that the limit let through to the sink; false when the sink failed.
    bool pass(Slot& slot, const char* data, qint64 size)
    {
        if (size <= 0)
            return true;
        try {
            // An exception must not cross libcurl's C callback, so it is stored for judge to
            // return.
            sink->data(slot.request, data, size_t(size));
        } catch (...) {
            slot.sinkError = std::current_exception();
            slot.abort = Slot::Abort::sink;
            return false;
        }
        received += size;
        return true;
    }

    // Lets through what the limit grants now of the bytes `slot` holds; true when the sink
    // took them.
    bool settle(Slot& slot)
    {
        // The granted bytes are taken from the front of held, in arrival order.
        const qint64 granted = slot.intake.settle(limiter);
        const bool passed = pass(slot, slot.held.constData(), granted);
        slot.held.remove(0, qsizetype(granted));
        return passed;
    }

    // When trail.intercept returns true, this returns 0 and ends the transfer. run then asks
    // trail.followOn whether to send the request again.
    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* slot = static_cast<Slot*>(user);
        const size_t bytes = size * count;
        slot->head.feed(data, bytes);
        return slot->trail.intercept(slot->head, slot->easy) ? 0 : bytes;
    }

    // "bytes FIRST-LAST/TOTAL" must name exactly the requested range.
    static bool rangeMatches(const http::ResponseHead& head, const ByteRange& range)
    {
        const auto carried = head.contentRange();
        return carried && carried->first == range.offset && carried->last == range.offset + range.length - 1;
    }

    // "bytes 0-LAST/TOTAL" that covers a whole resource.
    static bool wholeResource(const http::ResponseHead& head)
    {
        const auto range = head.contentRange();
        return range && range->first == 0 && range->total >= 0 && range->last == range->total - 1;
    }

    // Options set here stay for the handle's life. Per-request options are set in start and send.
    Slot& newSlot()
    {
        auto slot = std::make_unique<Slot>();
        slot->owner = this;
        slot->easy = curl_easy_init();
        if (!slot->easy)
            throw std::bad_alloc();
        CURL* e = slot->easy;
        // The engine's shared rules: http and https only (redirects too), TLS verified.
        http::configureEasy(e, timeouts);
        slot->head.attach(e);
        // A stalled connection ends after the stall time without a byte; a paused (throttled)
        // one is not judged by libcurl.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         long(std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(timeouts.stall).count())));
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        // The read size is chosen from the limiter, with libcurl's largest write size as the
        // ceiling.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, LimitedIntake::readSize(limiter, CURL_MAX_WRITE_SIZE));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, slot.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, slot.get());
        // This lets run find the slot from the easy handle in a completion message.
        curl_easy_setopt(e, CURLOPT_PRIVATE, slot.get());
        slots.push_back(std::move(slot));
        return *slots.back();
    }

    // The scheme is checked before anything is sent, and a bad one throws and ends the run. start
    // runs for every try, so sink->begin lets the sink discard a failed attempt's partial body.
    void start(Slot& slot, int index)
    {
        const FetchRequest& request = (*requests)[index];
        const QString scheme = request.url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            throw DownloadError::message(QStringLiteral("只支持 http 或 https 链接。"));
        slot.request = index;
        slot.trail.begin(request.url.toString(QUrl::FullyEncoded | QUrl::RemoveFragment).toUtf8(),
                         headers.linesFor(request.url));
        // The range end is inclusive: offset 500 and length 1000 give "500-1499". Clearing the
        // range matters because the handle may keep one from its previous request.
        if (request.range) {
            slot.range = QByteArray::number(request.range->offset) + '-'
                + QByteArray::number(request.range->offset + request.range->length - 1);
            curl_easy_setopt(slot.easy, CURLOPT_RANGE, slot.range.constData());
        } else {
            curl_easy_setopt(slot.easy, CURLOPT_RANGE, nullptr);
        }
        sink->begin(index);
        send(slot);
    }

    // Sends the request of `slot` to where its trail stands now.
    void send(Slot& slot)
    {
        slot.paused = false;
        slot.intake.drop();
        slot.held.clear();
        slot.ended.reset();
        slot.received = 0;
        slot.status = 0;
        slot.statusSeen = false;
        slot.errorBody = false;
        slot.abort = Slot::Abort::none;
        slot.head.reset();
        slot.sinkError = nullptr;
        slot.trail.apply(slot.easy);
        if (curl_multi_add_handle(multi, slot.easy) != CURLM_OK)
            throw std::runtime_error("curl_multi_add_handle failed");
    }

    void detach(Slot& slot)
    {
        curl_multi_remove_handle(multi, slot.easy);
        slot.request = -1;
        slot.paused = false;
    }

    void detachAll()
    {
        for (auto& slot : slots) {
            if (slot->request >= 0)
                detach(*slot);
        }
    }

    // What ended an attempt: nothing (success), an error that another attempt may fix, or one
    // that ends the run.
    struct Outcome {
        std::exception_ptr error;
        bool retry = false;
    };

    // Checked in order: abort reasons, then the status, then libcurl's code. An overlong or short
    // ranged body may be retried, while a wrong or ignored range is final.
    Outcome judge(Slot& slot, CURLcode code)
    {
        const FetchRequest& request = (*requests)[slot.request];
        const QString where = request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
        auto fail = [](auto error, bool retry) { return Outcome{std::make_exception_ptr(error), retry}; };

        switch (slot.abort) {
        case Slot::Abort::stopped:
            return fail(CancelledError(), false);
        case Slot::Abort::sink:
            return Outcome{slot.sinkError, false};
        case Slot::Abort::overflow:
            return fail(DownloadError::message(QStringLiteral("服务器返回的内容超过允许的大小：%1").arg(where)), false);
        case Slot::Abort::rangeIgnored:
            return fail(
                DownloadError::message(QStringLiteral("服务器不支持按字节范围读取分段：%1").arg(where)), false);
        case Slot::Abort::rangeWrong:
            return fail(
                DownloadError::message(QStringLiteral("服务器返回的字节范围与请求不符：%1").arg(where)), false);
        case Slot::Abort::tooLong:
            return fail(TransportError(QStringLiteral("服务器返回的数据多于请求的范围"), false), true);
        case Slot::Abort::none:
            break;
        }
        // An answer without a body never reached the write callback: its status is read here,
        // so that an empty 200 is judged as a success with no bytes rather than as a bad status.
        if (!slot.statusSeen)
            curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &slot.status);
        // An HttpStatusError, retried only for the statuses that retryableStatus lists.
        if (slot.errorBody || (code == CURLE_OK && (slot.status < 200 || slot.status >= 300)))
            return fail(HttpStatusError(int(slot.status)), retryableStatus(slot.status));
        if (code == CURLE_OK) {
            // A bodyless success for a ranged request must still have been a 206.
            if (!slot.statusSeen && request.range && slot.status != 206)
                return fail(DownloadError::message(QStringLiteral("服务器不支持按字节范围读取分段：%1").arg(where)),
                            false);
            if (request.range && slot.received != request.range->length)
                return fail(TransportError(QStringLiteral("服务器返回的数据不完整"), false), true);
            return {};
        }
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            return fail(DownloadError::message(QStringLiteral("链接或其重定向使用了不支持的协议，只支持 http 或 https。")),
                        false);
        if (code == CURLE_TOO_MANY_REDIRECTS)
            return fail(TransportError(QStringLiteral("重定向次数过多（%1）").arg(where), false), false);
        // The engine's own words for the failure, with the link it concerns.
        const std::exception_ptr failure = http::transportFailure(code, slot.easy, &slot.head);
        // The failure is rethrown only to inspect its type. A TransportError is reworded with the
        // link, and any other failure is passed on and not retried.
        try {
            std::rethrow_exception(failure);
        } catch (const TransportError& e) {
            return fail(TransportError(QStringLiteral("%1（%2）").arg(e.detail(), where), e.connectivity()),
                        http::isRetryable(code));
        } catch (...) {
            return Outcome{failure, false};
        }
    }

    void run(const QList<FetchRequest>& list, int connections, FetchSink& target, int attempts)
    {
        requests = &list;
        sink = &target;
        // Runs on every exit, throws included, so the slots are idle and the pointers cleared
        // before the next run.
        struct Reset {
            Impl* self;
            ~Reset()
            {
                self->detachAll();
                self->requests = nullptr;
                self->sink = nullptr;
            }
        } reset{this};

        // Wakes curl_multi_poll as soon as a stop is requested.
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });

        // The width is clamped to 1 through 64. Slots are made only as far as the list needs, and
        // the loops below use no more than the width, even if an earlier run made more slots.
        const int width = std::clamp(connections, 1, 64);
        while (int(slots.size()) < std::min<qsizetype>(width, list.size()))
            newSlot();

        std::deque<int> ready;
        for (int i = 0; i < list.size(); ++i)
            ready.push_back(i);
        std::vector<std::pair<Clock::time_point, int>> waiting; // retries not yet due
        std::vector<int> tries(size_t(list.size()), 0);
        qsizetype remaining = list.size();

        // The end of the request of `slot`: handed to the sink, or tried again later, or the
        // end of the run.
        auto complete = [&](Slot& slot, CURLcode code) {
            const int index = slot.request;
            Outcome outcome = judge(slot, code);
            if (!outcome.error) {
                char* effective = nullptr;
                curl_easy_getinfo(slot.easy, CURLINFO_EFFECTIVE_URL, &effective);
                const QUrl effectiveUrl = effective ? QUrl(QString::fromUtf8(effective)) : list[index].url;
                detach(slot);
                try {
                    sink->finish(index, effectiveUrl);
                    --remaining;
                    return;
                } catch (const FormatError&) {
                    outcome = Outcome{std::current_exception(), true};
                } catch (...) {
                    outcome = Outcome{std::current_exception(), false};
                }
            } else {
                detach(slot);
            }
            if (stop.stop_requested())
                throw CancelledError();
            // tries counts attempts started, so with attempts 3 the third failure is thrown.
            if (!outcome.retry || tries[size_t(index)] >= attempts)
                std::rethrow_exception(outcome.error);
            // Example: after try 1 the pause is 250 ms, after try 2 500 ms, after try 3 1 s, and
            // after try 4 or later 2 s.
            const auto pause = kRetryDelay * (1 << std::min(tries[size_t(index)] - 1, 3));
            waiting.emplace_back(Clock::now() + pause, index);
        };

        while (remaining > 0) {
            if (stop.stop_requested())
                throw CancelledError();
            auto now = Clock::now();

            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->first <= now) {
                    ready.push_back(it->second);
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
            // Idle slots take queued requests in slot order, and each start counts as one try.
            for (int s = 0; s < std::min<int>(width, int(slots.size())) && !ready.empty(); ++s) {
                if (slots[size_t(s)]->request >= 0)
                    continue;
                const int index = ready.front();
                ready.pop_front();
                ++tries[size_t(index)];
                start(*slots[size_t(s)], index);
            }
            // The requests holding bytes share what the limit lets through in turn, starting
            // after the last one served; one that holds nothing more goes on (or ends).
            const size_t first = turn;
            for (size_t k = 0; k < slots.size(); ++k) {
                const size_t at = (first + k) % slots.size();
                Slot& slot = *slots[at];
                if (slot.request < 0 || slot.intake.held() == 0)
                    continue;
                const qint64 before = slot.intake.held();
                const bool passed = settle(slot);
                if (slot.intake.held() < before)
                    turn = at + 1;
                // If the sink failed, the request ends with libcurl's result if it is known,
                // otherwise a write error.
                if (!passed)
                    complete(slot, slot.ended.value_or(CURLE_WRITE_ERROR));
                else if (slot.intake.held() == 0 && slot.ended)
                    complete(slot, *slot.ended);
                else if (slot.intake.held() == 0 && slot.paused) {
                    slot.paused = false;
                    curl_easy_pause(slot.easy, CURLPAUSE_CONT);
                }
            }

            int running = 0;
            curl_multi_perform(multi, &running);

            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Slot* slot = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
                CURLcode code = msg->data.result;
                // The follow-on request goes out on the same slot and does not count as a try.
                if (slot->trail.followOn(code)) {
                    curl_multi_remove_handle(multi, slot->easy);
                    send(*slot);
                    continue;
                }
                // A finished transfer whose bytes are still held ends only once the loop above has
                // drained them.
                if (code == CURLE_OK && slot->intake.held() > 0)
                    slot->ended = code;
                else
                    complete(*slot, code);
            }

            sink->tick();
            if (remaining == 0)
                break;

            // Sleep until libcurl has work, the limit lets held bytes through, a retry is
            // due, or the stop token wakes us.
            now = Clock::now();
            // Example: with bytes held and the limiter asking again in 30 ms, the sleep is at most
            // 30 ms. It is zero when a request waits and a slot is idle.
            auto until = now + kPollInterval;
            bool holding = false;
            for (auto& slot : slots)
                holding = holding || (slot->request >= 0 && slot->intake.held() > 0);
            if (holding)
                until = std::min(until, now + std::chrono::duration_cast<Clock::duration>(LimitedIntake::askAgainIn(limiter)));
            for (const auto& w : waiting)
                until = std::min(until, w.first);
            if (!ready.empty()) {
                bool idle = false;
                for (int s = 0; s < std::min<int>(width, int(slots.size())); ++s)
                    idle = idle || slots[size_t(s)]->request < 0;
                if (idle)
                    until = now;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            // Polling is skipped only when the wait is zero and no transfer is running.
            if (wait.count() > 0 || running > 0)
                curl_multi_poll(multi, nullptr, 0, int(std::max<qint64>(0, wait.count())), nullptr);
        }
    }
};

MediaHttp::MediaHttp(http::RequestHeaders headers, TransferLimiter& limiter, std::stop_token stop,
                     const http::Timeouts& timeouts)
    : d_(std::make_unique<Impl>(std::move(headers), limiter, std::move(stop), timeouts))
{
}

MediaHttp::~MediaHttp() = default;

void MediaHttp::run(const QList<FetchRequest>& requests, int connections, FetchSink& sink, int attempts)
{
    // An empty list returns without touching the sink, and attempts below 1 become 1.
    if (requests.isEmpty())
        return;
    d_->run(requests, connections, sink, std::max(1, attempts));
}

namespace {

class MemorySink : public FetchSink {
public:
    QByteArray body;
    QUrl effective;
    // Clearing on begin makes a retried attempt start with an empty body.
    void begin(int) override { body.clear(); }
    void data(int, const char* bytes, size_t size) override { body.append(bytes, qsizetype(size)); }
    void finish(int, const QUrl& url) override { effective = url; }
};

} // namespace

// One request on one connection with up to three attempts. The effective URL is where redirects
// led.
QByteArray MediaHttp::get(const QUrl& url, qint64 maxBytes, QUrl* effectiveUrl, const std::optional<ByteRange>& range)
{
    MemorySink sink;
    const QList<FetchRequest> one{FetchRequest{url, range, maxBytes}};
    run(one, 1, sink, 3);
    if (effectiveUrl)
        *effectiveUrl = sink.effective;
    return sink.body;
}

qint64 MediaHttp::bytesReceived() const
{
    return d_->received.load();
}

} // namespace tolvern::media
