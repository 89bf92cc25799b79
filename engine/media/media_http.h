#pragma once

// The media downloader's own HTTP client: libcurl's multi interface driving up to N
// connections from the calling thread. Every byte passes the shared TransferLimiter; a stop
// request ends the work within a poll interval with CancelledError. Only http and https are
// spoken, redirects included, with TLS verification on.

#include "engine/media/media_plan.h"
#include "engine/http/http_support.h"
#include "engine/http/transfer_limiter.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace tolvern::media {

struct FetchRequest {
    QUrl url;
    std::optional<ByteRange> range;
    qint64 maxBytes = -1; // -1 = no cap
};

// Receives the bytes of the requests that MediaHttp::run carries out; every call comes from
// the thread that called run().
class FetchSink {
public:
    virtual ~FetchSink() = default;
    // An attempt starts; whatever an earlier attempt of the same request gave is void.
    virtual void begin(int request) = 0;
    virtual void data(int request, const char* bytes, size_t size) = 0;
    // Every byte arrived. A FormatError thrown here counts as a failed attempt; other errors
    // end the run.
    virtual void finish(int request, const QUrl& effectiveUrl) = 0;
    // Called between network events, at least every 100 ms.
    virtual void tick() {}
};

class MediaHttp {
public:
    // Credential headers go only to the host of the link they came with. A connection that
    // brings no data for `timeouts.stall` (counted in whole seconds) while not held back by the
    // limiter ends.
    MediaHttp(http::RequestHeaders headers, TransferLimiter& limiter, std::stop_token stop,
              const http::Timeouts& timeouts = {std::chrono::seconds(20), std::chrono::seconds(30)});
    ~MediaHttp();
    MediaHttp(const MediaHttp&) = delete;
    MediaHttp& operator=(const MediaHttp&) = delete;

    // Runs `requests` over at most `connections` connections at a time; each is tried up to
    // `attempts` times when it fails in a way that may pass. Throws CancelledError on stop,
    // else the error of the first request that could not be completed.
    void run(const QList<FetchRequest>& requests, int connections, FetchSink& sink, int attempts = 4);

    // One small resource in memory (playlists, keys); `effectiveUrl` receives the URL after
    // redirects.
    QByteArray get(const QUrl& url, qint64 maxBytes, QUrl* effectiveUrl = nullptr,
                   const std::optional<ByteRange>& range = std::nullopt);

    // Bytes received from the network so far, by every request.
    qint64 bytesReceived() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace tolvern::media
