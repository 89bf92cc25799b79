#pragma once

#include "download_row.h"

#include "engine/values/values.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>

// The whole content of "jobs.json".
struct JobArchive {
    QList<DownloadRow> jobs;
    QMap<QString, QUuid> receipts; // browser request id (upper-case text) -> job id

    static JobArchive decode(const QByteArray& bytes);               // throws FormatError
    static QList<DownloadRow> decodeLegacy(const QByteArray& bytes); // the older bare array
    QByteArray encode() const;                                       // jobs in their stored form
};

// Encodes job archives, reusing the bytes of every row that has not changed since the last
// call, so saving a long list costs little more than writing it. The archive comes in pieces,
// in order, that share the rows' kept bytes: it is written without ever being copied whole.
class JobArchiveEncoder {
public:
    QByteArrayList encode(const QList<DownloadRow>& jobs, const QMap<QString, QUuid>& receipts);

private:
    struct Encoded {
        DownloadRow row; // as it was in memory
        QByteArray bytes;
    };
    QHash<QUuid, Encoded> rows_;
    std::optional<QMap<QString, QUuid>> receipts_;
    QByteArray receiptBytes_;
};

// The whole content of "preferences.json".
struct ControlSettings {
    tolvern::DownloadPreferences preferences;
    bool queuePaused = false;
    QSet<QString> pausedQueues;

    static ControlSettings decode(const QByteArray& bytes); // throws FormatError
    QByteArray encode() const;

    // Jobs at once 1...8, connections 1...32, limit 0 or 1024...104857600.
    static bool acceptable(const tolvern::DownloadPreferences& p);
};

inline const QString kJobsFile = QStringLiteral("jobs.json");
inline const QString kPreferencesFile = QStringLiteral("preferences.json");
inline const QString kLegacyBackupFile = QStringLiteral("jobs-before-0.4.json");
