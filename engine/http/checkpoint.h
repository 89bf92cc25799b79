#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace tolvern {

// A file's identity on its file system: device and inode.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A finished file as it took its name: its identity, its birth time where the file system
// records one ("seconds.nanoseconds"), its size and its modification time (the same form).
struct PlacedFile {
    FileIdentity identity;
    std::optional<QString> birth;
    qint64 size = 0;
    // Where there is no birth time, a reused inode may hold another file of the same size:
    // the modification time, to the nanosecond, tells them apart. Records of older versions
    // have none.
    std::optional<QString> modified;

    // Whether `now`, read from the entry at the file's place, is still this file: the same
    // identity and size, and the same birth and modification times when they were recorded.
    bool sameFile(const PlacedFile& now) const
    {
        return now.identity == identity && now.size == size && (!birth || now.birth == birth)
            && (!modified || now.modified == modified);
    }
    friend bool operator==(const PlacedFile&, const PlacedFile&) = default;
};

// One byte range of the file: [start, end) with the bytes [start, position) written.
struct TransferPiece {
    qint64 start = 0;
    qint64 end = 0;
    qint64 position = 0;

    qint64 remaining() const { return end - position; }
    bool done() const { return position >= end; }
    friend bool operator==(const TransferPiece&, const TransferPiece&) = default;
};

// What a transfer needs to continue where it stopped. The data itself lives in the part file
// beside the checkpoint; the checkpoint only claims bytes that were synced to it.
struct TransferCheckpoint {
    static constexpr int currentFormat = 1;

    QString url;            // the link the bytes came from, fully encoded
    qint64 size = -1;       // below 0 = unknown
    bool ranges = false;    // the server honours byte ranges; without them a resume starts over
    std::optional<QString> etag;
    std::optional<QString> lastModified;
    std::vector<TransferPiece> pieces; // ordered, covering [0, size) without gaps when ranges
    // The identity of the finished file, written just before it is moved to its destination:
    // an entry there with this identity is this transfer's own file.
    std::optional<FileIdentity> placed;
    // Where the link led when the saved bytes were served (fully encoded), when that is
    // another place than `url`; `etag` and `lastModified` are that place's validators.
    std::optional<QString> location;

    qint64 doneBytes() const;
    bool complete() const;
    bool resumable() const { return ranges && size >= 0; }

    QByteArray encode() const;
    // Throws FormatError for anything that is not a well-formed checkpoint whose pieces cover
    // the file exactly once.
    static TransferCheckpoint decode(const QByteArray& bytes);

    friend bool operator==(const TransferCheckpoint&, const TransferCheckpoint&) = default;
};

// "checkpoint.json" → "checkpoint.morvane.part", the part file's name beside the checkpoint.
QString partFileName(const QString& checkpointName);

} // namespace tolvern
