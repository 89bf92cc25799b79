#pragma once

// The engine's small pure rules: file categories, the queue's start policy, connectivity
// classification and batch-text parsing.

#include "engine/values/download_spec.h"
#include "engine/values/values.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <vector>

namespace tolvern {

enum class DownloadCategory { video, audio, image, document, archive, other };

QString categoryRawValue(DownloadCategory c);
DownloadCategory classify(const QString& kind, const QString& filename);

struct DownloadQueuePolicy {
    // Candidates in list order whose date is absent or not after `now`, at most as many as
    // the free slots (jobs at once minus active transfers and inspections).
    static QList<QUuid> readyIDs(const QList<QueueCandidate>& candidates, int activeCount,
                                 const DownloadPreferences& preferences, Date now);
};

struct TransferRetryPolicy {
    // True only for a lost network: DNS, refused or unreachable connections, resets, timeouts.
    static bool isConnectivityFailure(const std::exception& error);
    static bool isConnectivityFailure(std::exception_ptr error);
};

struct BatchDownloadParser {
    static constexpr int maxLinks = 200;
    // One http or https link a line; blank lines and repeated links are skipped.
    static std::vector<DownloadSpec> parse(const QString& text);
    // The lines of a batch text: a line ends at any line break (U+000A to U+000D, U+0085,
    // U+2028, U+2029), CR LF counting as one. The batch sheet counts its lines the same way.
    static QStringList lines(const QString& text);
};

} // namespace tolvern
