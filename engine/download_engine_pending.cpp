// Placeholder definitions until the media engine lands.
#include "download_engine.h"

#include "errors.h"

namespace tolvern {

// Each MediaDownloader method below ignores its arguments and throws this error, so callers get a
// DownloadError with this message instead of a result.
static DownloadError notYet()
{
    return DownloadError::message(QStringLiteral("下载引擎尚不可用。"));
}

QList<MediaVariant> MediaDownloader::variants(const DownloadSpec&, TransferLimiter&, std::stop_token)
{
    throw notYet();
}

QString MediaDownloader::download(const DownloadSpec&, const QString&, const QString&, const std::optional<QUrl>&, int,
                                  TransferLimiter&, const ProgressHandler&, std::stop_token)
{
    throw notYet();
}

std::optional<QUrl> MediaDownloader::refreshSource(const DownloadSpec&, const DownloadSpec&, const QString&,
                                                   const std::optional<QUrl>&, std::stop_token)
{
    throw notYet();
}

} // namespace tolvern
