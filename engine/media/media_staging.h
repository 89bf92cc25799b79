#pragma once

// The files of a media download inside its job folder:
//   media-checkpoint.json
//   media-staging/track-N/NNNNNN.part   one file per item, decrypted
//   media-staging/result.mp4            the remuxed result before it is put in place
// (Earlier versions also wrote "merged-N.ext", a joined copy of each stretch; the merge now
// reads the part files in place, and clearMergeOutput() still removes such leftovers.)

#include "engine/http/checkpoint.h"
#include "engine/media/media_plan.h"
#include "engine/records/job_folder.h"

#include <QString>
#include <vector>

namespace tolvern::media {

// A media download's job folder, opened once for the attempt without following a link. The
// checkpoint, the staging folder and the part files are reached through handles only, never
// through a path: a folder swapped for a link meanwhile is never written through. Paths are
// for messages (and name the parts to the merge's gate).
class Staging {
public:
    // Opens the job folder `jobFolder`, created 0700 when missing. Throws DownloadError when a
    // symbolic link is there.
    explicit Staging(const QString& jobFolder);

    QString root() const;
    QString trackFolder(int track) const;
    QString partPath(int track, int item) const;
    QString resultPath() const;

    // Whether there is a checkpoint, and reading and replacing it. Writing throws DownloadError
    // when the job folder is no longer where it was.
    bool hasCheckpoint() const;
    QByteArray readCheckpoint() const;
    void writeCheckpoint(const QByteArray& bytes) const;
    void removeCheckpoint() const;

    // Creates the staging folder and one folder per track (0700) and opens them.
    void prepare(int tracks);
    // The open staging folder and track folder; prepare() first.
    const JobFolder& rootFolder() const { return root_; }
    const JobFolder& trackFolderHandle(int track) const { return tracks_.at(size_t(track)); }
    // The part file's name inside its track folder.
    static QString partName(int item);
    // The first bytes (up to `size`) and the size of a part file (-1 when there is no regular
    // file), and removing it quietly.
    QByteArray partHead(int track, int item, int size) const;
    qint64 partSize(int track, int item) const;
    void removePart(int track, int item) const;
    // Removes what an interrupted merge left (merged files, result).
    void clearMergeOutput() const;
    // Removes the staging folder and everything in it; symbolic links are removed, not followed.
    void remove();

private:
    JobFolder job_;
    JobFolder root_;
    std::vector<JobFolder> tracks_;
};

// Moves the merged result out of `staging`'s staging folder into `folder`, an open handle on
// `to`'s folder, under `to`'s name with the extension ".mp4", without ever replacing an existing
// entry: when the name is taken, "-2", "-3", ... are tried. The folder's path is not looked up.
// Works across file systems. Returns the path actually written (`to`'s folder and the name taken);
// `placed`, when given, receives the file as it took that name.
QString placeResult(const Staging& staging, int folder, const QString& to, std::optional<PlacedFile>* placed = nullptr);

} // namespace tolvern::media
