#pragma once

// HLS playlists (RFC 8216) as far as an on-demand download needs them. Every link is resolved
// against the playlist's own URL and must be http or https; anything else refuses the playlist
// with a DownloadError that the user can read.

#include "engine/media/media_plan.h"
#include "engine/values/values.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <stop_token>

namespace tolvern::media {

struct HlsStream {
    QUrl uri;
    std::optional<qint64> bandwidth;
    QString codecs;
    QString resolution; // "1280x720" as written, checked for form
    double frameRate = 0;
    QString audioGroup;
};

struct HlsRendition {
    QString groupId;
    QString name;
    QString language;
    std::optional<QUrl> uri; // none: the audio is inside the variant's own segments
    bool isDefault = false;
};

struct HlsMaster {
    QList<HlsStream> streams;     // in playlist order, I-frame streams left out
    QList<HlsRendition> audio;    // TYPE=AUDIO renditions in playlist order
};

struct HlsMedia {
    bool endList = false;
    QString playlistType;
    qint64 mediaSequence = 0;
    int version = 1;              // EXT-X-VERSION; before 3 every EXTINF counts whole seconds
    QList<MediaKey> keys;         // distinct key links in order of first use
    QList<MediaItem> items;       // initialisation sections placed before the segments using them
    int segmentCount = 0;
};

struct HlsPlaylist {
    std::optional<HlsMaster> master;
    std::optional<HlsMedia> media;
};

// Parses a playlist fetched from (or sent inline for) `base`, in time linear in its size.
// Throws DownloadError, or CancelledError soon after `stop` is requested.
HlsPlaylist parseHls(const QByteArray& text, const QUrl& base, std::stop_token stop = {});

// A media playlist without an end marker is a live stream; it is refused.
void requireOnDemand(const HlsMedia& media);

// One variant stream with one audio rendition of its group (none when the group has none).
struct HlsChoice {
    HlsStream stream;
    std::optional<HlsRendition> audio;
    MediaVariant variant;
};

// The choices a master playlist offers: one per variant stream and audio rendition of its
// group, the best quality first and each group's default rendition first. The URL names the
// variant playlist; a rendition is carried in its fragment ("audio=NAME&group=GROUP-ID"). The
// older form "audio=NAME" still names the first rendition of that name.
QList<HlsChoice> hlsChoices(const HlsMaster& master);
QList<MediaVariant> hlsVariants(const HlsMaster& master); // at most kMaxVariants

// The choice that `variantURL` names, or the first choice when `variantURL` is none. Throws
// DownloadError when nothing matches.
HlsChoice chooseHlsVariant(const HlsMaster& master, const std::optional<QUrl>& variantURL);

// Removes control and format characters and cuts remote text to a length fit for a label.
QString plainLabelText(const QString& text, int maxLength = 120);

} // namespace tolvern::media
