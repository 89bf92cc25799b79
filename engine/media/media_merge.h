#pragma once

// Remuxing downloaded segments into one MP4 with libavformat: stream copy only, nothing is
// decoded or encoded.

#include "engine/media/media_container.h"
#include "engine/media/media_plan.h"
#include "engine/values/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QSet>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tolvern::media {

// One downloaded item as the merge reads it.
struct MergePart {
    QString path;        // in messages, and how the gate knows the part
    QString name;        // how messages name it: "第 3 个分段（https://host/seg3.ts）"
    double duration = 0; // as planned, in seconds; 0 for an initialisation section
    bool init = false;
    bool durationUpperBound = false; // the planned duration may overstate what the part holds
    int folder = -1;     // the open folder holding the part: it is read there by `path`'s file name
};

// One track of the result: its timeline as stretches between discontinuities, each the part
// files that are read one after the other as one stream of one container, and which of its
// streams to keep.
struct MergeSource {
    QList<QList<MergePart>> stretches;
    QStringList containers; // sniffContainer() of each stretch
    MediaTrack::Role role = MediaTrack::Role::main; // video: keep only video; audio: only audio
    bool wholeSeconds = false; // the planned durations are whole seconds, each rounded
};

// The merge failed on the content of some parts: one that could not be read or whose packets
// are invalid, ones cut short, or the ones beside a hole in the result. Fetched again, they may
// be whole.
class BadPartsError : public Error {
public:
    BadPartsError(QString text, QStringList paths) : text_(std::move(text)), paths_(std::move(paths)) {}
    QString description() const override { return text_; }
    const QStringList& paths() const { return paths_; }

private:
    QString text_;
    QStringList paths_;
};

// The part files a merge may read while the download that writes them still runs. Thread-safe.
class PartGate {
public:
    explicit PartGate(QSet<QString> complete = {}) : complete_(std::move(complete)) {}
    // The part file at `path` is complete and stays as it is.
    void markComplete(const QString& path);
    // The download ended: with `success` every part is complete, otherwise no more will be.
    void close(bool success);
    // Waits until the part file at `path` is complete; false when the download ended without it.
    bool waitFor(const QString& path);
    // Waits until the download ended; true when it succeeded.
    bool waitForAll();

private:
    enum class End { open, success, failure };
    std::mutex mutex_;
    std::condition_variable changed_;
    QSet<QString> complete_;
    End end_ = End::open;
};

// Writes the MP4 as `output`'s file name inside the open folder `folder` (`output` names it in
// messages); it must not exist yet (created 0666 less the umask, never through a symbolic link).
// Timestamps run on across discontinuities; tracks that start far apart are aligned at their
// start. Throws CancelledError on stop and DownloadError when the media cannot be merged (also
// when the audio or video parameters change, at a discontinuity or between two segments, which a
// copy without transcoding cannot carry). Every part is read to its end: a media part that gives
// no packet or cannot be read, whose packets the library finds invalid, that holds less of a
// stream than planned (cut short), or a gap between packets longer than any segment throw
// BadPartsError. A merge that fails removes what it wrote. With a `gate`, the parts may
// still be downloading: streams read front to back (MPEG-TS, AAC, MP3) are merged as their parts
// complete; the others wait for the whole download. A download that ends without its parts ends
// the merge with an error.
void remuxToMp4(const QList<MergeSource>& sources, int folder, const QString& output, std::stop_token stop,
                const std::function<void()>& tick = {}, PartGate* gate = nullptr);

// What libavformat reads in a file (used to check results).
struct MediaProbe {
    int videoStreams = 0;
    int audioStreams = 0;
    double duration = 0; // seconds
    QString format;
};
MediaProbe probeMedia(const QString& path);

} // namespace tolvern::media
