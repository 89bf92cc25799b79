#pragma once

// Static MPEG-DASH manifests: one period, representations addressed by SegmentTemplate
// ($Number$ or $Time$, with or without SegmentTimeline), SegmentList or SegmentBase.

#include "engine/media/media_plan.h"
#include "engine/values/values.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <stop_token>

namespace tolvern::media {

struct DashSegmentInfo {
    enum class Kind { none, base, list, templated };
    Kind kind = Kind::none;
    qint64 timescale = 1;
    qint64 startNumber = 1;
    std::optional<qint64> duration;         // in timescale units
    qint64 presentationTimeOffset = 0;
    QString media;                          // template, or the SegmentList's links
    QString initialization;                 // template or link
    std::optional<ByteRange> initRange;
    struct Timeline {
        std::optional<qint64> t;
        qint64 d = 0;
        qint64 r = 0;
    };
    QList<Timeline> timeline;
    struct ListEntry {
        QString media;
        std::optional<ByteRange> range;
    };
    QList<ListEntry> list;
};

struct DashRepresentation {
    QString id;
    QString type; // "video", "audio" or "other"
    qint64 bandwidth = 0;
    QString codecs;
    int width = 0;
    int height = 0;
    double frameRate = 0;
    QString language;
    bool isProtected = false;
    QUrl base;    // the BaseURL that applies to it
    DashSegmentInfo segments;
};

struct DashManifest {
    double duration = 0; // seconds, of the one period
    QList<DashRepresentation> representations;
};

// Parses an MPD fetched from (or sent inline for) `base`. Dynamic (live) manifests, several
// periods and more than the allowed number of representations are refused with DownloadError.
// Every number is checked before it is used in arithmetic. Throws CancelledError soon after
// `stop` is requested.
DashManifest parseDash(const QByteArray& bytes, const QUrl& base, std::stop_token stop = {});

// The items of one representation: its initialisation section first, then every segment (at
// most kMaxSegments, whatever the manifest's numbers say).
QList<MediaItem> dashItems(const DashManifest& manifest, const DashRepresentation& representation,
                           std::stop_token stop = {});

// One choice per video representation, the highest bandwidth first. The URL is the manifest's
// with the fragment "representation=ID".
QList<MediaVariant> dashVariants(const DashManifest& manifest, const QUrl& manifestURL);

struct DashChoice {
    std::optional<DashRepresentation> video;
    std::optional<DashRepresentation> audio;
    std::optional<MediaVariant> variant; // set when a video representation was chosen by URL
};
// The representation named by `variantURL`, else the best video, and the best audio.
DashChoice chooseDash(const DashManifest& manifest, const std::optional<QUrl>& variantURL, const QUrl& manifestURL);

// "PT1M2.5S" and the like; none for anything else.
std::optional<double> parseXsDuration(const QString& text);

} // namespace tolvern::media
