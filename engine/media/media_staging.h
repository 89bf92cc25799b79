#pragma once

// The files of a media download inside its job folder:
//   media-checkpoint.json
//   media-staging/track-N/NNNNNN.part   one file per item, decrypted
//   media-staging/result.mp4            the remuxed result before it is put in place
// (Earlier versions also wrote "merged-N.ext", a joined copy of each stretch; the merge now
// reads the part files in place, and clearMergeOutput() still removes such leftovers.)

#include "engine/http/checkpoint.h"
#include "engine/media/media_plan.h"

#include <QString>

namespace tolvern::media {

class Staging {
public:
    explicit Staging(const QString& jobFolder);

    QString checkpointPath() const;
    QString root() const;
    QString trackFolder(int track) const;
    QString partPath(int track, int item) const;
    QString resultPath() const;

    // Creates the staging folder and one folder per track (0700).
    void prepare(int tracks) const;
    // Removes what an interrupted merge left (merged files, result).
    void clearMergeOutput() const;
    // Removes the staging folder and everything in it; symbolic links are removed, not followed.
    void remove() const;

private:
    QString folder_;
};

// The first bytes of a file (up to `size`).
QByteArray fileHead(const QString& path, int size);

// Size of the regular file at `path`, or -1 when there is none (links are not followed).
qint64 regularFileSize(const QString& path);

// Moves the finished file `source` into `folder`, an open handle on `to`'s folder, under `to`'s
// name with the extension ".mp4", without ever replacing an existing entry: when the name is
// taken, "-2", "-3", ... are tried. The folder's path is not looked up. Works across file
// systems. Returns the path actually written (`to`'s folder and the name taken); `placed`,
// when given, receives the file as it took that name.
QString placeResult(const QString& source, int folder, const QString& to,
                    std::optional<PlacedFile>* placed = nullptr);

} // namespace tolvern::media
