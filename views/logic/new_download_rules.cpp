/*
 * Turns the new-download form into values: the kind menu, whether the link may be added, and the
 * Request sent on add. In that Request a playlist extension in the link's path overrides the kind
 * the user picked.
 */
#include "views/logic/new_download_rules.h"

#include "views/logic/link_rules.h"

namespace NewDownloadRules {

QList<KindOption> kindOptions()
{
    return {{QStringLiteral("file"), QStringLiteral("普通文件")},
            {QStringLiteral("video"), QStringLiteral("视频")},
            {QStringLiteral("audio"), QStringLiteral("音频")},
            {QStringLiteral("hls"), QStringLiteral("HLS 播放列表")},
            {QStringLiteral("dash"), QStringLiteral("DASH 播放列表")}};
}

bool canAdd(const QString& url)
{
    return LinkRules::parseLink(url).has_value();
}

QString kindFor(const QString& link, const QString& picked)
{
    const std::optional<QUrl> url = LinkRules::parseLink(link);
    if (!url)
        return picked;
    // The fully decoded path is used, so an encoded dot or slash counts as a real one.
    QString path = url->path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString component = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    // dot <= 0 skips names without a dot and names such as ".m3u8" that only start with one.
    // Example: "/live/index.m3u8/" loses the slash, leaving "index.m3u8", which gives "hls".
    if (dot <= 0)
        return picked;
    const QString extension = component.mid(dot + 1).toLower();
    if (extension == QLatin1String("m3u8"))
        return QStringLiteral("hls");
    if (extension == QLatin1String("mpd"))
        return QStringLiteral("dash");
    return picked;
}

Request request(const Form& form)
{
    const QString link = form.url.trimmed();
    Request r;
    r.spec.url = link;
    r.spec.title = form.title.trimmed();
    r.spec.kind = kindFor(link, form.kind);
    // With scheduling off, the date and rule are dropped even if the form still holds them.
    if (form.scheduleEnabled) {
        r.scheduledAt = form.scheduledAt;
        r.repeatRule = form.repeatRule;
    }
    r.queueName = form.queueName;
    return r;
}

std::optional<tolvern::Date> batchScheduledAt(const Form& form)
{
    if (!form.scheduleEnabled)
        return std::nullopt;
    return form.scheduledAt;
}

} // namespace NewDownloadRules
