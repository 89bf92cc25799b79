#include "engine/values/download_spec.h"

#include "engine/values/errors.h"

#include <QTextBoundaryFinder>
#include <vector>

namespace tolvern {

DownloadSpec DownloadSpec::fromJson(const QJsonObject& o)
{
    json::Reader r(o, QStringLiteral("download"));
    DownloadSpec s;
    s.url = r.string(QStringLiteral("url"));
    s.title = r.string(QStringLiteral("title"));
    s.kind = r.string(QStringLiteral("kind"));
    s.sourceURL = r.optString(QStringLiteral("sourceURL"));
    s.inlineManifest = r.optString(QStringLiteral("inlineManifest"));
    s.headers = r.optStringMap(QStringLiteral("headers"));
    s.requestID = r.optUuid(QStringLiteral("requestID"));
    return s;
}

QJsonObject DownloadSpec::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("url"), url);
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("kind"), kind);
    if (sourceURL)
        o.insert(QStringLiteral("sourceURL"), *sourceURL);
    if (inlineManifest)
        o.insert(QStringLiteral("inlineManifest"), *inlineManifest);
    if (headers)
        o.insert(QStringLiteral("headers"), json::stringMap(*headers));
    if (requestID)
        o.insert(QStringLiteral("requestID"), json::uuidText(*requestID));
    return o;
}

QUrl DownloadSpec::validatedURL() const
{
    const QString text = url.trimmed();
    const QUrl parsed(text, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (text.isEmpty() || !parsed.isValid() || parsed.isRelative()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty()) {
        throw DownloadError::message(QStringLiteral("下载链接无效：只支持带主机名的 http 或 https 链接。"));
    }
    return parsed;
}

namespace {

bool isForbidden(char32_t c)
{
    if (c == U'/' || c == 0 || c == U'\\')
        return true;
    const auto cat = QChar::category(c);
    return cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Other_NotAssigned
        || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// Zero-width non-joiner and joiner: format characters, yet part of how words in Persian and
// Indic scripts are spelled and how emoji sequences are built.
bool isJoiner(char32_t c)
{
    return c == 0x200C || c == 0x200D;
}

QString cleaned(const QString& raw)
{
    struct Unit {
        char32_t c;
        bool replaced;
    };
    std::vector<Unit> units;
    for (char32_t c : raw.toUcs4()) {
        if (isForbidden(c) && !isJoiner(c))
            units.push_back({U'_', true});
        else
            units.push_back({c, false});
    }
    // Names starting with dots would be hidden, and "." or ".." are not names. Dots and white
    // space may alternate (". .name"), so both are stripped together until neither is left.
    const auto strippable = [](char32_t c) { return c == U'.' || QChar::isSpace(c); };
    size_t begin = 0;
    size_t end = units.size();
    while (begin < end && strippable(units[begin].c))
        ++begin;
    while (end > begin && strippable(units[end - 1].c))
        --end;
    // A joiner is kept only where it stands between two characters that stay in the name; on
    // its own, at either end or next to another joiner it joins nothing and is an invisible
    // character like any other format character.
    const auto joins = [&](size_t i) { return !isJoiner(units[i].c) && !units[i].replaced; };
    QString out;
    for (size_t i = begin; i < end; ++i) {
        char32_t c = units[i].c;
        if (isJoiner(c) && !(i > begin && i + 1 < end && joins(i - 1) && joins(i + 1)))
            c = U'_';
        out += QString::fromUcs4(&c, 1);
    }
    return out;
}

QString lastPathComponent(const QString& link)
{
    const QUrl u(link.trimmed());
    if (!u.isValid())
        return {};
    QString path = u.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    QString last = slash >= 0 ? path.mid(slash + 1) : path;
    if (last.isEmpty())
        last = u.host();
    return last;
}

} // namespace

QString truncateFilename(const QString& name, int maxBytes)
{
    if (name.toUtf8().size() <= maxBytes)
        return name;
    QString ext;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && name.size() - dot <= 16)
        ext = name.mid(dot);
    QString stem = ext.isEmpty() ? name : name.left(dot);
    const int budget = maxBytes - int(ext.toUtf8().size());
    // Cut on grapheme boundaries so no character is split.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, stem);
    int cut = 0;
    int pos = 0;
    while ((pos = finder.toNextBoundary()) != -1) {
        if (stem.left(pos).toUtf8().size() > budget)
            break;
        cut = pos;
    }
    stem = stem.left(cut).trimmed();
    if (stem.isEmpty())
        stem = QStringLiteral("download");
    return stem + ext;
}

qsizetype graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString leadingGraphemes(const QString& text, qsizetype count)
{
    // Every character holds at least one code unit, so a text this short is whole. A longer
    // one is read only as far as a window that holds `count` characters: whether a boundary
    // falls before a character depends on what precedes it and on that character alone, so
    // the boundaries inside a window are the text's own, except near its end (its last code
    // unit may be half of a character).
    if (text.size() <= count)
        return text;
    for (qsizetype window = count * 8;; window *= 4) {
        const QStringView head = QStringView(text).left(window);
        const bool whole = head.size() == text.size();
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, head);
        qsizetype found = 0;
        qsizetype end = 0;
        while (found < count && (end = finder.toNextBoundary()) != -1)
            ++found;
        if (found == count && (end < head.size() - 1 || whole))
            return text.left(end);
        if (whole)
            return text;
    }
}

QString DownloadSpec::safeFilename() const
{
    QString name = cleaned(title);
    if (name.isEmpty())
        name = cleaned(lastPathComponent(url));
    if (name.isEmpty())
        name = QStringLiteral("download");
    return truncateFilename(name, kMaxSafeFilenameBytes);
}

static int effectivePort(const QUrl& u)
{
    const QString scheme = u.scheme().toLower();
    const int fallback = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return u.port(fallback);
}

bool DownloadSpec::sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

} // namespace tolvern
