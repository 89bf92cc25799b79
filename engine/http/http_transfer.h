#pragma once

#include "engine/http/checkpoint.h"
#include "engine/http/transfer_limiter.h"
#include "engine/http/transfer_tuning.h"
#include "engine/records/job_folder.h"
#include "engine/values/values.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <stop_token>

namespace tolvern {

// One HTTP download into a part file, over several connections when the server allows it, resuming
// from and keeping a checkpoint. The checkpoint `checkpointName` and the part file beside it are
// reached through the open job folder `folder` only, never through its path. Runs on the calling
// thread (libcurl multi); a small helper thread syncs the part file and writes the checkpoint in
// the background.
class SegmentedTransfer {
public:
    using Progress = std::function<void(const TransferProgress&)>;

    SegmentedTransfer(QUrl url, QList<QByteArray> headerLines, JobFolder folder, QString checkpointName,
                      int connections, TransferLimiter& limiter, Progress onProgress, std::stop_token stop, const TransferTuning& tuning);
    ~SegmentedTransfer();
    SegmentedTransfer(const SegmentedTransfer&) = delete;
    SegmentedTransfer& operator=(const SegmentedTransfer&) = delete;

    // Returns once the part file holds the whole file (synced when the tuning asks for it).
    // On any other end the checkpoint is saved and the error thrown: CancelledError when
    // stopped, HttpStatusError, TransportError, DownloadError or PosixError.
    void run();

    // The part file's name inside the job folder.
    QString partName() const;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tolvern
