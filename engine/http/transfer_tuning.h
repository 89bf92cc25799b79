#pragma once

#include "engine/http/http_support.h"

#include <chrono>
#include <cstddef>

namespace tolvern {

// The knobs of the transfer engine. The defaults are the product's; tests shorten the waits.
struct TransferTuning {
    int maxConnections = 32;
    // No piece is split below this size (a piece is shared only when both halves keep it),
    // except near the end, where a smaller one is shared when a new request pays off.
    qint64 minPieceSize = 1 << 20;
    // Attempts of one piece in a row without new data before the transfer gives up.
    int maxAttempts = 5;
    // Wait before the second attempt; doubled for each further one, up to retryDelayCap.
    std::chrono::milliseconds retryDelay{500};
    std::chrono::milliseconds retryDelayCap{8000};
    // How often the checkpoint is written while data flows.
    std::chrono::milliseconds checkpointInterval{1000};
    std::chrono::milliseconds progressInterval{100};
    // Restarts from zero because the content changed, before the transfer gives up.
    int maxRestarts = 3;
    http::Timeouts timeouts;
    // Bytes gathered per connection before they are written to the part file.
    std::size_t writeBufferSize = 512 * 1024;
    // libcurl's receive buffer per connection.
    long receiveBufferSize = 256 * 1024;
    // Sync the finished file to the disk before it is moved to its destination, so that a
    // file reported complete survives a power cut.
    bool syncFinishedFile = true;
    // Tests only: every write to the part file takes this much longer per MiB, as on a slow
    // disk.
    std::chrono::microseconds slowDiskPerMiB{0};
};

} // namespace tolvern
