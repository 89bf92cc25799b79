#pragma once

// Remuxing downloaded segments into one MP4 with libavformat: stream copy only, nothing is
// decoded or encoded.

#include "engine/media/media_plan.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <stop_token>

namespace tolvern::media {

// The container of a segment from its first bytes: "ts", "mp4", "aac", "mp3" or "webm";
// empty when it is none of these.
QString sniffContainer(const QByteArray& head);

// One track of the result: its timeline as stretches between discontinuities, each the part
// files that are read one after the other as one stream of one container, and which of its
// streams to keep.
struct MergeSource {
    QList<QStringList> stretches;
    QStringList containers; // sniffContainer() of each stretch
    MediaTrack::Role role = MediaTrack::Role::main; // video: keep only video; audio: only audio
};

// Writes the MP4 to `output`, which must not exist yet (created 0666 less the umask, never
// through a symbolic link). Timestamps run on across discontinuities; tracks that start far
// apart are aligned at their start. Throws CancelledError on stop and DownloadError when the
// media cannot be merged (also when a stretch changes the audio or video parameters, which a
// copy without transcoding cannot carry).
void remuxToMp4(const QList<MergeSource>& sources, const QString& output, std::stop_token stop,
                const std::function<void()>& tick = {});

// What libavformat reads in a file (used to check results).
struct MediaProbe {
    int videoStreams = 0;
    int audioStreams = 0;
    double duration = 0; // seconds
    QString format;
};
MediaProbe probeMedia(const QString& path);

} // namespace tolvern::media
