#pragma once

#include "engine/http/download_engine.h"

#include <memory>

// The engine operations the controller drives, behind one interface so tests can script them.
// Every call blocks on the calling (pool) thread and honours the stop token.
class TransferEngine {
public:
    virtual ~TransferEngine() = default;

    // A file job; `folder` is an open handle on `to`'s folder, taken when access to it began:
    // the finished file goes into that folder whatever becomes of its path meanwhile.
    virtual void download(const tolvern::DownloadSpec& spec, const QString& to, const QString& checkpoint,
                          int connections, tolvern::TransferLimiter& limiter, const tolvern::ProgressHandler& onProgress,
                          int folder, std::optional<tolvern::PlacedFile>* placed, std::stop_token stop) = 0;
    // A media job; `folder` and `placed` as for download. Returns where the finished file is.
    virtual QString downloadMedia(const tolvern::DownloadSpec& spec, const QString& to, const QString& checkpointDirectory,
                                  const std::optional<QUrl>& variantURL, int connections,
                                  tolvern::TransferLimiter& limiter, const tolvern::ProgressHandler& onProgress,
                                  int folder, std::optional<tolvern::PlacedFile>* placed, std::stop_token stop) = 0;
    virtual QList<tolvern::MediaVariant> variants(const tolvern::DownloadSpec& spec, tolvern::TransferLimiter& limiter,
                                                  std::stop_token stop) = 0;
    virtual void replaceSource(const tolvern::DownloadSpec& old, const QString& checkpoint, const QUrl& newURL,
                               tolvern::TransferLimiter& limiter, std::stop_token stop) = 0;
};

// The real engine.
std::shared_ptr<TransferEngine> makeEngineTransfers();
