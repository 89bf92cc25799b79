#pragma once

#include "engine/http/checkpoint.h"
#include "engine/http/transfer_limiter.h"
#include "engine/values/download_spec.h"
#include "engine/values/values.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <stop_token>

namespace tolvern {

// HLS and DASH: variants, segment download with a resumable staging folder, merge.
class MediaDownloader {
public:
    // The playlist's variants in display order; empty = nothing to choose.
    QList<MediaVariant> variants(const DownloadSpec& spec, TransferLimiter& limiter, std::stop_token stop = {});

    // Downloads the stream into `to` (resuming from `checkpointDirectory`) and returns the final
    // file's path: `to`, or a free name beside it when that is taken (an existing entry is
    // never replaced). `folder`, when given, is an open handle on `to`'s folder taken when
    // access to it began; otherwise the folder is opened as the download starts. The finished
    // file is placed relative to that handle; when the folder's path no longer leads to it
    // by then, the download fails with a message saying where the file went. `placed`, when
    // given, receives the file as it took its name.
    QString download(const DownloadSpec& spec, const QString& to, const QString& checkpointDirectory,
                     const std::optional<QUrl>& variantURL, int connections, TransferLimiter& limiter,
                     const ProgressHandler& onProgress, std::stop_token stop = {}, int folder = -1,
                     std::optional<PlacedFile>* placed = nullptr);

    // Re-bases the media checkpoint `checkpoint` ("media-checkpoint.json") on the new source and
    // returns the variant URL to use from now on; throws when the new source is refused.
    std::optional<QUrl> refreshSource(const DownloadSpec& old, const DownloadSpec& replacement, const QString& checkpoint,
                                      const std::optional<QUrl>& selectedVariantURL, std::stop_token stop = {});
};

} // namespace tolvern
