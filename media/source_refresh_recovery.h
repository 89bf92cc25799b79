#pragma once

#include "controller/download_row.h"
#include "engine/values/download_spec.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUuid>
#include <optional>

// The journal of a link refresh, "source-refresh.json" in the job's folder: everything needed
// to put the state from before the refresh back.
struct SourceRefreshRecovery {
    DownloadRow row;                                       // the job before the refresh (stored form)
    std::optional<QByteArray> checkpoint;                  // the checkpoint file's exact bytes
    std::optional<DownloadRow> candidate;                  // the candidate row of a media refresh
    std::optional<QMap<QString, QUuid>> candidateReceipts; // request id -> candidate id

    // Rows are written in their stored form, the checkpoint as Base64.
    QByteArray encode() const;
    // Strict: throws FormatError for anything but a whole journal (also for bad Base64).
    static SourceRefreshRecovery decode(const QByteArray& bytes);
};

inline const QString kSourceRefreshFile = QStringLiteral("source-refresh.json");
inline const QString kFileCheckpointFile = QStringLiteral("checkpoint.json");
inline const QString kMediaCheckpointFile = QStringLiteral("media-checkpoint.json");

// The request a job was made from, all seven fields taken from the row.
tolvern::DownloadSpec requestOf(const DownloadRow& job);

// Deletes a journal at the end of a commit or replay. A journal that is already gone counts
// as deleted; any other failure throws PosixError. `stage` names the transaction's test points.
void removeSourceRefreshJournal(const QString& path, const QString& stage);
