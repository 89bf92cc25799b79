/*
 * Converts download preferences to and from their JSON object form and maps each transfer phase to
 * and from its text name.
 */
#include "engine/values/values.h"

#include "engine/values/json_codec.h"

namespace tolvern {

DownloadPreferences DownloadPreferences::fromJson(const QJsonObject& o)
{
    json::Reader r(o, QStringLiteral("preferences"));
    DownloadPreferences p;
    // Both counts are read as 64-bit and range-checked before narrowing, so a value outside int
    // fails with FormatError instead of wrapping; a missing or mistyped key already fails inside
    // the Reader.
    const qint64 tasks = r.int64(QStringLiteral("maxConcurrentTasks"));
    const qint64 connections = r.int64(QStringLiteral("connectionsPerTask"));
    if (tasks < INT_MIN || tasks > INT_MAX || connections < INT_MIN || connections > INT_MAX)
        throw FormatError(QStringLiteral("下载设置数值超出范围。"));
    p.maxConcurrentTasks = int(tasks);
    p.connectionsPerTask = int(connections);
    p.bytesPerSecondLimit = r.int64(QStringLiteral("bytesPerSecondLimit"));
    return p;
}

QJsonObject DownloadPreferences::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("maxConcurrentTasks"), maxConcurrentTasks);
    o.insert(QStringLiteral("connectionsPerTask"), connectionsPerTask);
    o.insert(QStringLiteral("bytesPerSecondLimit"), bytesPerSecondLimit);
    return o;
}

QString phaseText(TransferPhase p)
{
    // Any phase other than merging is written as "downloading".
    return p == TransferPhase::merging ? QStringLiteral("merging") : QStringLiteral("downloading");
}

std::optional<TransferPhase> phaseFromText(const QString& text)
{
    // Matching is exact and case-sensitive: any other text, "Merging" included, gives no phase.
    if (text == QLatin1String("downloading"))
        return TransferPhase::downloading;
    if (text == QLatin1String("merging"))
        return TransferPhase::merging;
    return std::nullopt;
}

} // namespace tolvern
