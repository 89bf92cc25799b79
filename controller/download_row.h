#pragma once

#include "engine/http/checkpoint.h"
#include "engine/values/date.h"
#include "engine/values/download_spec.h"
#include "engine/values/values.h"

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>

enum class JobState { queued, running, paused, completed, failed };

QString jobStateText(JobState s);
std::optional<JobState> jobStateFromText(const QString& text);

// The state subsets the commands use as guards.
namespace JobStates {
bool pausable(JobState s);        // running, queued, paused
bool rearrangeable(JobState s);   // queued, paused
bool resumable(JobState s);       // paused, failed
} // namespace JobStates

inline const QString kDefaultQueueName = QStringLiteral("默认");

// One download job.
struct DownloadRow {
    QUuid id;
    QString title;
    QString url;
    QString kind;
    JobState state = JobState::queued;
    qint64 received = 0;
    qint64 total = 0;
    double speed = 0;
    std::optional<QString> error;
    std::optional<QUrl> fileURL;
    std::optional<QString> sourceURL;
    std::optional<QMap<QString, QString>> headers;
    std::optional<QUuid> requestID;
    std::optional<QString> inlineManifest;
    std::optional<QUrl> variantURL;
    std::optional<int> completedSegments;
    std::optional<int> totalSegments;
    std::optional<tolvern::TransferPhase> phase;
    std::optional<bool> awaitingSelection;
    std::optional<bool> awaitingSourceRefresh;
    std::optional<tolvern::Date> scheduledAt;
    std::optional<bool> manuallyPaused;
    std::optional<QString> queueName;
    std::optional<QString> repeatRule;
    std::optional<QString> repeatFilename;
    std::optional<bool> autoResume;
    // The file the engine placed at `fileURL` when the job completed, as it took its name:
    // clearing deletes only that very file. Records of older versions have none.
    std::optional<tolvern::PlacedFile> fileIdentity;

    // The form written to files and used for repeat copies: speed 0 and no credential
    // headers (cookie, authorization, proxy-authorization, any letter case).
    DownloadRow stored() const;

    // Strict decoding (throws tolvern::FormatError); unknown keys are ignored.
    static DownloadRow fromJson(const QJsonObject& o);
    QJsonObject toJson() const;

    QString effectiveQueueName() const { return queueName.value_or(kDefaultQueueName); }
    bool isMedia() const { return tolvern::isMediaKind(kind); }

    // Field-by-field comparison (rows have no equality of their own; tests use this).
    bool sameFields(const DownloadRow& other, bool ignoringSpeed = false) const;
};

// A queue name trimmed of white space: 1 to 40 user-perceived characters without control or
// format characters; nothing when the name is not acceptable.
std::optional<QString> normalizedQueueName(const QString& name);

// A file name split at its last dot; a name that starts with its only dot has no extension.
struct FileNameParts {
    QString stem;
    QString extension;
};
FileNameParts splitFileName(const QString& name);
// stem + "-" + the first 8 characters of the id + "." + extension (no dot without extension).
QString suffixedFileName(const QString& name, const QUuid& id);

// The period of a repeat rule in seconds ("daily", "weekly"); nothing for any other rule.
std::optional<double> repeatPeriod(const QString& rule);
// The first occurrence base + k periods (k >= 1) strictly after `now` when base lies in the
// past, else base + one period.
tolvern::Date nextRepeat(tolvern::Date base, double period, tolvern::Date now);

// True when a request header of this name never reaches a file.
bool isCredentialHeader(const QString& name);

// Flags are only ever tested for being true: absent and false behave alike.
inline bool isTrue(const std::optional<bool>& flag) { return flag.value_or(false); }
