#pragma once

// What the bytes of a downloaded item say about their container, read without a demuxer:
// which container it is, whether the item is whole, and the audio set-up a frame header
// carries.

#include <QByteArray>
#include <QString>
#include <optional>

namespace tolvern::media {

// The container of a segment from its first bytes: "ts", "mp4", "aac", "mp3" or "webm";
// empty when it is none of these. ID3 tags before packed audio are skipped.
QString sniffContainer(const QByteArray& head);

// Checks one downloaded item as its bytes go by (after decryption): that it is media of a
// container the merge reads, and whole. MPEG-TS must be whole packets, each with its sync
// byte; MP4 boxes must end where the item ends, and a media segment must hold media data;
// packed audio must start with a frame header (after ID3 tags); WebM with an EBML header or
// a Cluster.
class SegmentCheck {
public:
    explicit SegmentCheck(bool init) : init_(init) {}

    void feed(const char* bytes, qsizetype size);

    // After the last byte: what is wrong with the item, as words that follow "服务器返回的分段"
    // ("是文本，不是媒体数据"), or empty when nothing is.
    QString finish();
    // The container, once finish() found nothing wrong.
    QString container() const { return container_; }

private:
    bool decide(bool atEnd);
    void walk(const char* bytes, qsizetype size, qint64 offset);

    bool init_;
    bool decided_ = false;
    QByteArray head_; // the first bytes, until the container is known
    QString container_;
    QString problem_;
    qint64 fed_ = 0;
    qint64 nextSync_ = 0; // MPEG-TS: where the next packet starts
    qint64 nextBox_ = 0;  // MP4: where the next box starts
    QByteArray box_;      // MP4: the header of that box, as far as it has come
    bool lastBox_ = false; // MP4: a box of size 0 runs to the end
    bool mediaData_ = false;
};

// The decoder set-up an audio frame header gives.
struct AudioSetup {
    int sampleRate = 0;
    int channels = 0; // 0: described elsewhere (an ADTS program config element)
    friend bool operator==(const AudioSetup&, const AudioSetup&) = default;
};

// The set-up in the ADTS header or MPEG audio frame header at the start of `frame`; none when
// it does not start with one.
std::optional<AudioSetup> adtsSetup(const unsigned char* frame, int size);
std::optional<AudioSetup> mpegAudioSetup(const unsigned char* frame, int size);

} // namespace tolvern::media
