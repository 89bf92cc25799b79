// Placeholder definitions until the transfer and media engines land.
#include "download_engine.h"

#include "errors.h"

namespace tolvern {

static DownloadError notYet()
{
    return DownloadError::message(QStringLiteral("下载引擎尚不可用。"));
}

void DownloadEngine::download(const DownloadSpec&, const QString&, const QString&, int, TransferLimiter&,
                              const ProgressHandler&, std::stop_token)
{
    throw notYet();
}

void DownloadEngine::replaceSource(const DownloadSpec&, const QString&, const QUrl&, TransferLimiter&, std::stop_token)
{
    throw notYet();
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
