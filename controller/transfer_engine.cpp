/*
 * The real TransferEngine. Each call builds a new DownloadEngine or MediaDownloader and passes its
 * arguments straight through, so the object keeps no state between calls.
 */
#include "transfer_engine.h"

#include "engine/media/media_downloader.h"

using namespace tolvern;

namespace {

class EngineTransfers final : public TransferEngine {
public:
    void download(const DownloadSpec& spec, const QString& to, const QString& checkpoint, int connections,
                  TransferLimiter& limiter, const ProgressHandler& onProgress, int folder,
                  std::optional<PlacedFile>* placed, std::stop_token stop) override
    {
        // The engine takes the stop token before folder and placed, unlike this interface.
        DownloadEngine().download(spec, to, checkpoint, connections, limiter, onProgress, stop, folder, placed);
    }

    QString downloadMedia(const DownloadSpec& spec, const QString& to, const QString& checkpointDirectory,
                          const std::optional<QUrl>& variantURL, int connections, TransferLimiter& limiter,
                          const ProgressHandler& onProgress, int folder, std::optional<PlacedFile>* placed,
                          std::stop_token stop) override
    {
        // The same reordering applies here: stop comes before folder and placed.
        return MediaDownloader().download(spec, to, checkpointDirectory, variantURL, connections, limiter, onProgress,
                                          stop, folder, placed);
    }

    QList<MediaVariant> variants(const DownloadSpec& spec, TransferLimiter& limiter, std::stop_token stop) override
    {
        return MediaDownloader().variants(spec, limiter, stop);
    }

    void replaceSource(const DownloadSpec& old, const QString& checkpoint, const QUrl& newURL, TransferLimiter& limiter,
                       std::stop_token stop) override
    {
        DownloadEngine().replaceSource(old, checkpoint, newURL, limiter, stop);
    }
};

} // namespace

std::shared_ptr<TransferEngine> makeEngineTransfers()
{
    // The object holds no state, so one shared instance can serve every caller.
    return std::make_shared<EngineTransfers>();
}
