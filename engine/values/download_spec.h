#pragma once

#include "engine/values/json_codec.h"

#include <QMap>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>

namespace tolvern {

// "hls" or "dash": a stream fetched segment by segment and merged into one file.
inline bool isMediaKind(const QString& kind)
{
    return kind == QLatin1String("hls") || kind == QLatin1String("dash");
}

// One download as the user or the browser extension describes it.
struct DownloadSpec {
    QString url;
    QString title;
    QString kind;
    std::optional<QString> sourceURL;
    std::optional<QString> inlineManifest;
    std::optional<QMap<QString, QString>> headers;
    std::optional<QUuid> requestID;

    // Decodes the JSON object the bridge receives; unknown keys are ignored. Throws FormatError.
    static DownloadSpec fromJson(const QJsonObject& o);
    QJsonObject toJson() const;

    // The link as an absolute http or https URL with a host; anything else throws DownloadError.
    QUrl validatedURL() const;

    // One file-name component derived from the title, else from the link. Never empty, never
    // "." or "..", free of "/", NUL and control characters, and short enough in UTF-8 that a
    // "-XXXXXXXX" suffix and a ".mp4" extension still fit in 255 bytes.
    QString safeFilename() const;

    // Same scheme, host and effective port.
    static bool sameOrigin(const QUrl& a, const QUrl& b);
};

// Room left for the suffixes that intake and repeats add to a name.
inline constexpr int kMaxSafeFilenameBytes = 255 - 9 - 4;

// Cuts `name` to at most `maxBytes` UTF-8 bytes on a character boundary, keeping a short
// extension where one exists.
QString truncateFilename(const QString& name, int maxBytes);

// Number of user-perceived characters (grapheme clusters).
qsizetype graphemeCount(const QString& text);

// The first `count` user-perceived characters of `text` (all of it when it has no more). Its
// cost grows with what is kept, not with the length of `text`.
QString leadingGraphemes(const QString& text, qsizetype count);

} // namespace tolvern
