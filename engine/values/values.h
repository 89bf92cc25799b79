#pragma once

#include "engine/values/date.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <optional>

namespace tolvern {

struct DownloadPreferences {
    int maxConcurrentTasks = 3;
    int connectionsPerTask = 4;
    qint64 bytesPerSecondLimit = 0; // 0 = no limit

    static DownloadPreferences fromJson(const QJsonObject& o); // throws FormatError
    QJsonObject toJson() const;

    friend bool operator==(const DownloadPreferences&, const DownloadPreferences&) = default;
};

enum class TransferPhase { downloading, merging };

QString phaseText(TransferPhase p);
std::optional<TransferPhase> phaseFromText(const QString& text);

struct TransferProgress {
    qint64 received = 0;
    qint64 total = 0; // below 1 = unknown
    double speed = 0; // bytes per second
    std::optional<int> completedSegments;
    std::optional<int> totalSegments;
    TransferPhase phase = TransferPhase::downloading;
};

// Called from any thread, at most about ten times a second per transfer.
using ProgressHandler = std::function<void(const TransferProgress&)>;

struct MediaVariant {
    QString label;
    QUrl url;
    std::optional<qint64> bandwidth; // bits per second
    std::optional<QString> codecs;
    std::optional<QString> audioName;
};

struct QueueCandidate {
    QUuid id;
    std::optional<Date> scheduledAt;
};

} // namespace tolvern
