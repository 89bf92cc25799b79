#pragma once

// What a media download fetches and how far it has come: the tracks of the chosen stream, each
// an ordered list of items (initialisation sections and media segments), and the keys that
// decrypt them. The same value is the content of "media-checkpoint.json".

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace tolvern::media {

// Limits for playlists that come from the network or the browser.
inline constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;
inline constexpr int kMaxSegments = 10000;
inline constexpr int kMaxVariants = 200;

struct ByteRange {
    qint64 offset = 0;
    qint64 length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// An AES-128 key, fetched once per link. Its hash is recorded once known so that a resumed or
// re-based download can prove it still decrypts with the same key.
struct MediaKey {
    QUrl uri;
    QByteArray sha256; // empty until the key was fetched
};

struct MediaItem {
    bool init = false;              // an initialisation section (EXT-X-MAP, DASH Initialization)
    QUrl uri;
    std::optional<ByteRange> range;
    double duration = 0;            // seconds; 0 for an initialisation section
    bool discontinuity = false;     // the timeline restarts here
    int key = -1;                   // index into MediaPlan::keys; -1 = not encrypted
    QByteArray iv;                  // 16 bytes when encrypted

    // Progress. `done` is set only after the bytes are in the part file.
    bool done = false;
    qint64 size = 0;                // bytes in the part file (after decryption)
    QByteArray sha256;              // of the bytes as served (before decryption)
};

struct MediaTrack {
    enum class Role { main, video, audio };
    Role role = Role::main;
    QUrl playlist;                  // the media playlist (HLS) or the MPD (DASH)
    QString representation;         // DASH representation id
    std::optional<qint64> bandwidth; // DASH representation attributes, for re-basing
    QString codecs;
    // An HLS playlist before version 3: its durations count whole seconds, however they are
    // written. Checkpoints of older versions do not say; there it is false.
    bool wholeSeconds = false;
    QList<MediaItem> items;
};

// The variant the user chose, as the master playlist described it; a re-based source must
// offer exactly one variant with the same description.
struct VariantRecord {
    QUrl url;
    std::optional<qint64> bandwidth;
    QString resolution;
    QString codecs;
    std::optional<QString> audioName;
    std::optional<QString> audioGroup; // none in checkpoints of older versions
};

struct MediaPlan {
    QString kind;                   // "hls" or "dash"
    QString manifestURL;            // the normalised link of the download
    std::optional<VariantRecord> variant;
    QList<MediaKey> keys;
    QList<MediaTrack> tracks;
    // DASH: a template's last segment is planned as what is left of the period. Checkpoints of
    // older versions planned it as long as the others, so there its duration is only an upper
    // bound; a checkpoint written now says "periodTrimmed".
    bool lastMayOverstate = false;

    int doneCount() const;
    qint64 doneBytes() const;

    QByteArray toJson() const;
    // Throws FormatError for anything that is not a checkpoint this version wrote.
    static MediaPlan fromJson(const QByteArray& bytes);
};

QString roleText(MediaTrack::Role role);

// Resolves a link found in a playlist against the playlist's URL. Only http and https links with
// a host are accepted; anything else throws DownloadError. The fragment is dropped.
QUrl resolveMediaLink(const QUrl& base, const QString& text);

// "track-N" and "NNNNNN.part" (at least six digits).
QString trackFolderName(int track);
QString partFileName(int item);

} // namespace tolvern::media
