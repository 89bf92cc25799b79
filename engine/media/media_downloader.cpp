/*
 * Downloads an HLS or DASH stream segment by segment into a staging folder, then remuxes the part
 * files into one MP4 and places it at the target. download builds a MediaPlan or resumes one from
 * its JSON checkpoint, fetches the keys it needs, orders the unfinished items by play time and
 * hands them to MediaHttp::run with a SegmentWriter as the sink. The writer decrypts each body
 * into its part file. A DiskWorker thread syncs the part files and writes checkpoints, and each
 * synced part is released through a PartGate to a BackgroundMerge thread that was started before
 * the transfer, so merging overlaps downloading. refreshSource moves a checkpoint to a new
 * source's links only after its structure, keys and sample segments match.
 */
#include "engine/media/media_downloader.h"

#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/http/file_placement.h"
#include "engine/media/media_crypto.h"
#include "engine/media/media_dash.h"
#include "engine/media/media_hls.h"
#include "engine/http/http_support.h"
#include "engine/media/media_container.h"
#include "engine/media/media_http.h"
#include "engine/media/media_merge.h"
#include "engine/media/media_plan.h"
#include "engine/media/media_staging.h"
#include "engine/records/record_writer.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tolvern {

using namespace media;

namespace {

using Clock = std::chrono::steady_clock;

// Progress reaches the handler at most once per interval unless forced, so 100 ms gives at most
// ten reports a second.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// The shortest gap between checkpoints queued during the transfer; save() at the end writes one
// regardless of this gap.
constexpr auto kCheckpointInterval = std::chrono::seconds(1);
// Passed to MediaHttp::run as the number of attempts each segment request gets.
constexpr int kSegmentAttempts = 4;
// The read cap for a key link; fetchKey then requires exactly 16 bytes.
constexpr qint64 kMaxKeyBytes = 1024;
// 8 GiB (8 shifted left by 30), the largest body accepted for a single segment.
constexpr qint64 kMaxSegmentBytes = qint64(8) << 30;

// Every public entry point calls this first, so the rest of the code only sees kinds that
// isMediaKind accepts.
void requireMediaKind(const QString& kind)
{
    if (!isMediaKind(kind))
        throw DownloadError::message(QStringLiteral("只有 HLS 或 DASH 下载才能按分段下载。"));
}

// The link a checkpoint is tied to: the validated URL, fully encoded, without its fragment. A
// variant fragment such as "representation=ID" therefore does not make the same stream look like
// another.
QString normalisedLink(const DownloadSpec& spec)
{
    return spec.validatedURL().adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

// Two QUrls count as the same link here exactly when their fully encoded strings are equal; key
// dedup and variant checks all go through this.
QString urlKey(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

// The manifest text together with the URL that relative links inside it resolve against.
struct Manifest {
    QByteArray bytes;
    QUrl base;
};

// A link as an error message names it: no credentials, query or fragment.
QString linkForMessage(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

// A resource that came back without a byte is named in the error, whatever status it came with.
void requireContent(const QByteArray& bytes, const QString& what, const QUrl& url)
{
    // Only a body of size zero is refused here; a body of whitespace passes on to the parser.
    if (bytes.isEmpty())
        throw DownloadError::message(
            QStringLiteral("服务器返回的%1是空的（没有任何内容）：%2").arg(what, linkForMessage(url)));
}

// How messages name an item of a track, `number` counting its media segments from 1:
// "第 3 个分段（link）", "音频的第 3 个分段（link）".
QString itemName(const MediaTrack& track, int item, int number)
{
    // `number` comes from the caller because `item` also counts init sections; for example, with
    // an init at index 0, item 3 is media segment 3.
    const MediaItem& it = track.items[item];
    if (it.init)
        return QStringLiteral("初始化分段（%1）").arg(linkForMessage(it.uri));
    const QString owner = track.role == MediaTrack::Role::audio ? QStringLiteral("音频的")
        : track.role == MediaTrack::Role::video                 ? QStringLiteral("视频的")
                                                                : QString();
    return QStringLiteral("%1第 %2 个分段（%3）").arg(owner).arg(number).arg(linkForMessage(it.uri));
}

// An inline manifest sent by the browser resolves against the job's link. A fetched one resolves
// against the URL reached after redirects, as long as that is valid and absolute, so relative
// segment links point where the server actually served it.
Manifest loadManifest(const DownloadSpec& spec, MediaHttp& http)
{
    const QUrl url = spec.validatedURL().adjusted(QUrl::RemoveFragment);
    const QString what = spec.kind == QLatin1String("dash") ? QStringLiteral(" DASH 清单") : QStringLiteral("播放列表");
    if (spec.inlineManifest) {
        QByteArray bytes = spec.inlineManifest->toUtf8();
        // The inline text is measured after UTF-8 encoding, against the same bound that http.get
        // applies to fetched manifests.
        if (bytes.size() > kMaxManifestBytes)
            throw DownloadError::message(QStringLiteral("播放列表超过 16 MiB，已拒绝。"));
        // Here a manifest of only whitespace also counts as empty, unlike requireContent.
        if (bytes.trimmed().isEmpty())
            throw DownloadError::message(QStringLiteral("浏览器发来的%1是空的。").arg(what));
        return {bytes, url};
    }
    QUrl effective;
    QByteArray bytes = http.get(url, kMaxManifestBytes, &effective);
    requireContent(bytes, what, url);
    return {bytes, effective.isValid() && !effective.isRelative() ? effective : url};
}

// Loads the media playlist that a master names. A playlist without a media part, or one that
// requireOnDemand rejects, stops the download.
HlsMedia fetchMediaPlaylist(const QUrl& url, MediaHttp& http, const std::stop_token& stop)
{
    QUrl effective;
    const QByteArray bytes = http.get(url, kMaxManifestBytes, &effective);
    requireContent(bytes, QStringLiteral("播放列表"), url);
    const HlsPlaylist playlist
        = parseHls(bytes, effective.isValid() && !effective.isRelative() ? effective : url, stop);
    if (!playlist.media)
        throw DownloadError::message(QStringLiteral("HLS 播放列表无效：清晰度链接指向的不是分段列表。"));
    requireOnDemand(*playlist.media);
    return *playlist.media;
}

// Adds a track whose item key indices point into `keys`, rewriting them to indices in plan.keys,
// with keys deduplicated by link. For example, if plan.keys already holds K at 0 and `keys` is [K,
// L], remap becomes [0, 1] and L is appended at 1. Video and audio sharing K then fetch it only
// once.
void appendTrack(MediaPlan& plan, MediaTrack::Role role, const QUrl& playlist, QList<MediaItem> items,
                 const QList<MediaKey>& keys)
{
    QHash<QString, int> known;
    for (int k = 0; k < plan.keys.size(); ++k)
        known.insert(urlKey(plan.keys[k].uri), k);
    QList<int> remap;
    for (const MediaKey& key : keys) {
        const QString link = urlKey(key.uri);
        int found = known.value(link, -1);
        if (found < 0) {
            plan.keys.append(key);
            found = int(plan.keys.size() - 1);
            known.insert(link, found);
        }
        remap.append(found);
    }
    for (MediaItem& item : items) {
        // Items with a negative key are unencrypted and keep it as they are.
        if (item.key >= 0)
            item.key = remap[item.key];
    }
    MediaTrack track;
    track.role = role;
    track.playlist = playlist;
    track.items = std::move(items);
    plan.tracks.append(track);
}

// A media playlist as a track of the plan, with how exact its durations are.
void appendHlsTrack(MediaPlan& plan, MediaTrack::Role role, const QUrl& playlist, const HlsMedia& media)
{
    appendTrack(plan, role, playlist, media.items, media.keys);
    // Media playlists below version 3 carry whole-second durations, so the merge is told to treat
    // this track's durations that way.
    plan.tracks.last().wholeSeconds = media.version < 3;
}

MediaPlan planFromHlsChoice(const HlsChoice& choice, MediaHttp& http, const std::stop_token& stop)
{
    MediaPlan plan;
    // Audio gets its own track only when the rendition has a URI that differs from the stream's
    // (fragments ignored). Otherwise the audio is taken to be in the main track's segments.
    const bool separateAudio = choice.audio && choice.audio->uri
        && urlKey(*choice.audio->uri) != urlKey(choice.stream.uri.adjusted(QUrl::RemoveFragment));
    const HlsMedia main = fetchMediaPlaylist(choice.stream.uri, http, stop);
    appendHlsTrack(plan, separateAudio ? MediaTrack::Role::video : MediaTrack::Role::main, choice.stream.uri, main);
    if (separateAudio) {
        const HlsMedia audio = fetchMediaPlaylist(*choice.audio->uri, http, stop);
        appendHlsTrack(plan, MediaTrack::Role::audio, *choice.audio->uri, audio);
    }
    // The record keeps bandwidth, resolution, codecs and audio rendition, which is what
    // refreshSource matches against a new master.
    VariantRecord record;
    record.url = choice.variant.url;
    record.bandwidth = choice.stream.bandwidth;
    record.resolution = choice.stream.resolution;
    record.codecs = choice.stream.codecs;
    if (choice.audio) {
        record.audioName = choice.audio->name;
        record.audioGroup = choice.audio->groupId;
    }
    plan.variant = record;
    return plan;
}

MediaPlan planFromDash(const DashManifest& manifest, const DashChoice& choice, const QUrl& base,
                       const std::stop_token& stop)
{
    MediaPlan plan;
    // A lone representation becomes the main track; with both present, the roles tell the merge
    // which track is which.
    const bool both = choice.video && choice.audio;
    for (const auto* rep : {&choice.video, &choice.audio}) {
        if (!*rep)
            continue;
        const MediaTrack::Role role = !both ? MediaTrack::Role::main
            : rep == &choice.video          ? MediaTrack::Role::video
                                            : MediaTrack::Role::audio;
        // No keys are passed, so every DASH item stays unencrypted in the plan.
        appendTrack(plan, role, base, dashItems(manifest, **rep, stop), {});
        plan.tracks.last().representation = (*rep)->id;
        plan.tracks.last().bandwidth = (*rep)->bandwidth;
        plan.tracks.last().codecs = (*rep)->codecs;
    }
    // Dereferencing choice.video below relies on chooseDash setting variant only together with a
    // video representation.
    if (choice.variant) {
        VariantRecord record;
        record.url = choice.variant->url;
        record.bandwidth = choice.variant->bandwidth;
        // Resolution in "WxH" form, for example 1920x1080.
        record.resolution = QStringLiteral("%1x%2").arg(choice.video->width).arg(choice.video->height);
        record.codecs = choice.video->codecs;
        plan.variant = record;
    }
    return plan;
}

// What `spec` fetches now: the manifest, the chosen variant and its media playlists.
MediaPlan planFor(const DownloadSpec& spec, const std::optional<QUrl>& variantURL, MediaHttp& http,
                  const std::stop_token& stop)
{
    // Both branches fetch or parse the manifest once; HLS masters then also fetch one or two media
    // playlists.
    const Manifest manifest = loadManifest(spec, http);
    MediaPlan plan;
    if (spec.kind == QLatin1String("hls")) {
        const HlsPlaylist playlist = parseHls(manifest.bytes, manifest.base, stop);
        if (playlist.master) {
            plan = planFromHlsChoice(chooseHlsVariant(*playlist.master, variantURL), http, stop);
            // The checkpoint keeps the job's own value (which may be of an older form), so that
            // a resume compares like with like.
            if (variantURL)
                plan.variant->url = *variantURL;
        } else {
            // A media playlist offers no choices, so a requested variant can no longer be
            // honoured.
            if (variantURL)
                throw DownloadError::message(QStringLiteral("所选的清晰度或音轨已不在播放列表中。"));
            requireOnDemand(*playlist.media);
            appendHlsTrack(plan, MediaTrack::Role::main, manifest.base, *playlist.media);
        }
    } else {
        const DashManifest dash = parseDash(manifest.bytes, manifest.base, stop);
        // The choice is made against the fragment-free link, so the variant URLs it produces carry
        // only the "representation=ID" fragment on that link.
        plan = planFromDash(dash, chooseDash(dash, variantURL, QUrl(normalisedLink(spec))), manifest.base, stop);
    }
    // Set after either branch so the checkpoint always names the kind and fragment-free link that
    // download later compares.
    plan.kind = spec.kind;
    plan.manifestURL = normalisedLink(spec);
    return plan;
}

// Counts media segments and never init sections; with doneOnly, only finished ones. For example,
// [init, s1 done, s2] gives 2, or 1 with doneOnly.
int mediaItemCount(const MediaPlan& plan, bool doneOnly)
{
    int n = 0;
    for (const MediaTrack& t : plan.tracks) {
        for (const MediaItem& i : t.items)
            n += (!i.init && (!doneOnly || i.done)) ? 1 : 0;
    }
    return n;
}

// Reports progress at most ten times a second, with a speed over the last few seconds.
class ProgressReporter {
public:
    // Only a reference to the handler is kept, so the caller's handler has to outlive the
    // reporter.
    explicit ProgressReporter(const ProgressHandler& handler) : handler_(handler) {}

    void report(TransferProgress p, qint64 networkBytes, bool force)
    {
        const auto now = Clock::now();
        // Every call adds a sample, throttled ones included, so the speed window stays current.
        samples_.emplace_back(now, networkBytes);
        // Samples older than 3 s are dropped, but at least two always stay, so the window does not
        // collapse after a pause. With samples at 0 s and 4 s, both are kept and the speed spans 4
        // s.
        while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(3))
            samples_.pop_front();
        // Forced reports at the start, end and merge phase bypass the throttle.
        if (!force && now - last_ < kProgressInterval)
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
        // Speed is bytes over the window; for example, 3 MB over 2 s gives 1.5 MB/s. A window
        // under 50 ms reports 0 instead of a spike.
        p.speed = seconds > 0.05 ? double(networkBytes - samples_.front().second) / seconds : 0;
        if (!handler_)
            return;
        // Whatever the handler throws is swallowed, so reporting can never abort a transfer.
        try {
            handler_(p);
        } catch (...) {
        }
    }

private:
    const ProgressHandler& handler_;
    // Starting at the minimum time point makes the first report always pass the throttle.
    Clock::time_point last_ = Clock::time_point::min();
    std::deque<std::pair<Clock::time_point, qint64>> samples_;
};

// Syncs finished part files and writes checkpoints away from the network thread, so that a
// slow disk never holds up the transfers. An item counts as done only once its file is synced.
class DiskWorker {
public:
    // What a part file came to once synced: its track and item, the bytes written (after
    // decryption), and the SHA-256 of the bytes as served.
    struct Synced {
        int track;
        int item;
        qint64 size;
        QByteArray sha256;
    };

    // The thread starts in the constructor; thread_ is declared last so every other member is
    // built before loop runs.
    DiskWorker() : thread_([this] { loop(); }) {}

    // loop returns only once the queue is empty and quit_ is set, so tasks queued before
    // destruction are still carried out before the join.
    ~DiskWorker()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (const Task& t : tasks_) {
            if (t.fd >= 0)
                ::close(t.fd);
        }
    }

    // The worker takes ownership of fd and closes it after the sync, whether or not the sync
    // succeeds.
    void syncPart(int fd, QString path, Synced done)
    {
        push(Task{fd, std::move(path), std::move(done), {}});
    }

    // Only a pointer to staging is kept until the task runs, so it must outlive the worker.
    void writeCheckpoint(QByteArray bytes, const Staging& staging)
    {
        push(Task{-1, {}, {}, std::move(bytes), &staging});
    }

    // Items synced since the last call. Rethrows the first disk error.
    std::vector<Synced> take()
    {
        // An error is rethrown once and then cleared; anything synced meanwhile stays in synced_
        // for the next call.
        std::lock_guard lock(mutex_);
        if (error_) {
            auto e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
        return std::exchange(synced_, {});
    }

    // Waits until every task handed over so far is done.
    void drain()
    {
        std::unique_lock lock(mutex_);
        // busy_ covers a task already popped from the queue but still running, which
        // tasks_.empty() alone would miss.
        idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
    }

    // tick uses this to avoid queueing a checkpoint behind unfinished disk work.
    bool writing() const
    {
        std::lock_guard lock(mutex_);
        return busy_ || !tasks_.empty();
    }

private:
    // A task with fd >= 0 syncs a part; one with fd -1 writes `checkpoint` through `staging`.
    struct Task {
        int fd;
        QString path; // the part file's, in messages
        Synced done;
        QByteArray checkpoint;
        const Staging* staging = nullptr;
    };

    void push(Task t)
    {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(t));
        }
        wake_.notify_all();
    }

    void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The predicate guards against spurious wakeups; the task queue is checked before
            // quit_, so pending work still runs.
            wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                if (quit_)
                    return;
                continue;
            }
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            busy_ = true;
            // The lock is released during disk work, so push, take and writing are not held up by
            // a slow sync.
            lock.unlock();
            std::exception_ptr failure;
            try {
                if (t.fd >= 0) {
                    // errno is saved at once because close may overwrite it. The message names the
                    // sync's error if the sync failed, and otherwise the close's.
                    const int synced = ::fdatasync(t.fd);
                    const int err = errno;
                    // The descriptor is closed even after a failed sync, so none stays open.
                    const int closed = ::close(t.fd);
                    if (synced != 0 || closed != 0)
                        throw PosixError(synced != 0 ? err : errno, QStringLiteral("写入分段文件"), t.path);
                } else {
                    t.staging->writeCheckpoint(t.checkpoint);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            if (failure) {
                // Only the first failure is kept; later ones are dropped until take rethrows it.
                if (!error_)
                    error_ = failure;
            } else if (t.fd >= 0) {
                // Only successful part syncs are reported; a checkpoint write has nothing to
                // record.
                synced_.push_back(std::move(t.done));
            }
            // Wakes drain, which waits for an empty queue with no task running.
            idle_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    std::vector<Synced> synced_;
    std::exception_ptr error_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Writes each fetched item to its part file, decrypting on the way, and keeps the checkpoint
// and the progress up to date.
class SegmentWriter final : public FetchSink {
public:
    // jobs_[r] is the item that MediaHttp request r fetches.
    struct Job {
        int track;
        int item;
    };

    // The counters start from the plan, so a resumed download shows its earlier progress at once.
    SegmentWriter(MediaPlan& plan, const Staging& staging, QList<Job> jobs, const QHash<int, QByteArray>& keys,
                  ProgressReporter& progress, MediaHttp& http, PartGate& gate)
        : plan_(plan), staging_(staging), jobs_(std::move(jobs)), keys_(keys), progress_(progress), http_(http),
          gate_(gate)
    {
        doneBytes_ = plan.doneBytes();
        done_ = mediaItemCount(plan, true);
        total_ = mediaItemCount(plan, false);
        lastSave_ = Clock::now();
    }

    ~SegmentWriter() override
    {
        for (auto& [request, state] : active_)
            closeQuietly(state);
    }

    void begin(int request) override
    {
        // A request can begin again after a failed attempt. The old file is closed, and the part
        // is reopened with O_TRUNC so the retry starts empty.
        auto it = active_.find(request);
        if (it != active_.end()) {
            closeQuietly(it->second);
            active_.erase(it);
        }
        const Job& job = jobs_[request];
        const MediaItem& item = plan_.tracks[job.track].items[job.item];
        State state;
        state.path = staging_.partPath(job.track, job.item);
        // The part is opened through the track folder's handle rather than by its path.
        state.fd = staging_.trackFolderHandle(job.track)
                       .openFile(Staging::partName(job.item), O_CREAT | O_TRUNC | O_WRONLY, QStringLiteral("创建分段文件"));
        state.hash = std::make_unique<Sha256>();
        state.check = std::make_unique<SegmentCheck>(item.init);
        if (item.key >= 0) {
            state.cipher = std::make_unique<AesDecryptor>();
            // keys_ holds every key that unfinished items need, because download fetched them
            // before building the writer.
            state.cipher->start(keys_.value(item.key), item.iv);
        }
        active_.emplace(request, std::move(state));
    }

    void data(int request, const char* bytes, size_t size) override
    {
        // received and the hash cover the bytes as served; the file and the check get what the
        // decryptor outputs.
        State& state = active_.at(request);
        state.received += qint64(size);
        state.hash->update(bytes, size);
        if (state.cipher) {
            buffer_.clear();
            state.cipher->update(bytes, size, buffer_);
            write(state, buffer_.constData(), size_t(buffer_.size()));
        } else {
            write(state, bytes, size);
        }
    }

    void finish(int request, const QUrl&) override
    {
        auto it = active_.find(request);
        State& state = it->second;
        // An empty body goes through refuse, so it counts as a failed attempt that may be retried.
        if (state.received == 0)
            refuse(it, QStringLiteral("服务器返回的%1是空的（没有任何内容）：%2"));
        // The decryptor's final output is written before the format check, so the check sees the
        // whole decrypted part.
        if (state.cipher) {
            buffer_.clear();
            state.cipher->finish(buffer_);
            write(state, buffer_.constData(), size_t(buffer_.size()));
        }
        // An error page served with 200, or half a segment, would leave a hole in the result.
        if (const QString problem = state.check->finish(); !problem.isEmpty())
            refuse(it, QStringLiteral("服务器返回的%1") + problem + QStringLiteral("：%2"));
        const Job& job = jobs_[request];
        // The first part finished in a track fixes its container; every later part must match it,
        // or the attempt is refused.
        const QString& expected = containerOf(job.track);
        if (expected.isEmpty())
            containers_[job.track] = state.check->container();
        else if (expected != state.check->container())
            refuse(it, QStringLiteral("服务器返回的%1的格式（") + state.check->container()
                       + QStringLiteral("）与同一轨道的其他分段（") + expected + QStringLiteral("）不同：%2"));
        // syncing_ counts bytes written but not yet synced, so progress includes them while the
        // disk catches up.
        syncing_ += state.written;
        // The descriptor now belongs to the disk worker; setting it to -1 keeps closeQuietly from
        // closing it a second time.
        disk_.syncPart(state.fd, state.path, DiskWorker::Synced{job.track, job.item, state.written, state.hash->finish()});
        state.fd = -1;
        active_.erase(it);
    }

    void tick() override
    {
        collect();
        const auto now = Clock::now();
        // A checkpoint is queued at most once per interval, and only while the disk is idle, so
        // checkpoints never pile up behind syncs.
        if (dirty_ && now - lastSave_ >= kCheckpointInterval && !disk_.writing()) {
            disk_.writeCheckpoint(plan_.toJson(), staging_);
            dirty_ = false;
            lastSave_ = now;
        }
        report(false);
    }

    void report(bool force)
    {
        // Progress counts finished bytes, bytes awaiting their sync, and bytes already written by
        // open requests.
        qint64 inFlight = syncing_;
        for (const auto& [request, state] : active_)
            inFlight += state.written;
        TransferProgress p;
        p.received = doneBytes_ + inFlight;
        p.total = 0;
        p.completedSegments = done_;
        p.totalSegments = total_;
        p.phase = TransferPhase::downloading;
        progress_.report(p, http_.bytesReceived(), force);
    }

    // Waits for the disk, then records every synced item in the checkpoint. With `quietly`,
    // disk errors are dropped (the transfer already failed for another reason).
    void save(bool quietly = false)
    {
        // Draining first makes collect see every sync queued so far.
        disk_.drain();
        try {
            collect();
        } catch (...) {
            if (!quietly)
                throw;
        }
        // Written directly rather than through the worker, so the checkpoint is on disk when save
        // returns.
        if (dirty_) {
            staging_.writeCheckpoint(plan_.toJson());
            dirty_ = false;
        }
    }

    // Forces the next save to write even if no segment finishes, for example when key hashes were
    // recorded for the first time.
    void markDirty() { dirty_ = true; }

private:
    struct State {
        QString path;
        int fd = -1;
        qint64 received = 0; // as served, before decryption
        qint64 written = 0;
        std::unique_ptr<SegmentCheck> check; // of the bytes written
        std::unique_ptr<Sha256> hash;
        std::unique_ptr<AesDecryptor> cipher;
    };

    // The container of a track's items: what its first finished one holds; empty until one is.
    const QString& containerOf(int track)
    {
        // The result is cached per track. An empty result is cached too, and finish then replaces
        // it with the first container it sees.
        auto it = containers_.find(track);
        if (it != containers_.end())
            return it->second;
        QString found;
        const MediaTrack& t = plan_.tracks[track];
        for (int i = 0; i < t.items.size() && found.isEmpty(); ++i) {
            // On a resumed download, the container comes from the first 4096 bytes of the first
            // part already finished.
            if (t.items[i].done)
                found = sniffContainer(staging_.partHead(track, i, 4096));
        }
        return containers_[track] = found;
    }

    void collect()
    {
        // take may throw a disk error; items recorded on earlier calls stay recorded.
        for (DiskWorker::Synced& s : disk_.take()) {
            MediaItem& item = plan_.tracks[s.track].items[s.item];
            item.done = true;
            item.size = s.size;
            item.sha256 = s.sha256;
            // The item's bytes move from the syncing total to the done total.
            syncing_ -= s.size;
            doneBytes_ += s.size;
            done_ += item.init ? 0 : 1;
            dirty_ = true;
            // Only now may the merge read the part, since its bytes are synced.
            gate_.markComplete(staging_.partPath(s.track, s.item));
        }
    }

    // Drops the attempt of `it` and throws `text` (%1 what was fetched, %2 its link) as a failed
    // attempt: another one may bring the bytes, and the last one's error names what was wrong.
    [[noreturn]] void refuse(std::map<int, State>::iterator it, const QString& text)
    {
        const Job job = jobs_[it->first];
        closeQuietly(it->second);
        active_.erase(it);
        const MediaItem& item = plan_.tracks[job.track].items[job.item];
        // %1 becomes "初始化分段" or "分段" depending on the item, and %2 becomes its link without
        // credentials, query or fragment.
        throw FormatError(text.arg(item.init ? QStringLiteral("初始化分段") : QStringLiteral("分段"),
                                   linkForMessage(item.uri)));
    }

    static void closeQuietly(State& state)
    {
        if (state.fd >= 0)
            ::close(state.fd);
        state.fd = -1;
    }

    static void write(State& state, const char* bytes, size_t size)
    {
        // The check is fed the written, decrypted bytes, so it judges what the merge will read.
        writeAll(state.fd, bytes, qsizetype(size), state.path);
        state.written += qint64(size);
        state.check->feed(bytes, qsizetype(size));
    }

    MediaPlan& plan_;
    const Staging& staging_;
    QList<Job> jobs_;
    const QHash<int, QByteArray>& keys_;
    ProgressReporter& progress_;
    MediaHttp& http_;
    PartGate& gate_;
    // Open attempts, keyed by request index.
    std::map<int, State> active_;
    std::map<int, QString> containers_; // by track
    QByteArray buffer_;
    qint64 doneBytes_ = 0;
    qint64 syncing_ = 0;
    int done_ = 0;
    int total_ = 0;
    bool dirty_ = false;
    Clock::time_point lastSave_;
    DiskWorker disk_; // last: its thread ends before the rest goes
};

// Fetches a key and requires exactly 16 bytes; an empty body fails in requireContent first.
QByteArray fetchKey(MediaHttp& http, const QUrl& uri)
{
    const QByteArray key = http.get(uri, kMaxKeyBytes);
    requireContent(key, QStringLiteral(" AES-128 密钥"), uri);
    if (key.size() != 16)
        throw DownloadError::message(QStringLiteral("AES-128 密钥的长度不是 16 字节。"));
    return key;
}

// Items grouped into stretches that one demuxer reads as one file: a new stretch starts at an
// initialisation section and at a discontinuity (which repeats the section in force).
QList<QList<int>> stretchesOf(const MediaTrack& track)
{
    // For example, [init0, s1, s2, init3, s4] gives [[0,1,2],[3,4]]. A discontinuity at s2 instead
    // gives [[0,1],[0,2]], with init 0 repeated. Without any init, [s0, s1, s2] with a
    // discontinuity at s2 gives [[0,1],[2]].
    QList<QList<int>> groups;
    int currentInit = -1;
    bool hasMedia = false;
    for (int i = 0; i < track.items.size(); ++i) {
        const MediaItem& item = track.items[i];
        if (item.init) {
            currentInit = i;
            groups.append(QList<int>{i});
            hasMedia = false;
            continue;
        }
        // A discontinuity on the first media item after an init starts no new stretch, because
        // hasMedia is still false there.
        if (groups.isEmpty() || (item.discontinuity && hasMedia)) {
            groups.append(currentInit >= 0 ? QList<int>{currentInit} : QList<int>{});
        }
        groups.last().append(i);
        hasMedia = true;
    }
    // Stretches holding only an init section are dropped, for example an init followed directly by
    // another init.
    groups.removeIf([&](const QList<int>& g) {
        return std::none_of(g.begin(), g.end(), [&](int i) { return !track.items[i].init; });
    });
    return groups;
}

// What the merge reads: per track, each stretch's part files in order. Nothing is copied. A
// stretch's format is read from its first part with content, once `gate` says it is complete.
QList<MergeSource> mergeSources(const MediaPlan& plan, const Staging& staging, std::stop_token stop, PartGate& gate)
{
    QList<MergeSource> sources;
    for (int t = 0; t < plan.tracks.size(); ++t) {
        const MediaTrack& track = plan.tracks[t];
        MergeSource source;
        source.role = track.role;
        // Only HLS tracks get wholeSeconds: either the playlist version marked them, or every
        // media duration is integral.
        source.wholeSeconds = plan.kind == QLatin1String("hls")
            && (track.wholeSeconds || std::all_of(track.items.begin(), track.items.end(), [](const MediaItem& item) {
                   return item.init || item.duration == std::floor(item.duration);
               }));
        // For example, [init, s, s] gives [0, 1, 2], so each media item gets its 1-based number.
        QList<int> numbers; // of each media segment among the track's
        for (const MediaItem& item : track.items)
            numbers.append((numbers.isEmpty() ? 0 : numbers.last()) + (item.init ? 0 : 1));
        for (const QList<int>& group : stretchesOf(track)) {
            if (stop.stop_requested())
                throw CancelledError();
            QList<MergePart> parts;
            QString container;
            for (int i : group) {
                // Only a track's last item carries the overstate flag, and only when the plan says
                // its last duration is a bound.
                parts.append(MergePart{staging.partPath(t, i), itemName(track, i, numbers[i]), track.items[i].duration,
                                       track.items[i].init, plan.lastMayOverstate && i == track.items.size() - 1,
                                       staging.trackFolderHandle(t).fd()});
                if (container.isEmpty()) {
                    // The head is read only once the gate releases the part. A false return is
                    // treated as cancellation.
                    if (!gate.waitFor(parts.last().path))
                        throw CancelledError();
                    const QByteArray head = staging.partHead(t, i, 4096);
                    // An empty part leaves container unset, so the next part of the stretch is
                    // tried.
                    if (!head.isEmpty()) {
                        container = sniffContainer(head);
                        if (container.isEmpty())
                            throw DownloadError::message(
                                QStringLiteral("无法识别分段的格式（不是 MPEG-TS、MP4、AAC、MP3 或 WebM）。"));
                    }
                }
            }
            // A stretch whose parts are all empty is left out of the merge.
            if (container.isEmpty())
                continue;
            source.stretches.append(parts);
            source.containers.append(container);
        }
        sources.append(source);
    }
    return sources;
}

// The merge runs beside the download: it reads each part file once that is complete and waits
// for the next, so little is left to do when the last segment is in. Its thread works on its
// own copy of the plan and reports nothing until the download is over.
class BackgroundMerge {
public:
    BackgroundMerge(const MediaPlan& plan, const Staging& staging, std::stop_token stop, std::function<void()> tick)
        : layout_(plan), staging_(staging), stop_(stop), tick_(std::move(tick)), gate_(completeParts())
    {
        thread_ = std::thread([this] { run(); });
    }
    ~BackgroundMerge()
    {
        // Closing the gate without success lets a merge thread still waiting on parts give up
        // before the join.
        gate_.close(false);
        if (thread_.joinable())
            thread_.join();
    }
    BackgroundMerge(const BackgroundMerge&) = delete;
    BackgroundMerge& operator=(const BackgroundMerge&) = delete;

    PartGate& gate() { return gate_; }

    // After the download succeeded: lets the merge report its progress, waits for its end and
    // throws what it failed with.
    void finish()
    {
        // Set before the gate closes, so the ticks of the final merge reach the handler; it is
        // atomic because the merge thread reads it.
        reporting_ = true;
        gate_.close(true);
        thread_.join();
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    // Parts the plan already marks done are complete from the start, so the merge never waits on
    // them.
    QSet<QString> completeParts() const
    {
        QSet<QString> complete;
        for (int t = 0; t < layout_.tracks.size(); ++t) {
            for (int i = 0; i < layout_.tracks[t].items.size(); ++i) {
                if (layout_.tracks[t].items[i].done)
                    complete.insert(staging_.partPath(t, i));
            }
        }
        return complete;
    }

    void run()
    {
        try {
            const QList<MergeSource> sources = mergeSources(layout_, staging_, stop_, gate_);
            remuxToMp4(sources, staging_.rootFolder().fd(), staging_.resultPath(), stop_, [this] {
                if (reporting_)
                    tick_();
            }, &gate_);
        } catch (...) {
            // Kept for finish, which reads it only after the join.
            error_ = std::current_exception();
        }
    }

    const MediaPlan layout_;
    const Staging& staging_;
    std::stop_token stop_;
    std::function<void()> tick_;
    PartGate gate_;
    std::atomic<bool> reporting_{false};
    std::exception_ptr error_;
    std::thread thread_; // last: started when the rest is ready
};

// The structure two plans must share before one may take the other's links. Where `a` only
// bounds its last segments' durations (an older DASH checkpoint), `b`'s may be shorter.
bool sameStructure(const MediaPlan& a, const MediaPlan& b)
{
    // Track and key counts must match before items can be compared by index.
    if (a.tracks.size() != b.tracks.size() || a.keys.size() != b.keys.size())
        return false;
    if (a.variant.has_value() != b.variant.has_value())
        return false;
    if (a.variant) {
        const VariantRecord& x = *a.variant;
        const VariantRecord& y = *b.variant;
        // The variant URL and audio group are not compared, because they are what a new source may
        // change.
        if (x.bandwidth != y.bandwidth || x.resolution != y.resolution || x.codecs != y.codecs
            || x.audioName != y.audioName)
            return false;
    }
    for (int t = 0; t < a.tracks.size(); ++t) {
        const MediaTrack& x = a.tracks[t];
        const MediaTrack& y = b.tracks[t];
        if (x.role != y.role || x.representation != y.representation || x.bandwidth != y.bandwidth
            || x.codecs != y.codecs || x.items.size() != y.items.size())
            return false;
        for (int i = 0; i < x.items.size(); ++i) {
            const MediaItem& p = x.items[i];
            const MediaItem& q = y.items[i];
            const bool bounded = a.lastMayOverstate && i == x.items.size() - 1;
            // Durations match within 1 ms, so 4.000 and 4.0008 match. For a bounded last item, a
            // new 3.2 fits a recorded 4.0, while 4.5 does not.
            const bool sameDuration
                = bounded ? q.duration <= p.duration + 0.001 : std::abs(p.duration - q.duration) <= 0.001;
            if (p.init != q.init || !sameDuration || p.discontinuity != q.discontinuity
                || p.range != q.range || (p.key >= 0) != (q.key >= 0) || p.iv != q.iv)
                return false;
            // The key indices themselves must agree, so the rebased keys line up with the items.
            if (p.key >= 0 && p.key != q.key)
                return false;
        }
    }
    return true;
}

} // namespace

// An empty result means nothing to choose: a media playlist, or a DASH manifest with at most one
// video representation.
QList<MediaVariant> MediaDownloader::variants(const DownloadSpec& spec, TransferLimiter& limiter, std::stop_token stop)
{
    requireMediaKind(spec.kind);
    MediaHttp http(http::requestHeaders(spec), limiter, stop);
    const Manifest manifest = loadManifest(spec, http);
    if (spec.kind == QLatin1String("hls")) {
        const HlsPlaylist playlist = parseHls(manifest.bytes, manifest.base, stop);
        if (playlist.master)
            return hlsVariants(*playlist.master);
        requireOnDemand(*playlist.media);
        return {};
    }
    const DashManifest dash = parseDash(manifest.bytes, manifest.base, stop);
    const QList<MediaVariant> list = dashVariants(dash, QUrl(normalisedLink(spec)));
    return list.size() > 1 ? list : QList<MediaVariant>{};
}

QString MediaDownloader::download(const DownloadSpec& spec, const QString& to, const QString& checkpointDirectory,
                                  const std::optional<QUrl>& variantURL, int connections, TransferLimiter& limiter,
                                  const ProgressHandler& onProgress, std::stop_token stop, int folder,
                                  std::optional<PlacedFile>* placed)
{
    requireMediaKind(spec.kind);
    if (to.isEmpty())
        throw DownloadError::message(QStringLiteral("没有指定保存位置。"));
    const QString folderPath = QFileInfo(to).absolutePath();
    FolderHandle ownHandle;
    // The target folder is resolved once here and checked again with requireFolderStillAt after
    // placing.
    folder = placementFolder(folder, folderPath, ownHandle);
    const QString link = normalisedLink(spec);
    MediaHttp http(http::requestHeaders(spec), limiter, stop);
    // The job folder is opened once, without following a link: everything of this attempt
    // inside it goes through its handle, never through a link put in its place meanwhile.
    Staging staging(checkpointDirectory);
    ProgressReporter progress(onProgress);

    MediaPlan plan;
    if (staging.hasCheckpoint()) {
        try {
            plan = MediaPlan::fromJson(staging.readCheckpoint());
        } catch (const FormatError& e) {
            throw DownloadError::message(QStringLiteral("媒体下载进度记录已损坏，无法继续：%1").arg(e.description()));
        }
        // A checkpoint of another stream is never dropped silently.
        if (plan.kind != spec.kind || plan.manifestURL != link)
            throw DownloadError::sourceMismatch();
        // A resume may not silently switch to another variant than the checkpoint's.
        if (variantURL && (!plan.variant || urlKey(*variantURL) != urlKey(plan.variant->url)))
            throw DownloadError::sourceMismatch();
        staging.prepare(int(plan.tracks.size()));
        for (int t = 0; t < plan.tracks.size(); ++t) {
            for (int i = 0; i < plan.tracks[t].items.size(); ++i) {
                MediaItem& item = plan.tracks[t].items[i];
                // A part whose size on disk no longer matches the record is fetched again.
                if (item.done && staging.partSize(t, i) != item.size)
                    item.done = false;
            }
        }
    } else {
        // Without a checkpoint, leftover staging is removed before a new plan is made.
        staging.remove();
        plan = planFor(spec, variantURL, http, stop);
        staging.prepare(int(plan.tracks.size()));
        // The plan reaches disk before any segment does, so even an interrupted first attempt
        // resumes.
        staging.writeCheckpoint(plan.toJson());
    }

    // Keys, once per link, checked against the ones that decrypted the finished segments.
    QHash<int, QByteArray> keys;
    bool keysChanged = false;
    QList<SegmentWriter::Job> jobs;
    QList<double> starts;
    for (int t = 0; t < plan.tracks.size(); ++t) {
        double start = 0;
        for (int i = 0; i < plan.tracks[t].items.size(); ++i) {
            const MediaItem& item = plan.tracks[t].items[i];
            if (!item.done) {
                jobs.append(SegmentWriter::Job{t, i});
                starts.append(start);
                // Keys are fetched only for unfinished items; a key used only by finished segments
                // is not fetched.
                if (item.key >= 0 && !keys.contains(item.key)) {
                    const QByteArray key = fetchKey(http, plan.keys[item.key].uri);
                    const QByteArray hash = Sha256::of(key);
                    // A key whose bytes differ from the recorded hash would decrypt new segments
                    // unlike the finished ones, so the download stops.
                    if (!plan.keys[item.key].sha256.isEmpty() && plan.keys[item.key].sha256 != hash)
                        throw DownloadError::sourceMismatch();
                    // A hash recorded for the first time has to reach the checkpoint, even if no
                    // segment finishes.
                    keysChanged = keysChanged || plan.keys[item.key].sha256.isEmpty();
                    plan.keys[item.key].sha256 = hash;
                    keys.insert(item.key, key);
                }
            }
            // start grows over every item, done or not, so it is the item's play time within its
            // track.
            start += item.duration;
        }
    }
    // Tracks advance together, in the order the items play.
    QList<int> order;
    for (int j = 0; j < jobs.size(); ++j)
        order.append(j);
    // The sort is stable, so items with equal starts keep track order. For example, video [init 0,
    // v1 0, v2 4] and audio [a1 0, a2 4] give init, v1, a1, v2, a2.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return starts[a] < starts[b]; });
    QList<SegmentWriter::Job> ordered;
    QList<FetchRequest> requests;
    for (int j : order) {
        ordered.append(jobs[j]);
        const MediaItem& item = plan.tracks[jobs[j].track].items[jobs[j].item];
        // requests[j] and ordered[j] describe the same item, since the writer maps request indices
        // to jobs.
        requests.append(FetchRequest{item.uri, item.range, kMaxSegmentBytes});
    }

    const int total = mediaItemCount(plan, false);
    // Merge-phase progress through the throttle; BackgroundMerge calls it only after finish sets
    // reporting_.
    const auto merging = [&] {
        TransferProgress p;
        p.received = plan.doneBytes();
        p.total = 0;
        p.completedSegments = total;
        p.totalSegments = total;
        p.phase = TransferPhase::merging;
        progress.report(p, http.bytesReceived(), false);
    };
    staging.clearMergeOutput();
    // The merge is built before the writer, whose gate reference therefore stays valid for the
    // writer's whole life.
    BackgroundMerge merge(plan, staging, stop, merging);
    {
        SegmentWriter writer(plan, staging, ordered, keys, progress, http, merge.gate());
        if (keysChanged)
            writer.markDirty();
        writer.report(true);
        // On failure, whatever has synced is recorded quietly so the next attempt resumes, and
        // then the transfer's own error is rethrown.
        try {
            http.run(requests, connections, writer, kSegmentAttempts);
        } catch (...) {
            try {
                writer.save(true);
            } catch (...) {
            }
            throw;
        }
        // Called outside the catch, so a disk error here does propagate.
        writer.save();
        writer.report(true);
    }

    {
        TransferProgress p;
        p.received = plan.doneBytes();
        p.completedSegments = total;
        p.totalSegments = total;
        p.phase = TransferPhase::merging;
        progress.report(p, http.bytesReceived(), true);
    }
    try {
        merge.finish();
    } catch (const BadPartsError& e) {
        // The parts found bad are fetched again at the next attempt; the others stay.
        for (int t = 0; t < plan.tracks.size(); ++t) {
            for (int i = 0; i < plan.tracks[t].items.size(); ++i) {
                // Bad parts are matched by their staging path, the same path the merge was given.
                if (e.paths().contains(staging.partPath(t, i))) {
                    plan.tracks[t].items[i].done = false;
                    staging.removePart(t, i);
                }
            }
        }
        // The checkpoint is rewritten so the next attempt fetches those parts again.
        staging.writeCheckpoint(plan.toJson());
        throw DownloadError::message(e.description());
    }
    // A stop requested during the merge prevents placing the result.
    if (stop.stop_requested())
        throw CancelledError();
    const QString written = placeResult(staging, folder, to, placed);

    // The result is in place; what is left is cache. Failing to remove it loses nothing.
    try {
        // Both removals are best-effort; an Error here does not fail a download that has already
        // been placed.
        staging.removeCheckpoint();
        staging.remove();
    } catch (const Error&) {
    }
    requireFolderStillAt(folder, folderPath);
    return written;
}

std::optional<QUrl> MediaDownloader::refreshSource(const DownloadSpec& old, const DownloadSpec& replacement,
                                                   const QString& checkpoint,
                                                   const std::optional<QUrl>& selectedVariantURL, std::stop_token stop)
{
    if (old.kind != replacement.kind)
        throw DownloadError::sourceMismatch();
    requireMediaKind(replacement.kind);

    // The job folder is opened once without following a link; the checkpoint is read and
    // replaced through that handle only.
    const QFileInfo checkpointInfo(checkpoint);
    JobFolder job;
    MediaPlan plan;
    try {
        job = JobFolder::open(checkpointInfo.absolutePath(), false);
        plan = MediaPlan::fromJson(job.read(checkpointInfo.fileName()));
    } catch (const FormatError&) {
        throw DownloadError::sourceMismatch();
    } catch (const PosixError& e) {
        if (e.code() == ENOENT)
            throw DownloadError::sourceMismatch();
        throw;
    }
    if (plan.kind != old.kind || plan.manifestURL != normalisedLink(old))
        throw DownloadError::sourceMismatch();
    if (selectedVariantURL && (!plan.variant || urlKey(*selectedVariantURL) != urlKey(plan.variant->url)))
        throw DownloadError::sourceMismatch();

    // The check downloads only a few segments, so it runs outside the transfer's limiter.
    TransferLimiter unlimited;
    MediaHttp http(http::requestHeaders(replacement), unlimited, stop);

    // The new source's plan, for the variant with the recorded description.
    MediaPlan candidate;
    if (replacement.kind == QLatin1String("hls")) {
        const Manifest manifest = loadManifest(replacement, http);
        const HlsPlaylist playlist = parseHls(manifest.bytes, manifest.base, stop);
        // The new source must still be a master exactly when the checkpoint recorded a variant.
        if (plan.variant.has_value() != playlist.master.has_value())
            throw DownloadError::sourceMismatch();
        if (playlist.master) {
            const VariantRecord& record = *plan.variant;
            QList<HlsChoice> matches;
            for (const HlsChoice& c : hlsChoices(*playlist.master)) {
                const std::optional<QString> audio = c.audio ? std::optional<QString>(c.audio->name) : std::nullopt;
                // A checkpoint of an older version has no group; a name it shares with another
                // group's rendition then matches twice and is refused below.
                const bool sameGroup = !record.audioGroup || (c.audio && c.audio->groupId == *record.audioGroup);
                if (c.stream.bandwidth == record.bandwidth && c.stream.resolution == record.resolution
                    && c.stream.codecs == record.codecs && audio == record.audioName && sameGroup)
                    matches.append(c);
            }
            // Exactly one rendition must match; none or several is a mismatch.
            if (matches.size() != 1)
                throw DownloadError::sourceMismatch();
            candidate = planFromHlsChoice(matches.first(), http, stop);
        } else {
            requireOnDemand(*playlist.media);
            appendHlsTrack(candidate, MediaTrack::Role::main, manifest.base, *playlist.media);
        }
    } else {
        std::optional<QUrl> variant;
        if (plan.variant) {
            // The recorded "representation=ID" fragment is put on the new link, so planFor picks
            // the same representation.
            QUrl url(normalisedLink(replacement));
            url.setFragment(plan.variant->url.fragment(QUrl::FullyEncoded), QUrl::StrictMode);
            variant = url;
        }
        try {
            candidate = planFor(replacement, variant, http, stop);
        } catch (const DownloadError& e) {
            // With a variant requested, a message error is treated as that representation being
            // missing from the new manifest.
            if (variant && e.kind() == DownloadError::Kind::message)
                throw DownloadError::sourceMismatch();
            throw;
        }
    }
    candidate.kind = replacement.kind;
    candidate.manifestURL = normalisedLink(replacement);

    if (!sameStructure(plan, candidate))
        throw DownloadError::sourceMismatch();

    // The keys that decrypted finished segments must be the same bytes.
    for (int k = 0; k < plan.keys.size(); ++k) {
        if (plan.keys[k].sha256.isEmpty())
            continue;
        // The same index works here because sameStructure required equal key counts and equal key
        // indices per item.
        if (Sha256::of(fetchKey(http, candidate.keys[k].uri)) != plan.keys[k].sha256)
            throw DownloadError::sourceMismatch();
        candidate.keys[k].sha256 = plan.keys[k].sha256;
    }

    // The first and the last finished item of each track, fetched again, must be the same bytes.
    for (int t = 0; t < plan.tracks.size(); ++t) {
        QList<int> done;
        for (int i = 0; i < plan.tracks[t].items.size(); ++i) {
            if (plan.tracks[t].items[i].done)
                done.append(i);
        }
        if (done.isEmpty())
            continue;
        QList<int> samples{done.first()};
        if (done.last() != done.first())
            samples.append(done.last());
        for (int i : samples) {
            const MediaItem& recorded = plan.tracks[t].items[i];
            const MediaItem& fresh = candidate.tracks[t].items[i];
            // The read is bounded a little above the recorded size; the hash must then equal the
            // one recorded when the item was synced.
            const QByteArray bytes = http.get(fresh.uri, recorded.size + 32, nullptr, fresh.range);
            if (Sha256::of(bytes) != recorded.sha256)
                throw DownloadError::sourceMismatch();
        }
    }

    // Verified: the checkpoint keeps its progress and takes the new links.
    MediaPlan rebased = plan;
    rebased.manifestURL = candidate.manifestURL;
    if (rebased.variant) {
        // candidate.variant is present here, because sameStructure required both plans to have a
        // variant or neither.
        rebased.variant->url = candidate.variant->url;
        rebased.variant->audioGroup = candidate.variant->audioGroup;
    }
    for (int k = 0; k < rebased.keys.size(); ++k)
        rebased.keys[k].uri = candidate.keys[k].uri;
    for (int t = 0; t < rebased.tracks.size(); ++t) {
        rebased.tracks[t].playlist = candidate.tracks[t].playlist;
        rebased.tracks[t].wholeSeconds = candidate.tracks[t].wholeSeconds;
        for (int i = 0; i < rebased.tracks[t].items.size(); ++i)
            rebased.tracks[t].items[i].uri = candidate.tracks[t].items[i].uri;
        // When the old last durations were only bounds, the new source's values replace them.
        if (plan.lastMayOverstate)
            rebased.tracks[t].items.last().duration = candidate.tracks[t].items.last().duration;
    }
    rebased.lastMayOverstate = candidate.lastMayOverstate;
    // The checkpoint is replaced only if no stop was requested.
    if (stop.stop_requested())
        throw CancelledError();
    job.write(checkpointInfo.fileName(), rebased.toJson());
    // Returns the new variant link, which now replaces the old one in the job.
    if (rebased.variant)
        return rebased.variant->url;
    return std::nullopt;
}

} // namespace tolvern
