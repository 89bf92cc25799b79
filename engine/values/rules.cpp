/*
 * Implements the engine's small rules: the stored text of each download category, a category
 * guessed from a transfer kind and a file extension, which queued jobs may start, whether a
 * failure means lost connectivity, and turning batch text into validated, deduplicated download
 * specs. Each function works only from its arguments and, for classification, from fixed extension
 * sets. Batch parsing runs the line splitter first, then validates each line, then drops repeats,
 * so errors always name the line as the user sees it.
 */
#include "engine/values/rules.h"

#include "engine/values/errors.h"

#include <QSet>

namespace tolvern {

QString categoryRawValue(DownloadCategory c)
{
    // These texts are the stored form of a category; the return after the switch covers values
    // outside the listed enumerators.
    switch (c) {
    case DownloadCategory::video: return QStringLiteral("video");
    case DownloadCategory::audio: return QStringLiteral("audio");
    case DownloadCategory::image: return QStringLiteral("image");
    case DownloadCategory::document: return QStringLiteral("document");
    case DownloadCategory::archive: return QStringLiteral("archive");
    case DownloadCategory::other: return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

DownloadCategory classify(const QString& kind, const QString& filename)
{
    // The kind is checked before the filename and without regard to case, so an hls or dash stream
    // counts as video whatever its file is named.
    const QString k = kind.toLower();
    if (k == QLatin1String("video") || k == QLatin1String("hls") || k == QLatin1String("dash"))
        return DownloadCategory::video;
    if (k == QLatin1String("audio"))
        return DownloadCategory::audio;

    static const QSet<QString> video{"mp4", "m4v", "mkv", "webm", "mov", "avi", "flv", "wmv", "mpg", "mpeg", "ts", "3gp", "ogv"};
    static const QSet<QString> audio{"mp3", "m4a", "aac", "flac", "wav", "ogg", "oga", "opus", "wma", "aiff", "alac", "mka"};
    static const QSet<QString> image{"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "heic", "heif", "tif", "tiff", "ico", "avif", "raw"};
    static const QSet<QString> document{"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md", "rtf", "odt", "ods", "odp",
                                        "epub", "csv", "pages", "numbers", "key", "json", "xml", "html", "htm"};
    static const QSet<QString> archive{"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "tbz2", "xz", "txz", "zst", "lz", "lzma",
                                       "dmg", "iso", "pkg", "deb", "rpm", "apk", "jar", "cab"};
    // Only the text after the last dot counts, and a dot at index 0 gives no extension: ".mp4" is
    // other, and "clip.tar.gz" is looked up as "gz" and lands in archive.
    const int dot = filename.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot > 0 ? filename.mid(dot + 1).toLower() : QString();
    if (ext.isEmpty())
        return DownloadCategory::other;
    if (video.contains(ext))
        return DownloadCategory::video;
    if (audio.contains(ext))
        return DownloadCategory::audio;
    if (image.contains(ext))
        return DownloadCategory::image;
    if (document.contains(ext))
        return DownloadCategory::document;
    if (archive.contains(ext))
        return DownloadCategory::archive;
    return DownloadCategory::other;
}

QList<QUuid> DownloadQueuePolicy::readyIDs(const QList<QueueCandidate>& candidates, int activeCount,
                                           const DownloadPreferences& preferences, Date now)
{
    QList<QUuid> ready;
    // Free slots never go below zero: with 3 tasks allowed and 4 active, slots is 0 and the loop
    // stops before taking anything; with 3 allowed and 1 active, at most two IDs come back.
    const int slots = std::max(0, preferences.maxConcurrentTasks - activeCount);
    for (const auto& c : candidates) {
        if (int(ready.size()) >= slots)
            break;
        // A candidate scheduled after now is skipped without using a slot, so a later candidate
        // that is due can still take it.
        if (!c.scheduledAt || *c.scheduledAt <= now)
            ready.append(c.id);
    }
    return ready;
}

bool TransferRetryPolicy::isConnectivityFailure(const std::exception& error)
{
    if (auto* transport = dynamic_cast<const TransportError*>(&error))
        return transport->connectivity();
    return false;
}

bool TransferRetryPolicy::isConnectivityFailure(std::exception_ptr error)
{
    // A null pointer skips the rethrow and gives false, and an exception not derived from
    // std::exception lands in catch (...) and also gives false.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isConnectivityFailure(e);
    } catch (...) {
    }
    return false;
}

QStringList BatchDownloadParser::lines(const QString& text)
{
    QStringList out;
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        // The range U+000A to U+000D takes in LF, VT, FF and CR.
        const bool lineBreak = (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
        if (!lineBreak)
            continue;
        out.append(text.mid(start, i - start));
        // CR followed by LF is one break, so "a\r\nb" gives two lines, not three.
        if (c == u'\r' && i + 1 < size && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    // The text after the last break is always appended: empty text gives one empty line, and "a\n"
    // gives "a" and an empty line.
    out.append(text.mid(start));
    return out;
}

std::vector<DownloadSpec> BatchDownloadParser::parse(const QString& text)
{
    std::vector<DownloadSpec> specs;
    QSet<QString> seen;
    const QStringList lines = BatchDownloadParser::lines(text);
    // The index runs over every line, blank ones included, so the number in an error message is
    // the 1-based line the user sees.
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        DownloadSpec spec{line, QString(), QStringLiteral("file"), {}, {}, {}, {}};
        try {
            // Validation comes before the repeat check, so an invalid line fails the whole batch
            // even if it repeats an earlier one; the original error is swapped for one that names
            // the line.
            spec.validatedURL();
        } catch (const DownloadError&) {
            throw DownloadError::message(QStringLiteral("第 %1 行不是有效的 http 或 https 链接。").arg(i + 1));
        }
        if (seen.contains(line))
            continue;
        seen.insert(line);
        // The limit is checked only when a new distinct link arrives: exactly maxLinks links pass,
        // the next distinct one throws, and repeats after the limit are still skipped quietly.
        if (int(specs.size()) >= maxLinks)
            throw DownloadError::message(QStringLiteral("一次最多添加 %1 个链接。").arg(maxLinks));
        specs.push_back(std::move(spec));
    }
    // Text made only of blank lines fails here instead of giving an empty list.
    if (specs.empty())
        throw DownloadError::message(QStringLiteral("没有找到可添加的链接。"));
    return specs;
}

} // namespace tolvern
