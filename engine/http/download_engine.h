#pragma once

#include "engine/http/checkpoint.h"
#include "engine/values/download_spec.h"
#include "engine/http/transfer_limiter.h"
#include "engine/http/transfer_tuning.h"
#include "engine/records/job_folder.h"
#include "engine/values/values.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <stop_token>

namespace tolvern {

// Resumable multi-connection HTTP transfers of single files.
class DownloadEngine {
public:
    // Downloads `spec` to the file `to`, resuming from the checkpoint file `checkpoint`
    // ("checkpoint.json"; the data lives beside it in "checkpoint.morvane.part"). On return the
    // complete file is at `to`; an existing entry there is never replaced, unless it is the
    // file an earlier attempt of this checkpoint placed there (then nothing is fetched). The
    // checkpoint stays after success as that proof. `folder`, when given, is an open handle
    // on `to`'s folder taken when access to it began: the file is placed relative to it and
    // the folder's path is not looked up again. `placed`, when given, receives the file as it
    // took its name. The checkpoint's folder is opened once without following a link, and the
    // checkpoint and part file are reached through that handle only: should the folder be
    // moved or swapped for a link meanwhile, DownloadError says so and nothing is written
    // through the link. Throws CancelledError when `stop` is requested, or the error that ended
    // the transfer.
    void download(const DownloadSpec& spec, const QString& to, const QString& checkpoint, int connections,
                  TransferLimiter& limiter, const ProgressHandler& onProgress, std::stop_token stop = {},
                  int folder = -1, std::optional<PlacedFile>* placed = nullptr);

    // Verifies that `newURL` serves the same content as the checkpoint's link, then re-bases
    // the checkpoint on it atomically. The new link must have the old one's origin and path;
    // when the checkpoint holds downloaded bytes, its strong ETag and size must also be the
    // checkpoint's. Throws DownloadError::sourceMismatch saying what differs (checkpoint and
    // part file untouched) when it does not. The checkpoint's folder is used as in download().
    void replaceSource(const DownloadSpec& old, const QString& checkpoint, const QUrl& newURL, TransferLimiter& limiter,
                       std::stop_token stop = {});

    TransferTuning tuning;

private:
    void verifySamples(const TransferCheckpoint& cp, const JobFolder& job, const QString& checkpoint, const QUrl& fresh,
                       const QList<QByteArray>& headers, TransferLimiter& limiter, std::stop_token stop);
};

} // namespace tolvern
