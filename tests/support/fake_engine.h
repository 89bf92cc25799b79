#pragma once

#include "controller/transfer_engine.h"

#include <QList>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A scripted engine: every call blocks until the test settles it (or cancellation ends it).
class FakeEngine : public TransferEngine {
public:
    struct Call {
        tolvern::DownloadSpec spec;
        QString to;
        QString checkpoint; // checkpoint file, or the work folder for media
        std::optional<QUrl> variantURL;
        bool media = false;
        bool inspection = false;
        int connections = 0;
        tolvern::ProgressHandler progress;
        // Settled by the test:
        bool settled = false;
        std::exception_ptr error;
        QString resultFile; // media: the file the engine reports
        QList<tolvern::MediaVariant> variants;
        // Observed:
        bool ended = false;
        bool cancelled = false;
        bool stopRequested = false; // a stop was requested before the call ended
    };

    // Calls settle themselves at once with success when set.
    bool autoSucceed = false;
    // Calls run on after a stop request until the test settles them (a transfer slow to stop).
    bool holdThroughCancel = false;
    // A stopped call takes this long to end (a transfer saving its checkpoint).
    std::chrono::milliseconds stopDelay{0};

    int count() const;
    int open() const; // calls that have not ended
    // Call i, waiting for it to reach the engine.
    std::shared_ptr<Call> call(int i) const;
    // Settles call i; `error` empty = success. A success writes `bytes` at the destination.
    void succeed(int i, const QByteArray& bytes = "data", const QString& mediaFile = {});
    void fail(int i, std::exception_ptr error);
    void answerVariants(int i, const QList<tolvern::MediaVariant>& variants);
    // Waits (on the test thread) until call i has ended.
    bool waitEnded(int i, int timeoutMs = 10000) const;

    void download(const tolvern::DownloadSpec& spec, const QString& to, const QString& checkpoint, int connections,
                  tolvern::TransferLimiter& limiter, const tolvern::ProgressHandler& onProgress, int folder,
                  std::optional<tolvern::PlacedFile>* placed, std::stop_token stop) override;
    QString downloadMedia(const tolvern::DownloadSpec& spec, const QString& to, const QString& checkpointDirectory,
                          const std::optional<QUrl>& variantURL, int connections, tolvern::TransferLimiter& limiter,
                          const tolvern::ProgressHandler& onProgress, int folder,
                          std::optional<tolvern::PlacedFile>* placed, std::stop_token stop) override;
    QList<tolvern::MediaVariant> variants(const tolvern::DownloadSpec& spec, tolvern::TransferLimiter& limiter,
                                          std::stop_token stop) override;
    void replaceSource(const tolvern::DownloadSpec& old, const QString& checkpoint, const QUrl& newURL,
                       tolvern::TransferLimiter& limiter, std::stop_token stop) override;

private:
    std::shared_ptr<Call> enter(std::shared_ptr<Call> call, std::stop_token stop);
    // Waits for the call to be settled, then writes its result file and returns its path.
    QString transfer(std::shared_ptr<Call> call, std::stop_token stop);
    // Locks the engine once call i exists (waiting for it to arrive).
    std::unique_lock<std::mutex> lockedCall(int i) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    QList<std::shared_ptr<Call>> calls_;
    QByteArray pendingBytes_;
};
