/*
 * Turns one download row into the texts, icons, tints and menu entries that job views show.
 * displayState, stateSymbol and stateTint each map the job state on their own, and statusLabel
 * bundles the three. tintColor turns a tint into a colour, taking two tints from the palette and
 * three as fixed colours. pauseResumeAction decides the single pause or resume command, and
 * jobMenuItems places it in the full menu beside the file and priority commands. Link and file
 * names pass through TextUtil::sanitizeForDisplay before they are shown.
 */
#include "views/logic/row_pieces.h"

#include "controller/byte_format.h"
#include "engine/values/download_spec.h"
#include "views/logic/text_util.h"

#include <QPalette>
#include <QUrl>

QString displayState(const DownloadRow& job)
{
    switch (job.state) {
    case JobState::queued:
        return QStringLiteral("等待中");
    case JobState::running:
        // Only a running job tells merging from downloading; the phase is ignored in every other
        // state.
        return job.phase == tolvern::TransferPhase::merging ? QStringLiteral("合并中") : QStringLiteral("下载中");
    case JobState::paused:
        return QStringLiteral("已暂停");
    case JobState::completed:
        return QStringLiteral("已完成");
    case JobState::failed:
        return QStringLiteral("失败");
    }
    // Reached only for a state value outside the listed enumerators.
    return {};
}

QString safeDisplayURL(const QString& url)
{
    const QString hidden = QStringLiteral("已隐藏链接");
    // StrictMode makes a link with stray or invalid characters fail isValid, so it shows as hidden
    // rather than half parsed.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid())
        return hidden;
    const QString host = parsed.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return hidden;
    // SkipEmptyParts drops the blanks from doubled and trailing slashes: host h with path /a/b/
    // gives pieces a and b, shown as "h/…/b".
    const QStringList pieces = parsed.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString safeHost = TextUtil::sanitizeForDisplay(host);
    // A path that is empty or only slashes leaves no segment, so the host stands alone.
    if (pieces.isEmpty())
        return safeHost;
    return safeHost + QStringLiteral("/…/") + TextUtil::sanitizeForDisplay(pieces.last());
}

Symbol kindSymbol(const QString& kind)
{
    // Kinds are lower-cased first, so "HLS" and "hls" get the same icon; an unknown or empty kind
    // falls to the document icon.
    const QString k = kind.toLower();
    if (k == QLatin1String("video") || k == QLatin1String("hls") || k == QLatin1String("dash"))
        return Symbol::playRectangleFill;
    if (k == QLatin1String("audio"))
        return Symbol::waveform;
    return Symbol::docFill;
}

QString localizedTitle(const QString& kind)
{
    const QString k = kind.toLower();
    if (k == QLatin1String("video"))
        return QStringLiteral("视频");
    if (k == QLatin1String("audio"))
        return QStringLiteral("音频");
    if (k == QLatin1String("hls"))
        return QStringLiteral("HLS 视频流");
    if (k == QLatin1String("dash"))
        return QStringLiteral("DASH 媒体流");
    return QStringLiteral("文件");
}

Symbol stateSymbol(JobState state)
{
    switch (state) {
    case JobState::queued:
        return Symbol::clock;
    case JobState::running:
        return Symbol::arrowDownCircleFill;
    case JobState::paused:
        return Symbol::pauseCircle;
    case JobState::completed:
        return Symbol::checkmarkCircleFill;
    case JobState::failed:
        return Symbol::exclamationmarkTriangleFill;
    }
    // Fallback for a state value outside the enumerators, matching the queued icon.
    return Symbol::clock;
}

StateTint stateTint(JobState state)
{
    switch (state) {
    case JobState::queued:
        return StateTint::secondary;
    case JobState::running:
        return StateTint::accent;
    case JobState::paused:
        return StateTint::orange;
    case JobState::completed:
        return StateTint::green;
    case JobState::failed:
        return StateTint::red;
    }
    return StateTint::secondary;
}

QColor tintColor(StateTint tint, const QPalette& palette)
{
    switch (tint) {
    case StateTint::secondary:
        // The grey tint follows the palette's placeholder text, and the accent follows the
        // highlight, so both change with the theme.
        return palette.color(QPalette::PlaceholderText);
    case StateTint::accent:
        return palette.color(QPalette::Highlight);
    case StateTint::orange:
        // Orange, green and red are fixed and do not follow the palette.
        return QColor(0xD0, 0x6A, 0x00);
    case StateTint::green:
        return QColor(0x1E, 0x8E, 0x3E);
    case StateTint::red:
        return QColor(0xC6, 0x28, 0x28);
    }
    // Reached only for a tint value outside the enumerators.
    return palette.color(QPalette::WindowText);
}

StatusLabel statusLabel(const DownloadRow& job)
{
    return {displayState(job), stateSymbol(job.state), stateTint(job.state)};
}

QString displayName(const DownloadRow& job)
{
    // An untitled job is named by its shortened link.
    if (job.title.isEmpty())
        return safeDisplayURL(job.url);
    // The row's fields are copied into a DownloadSpec so the name shown is what its safeFilename
    // derives from them. That result is sanitised again before display.
    tolvern::DownloadSpec spec;
    spec.url = job.url;
    spec.title = job.title;
    spec.kind = job.kind;
    spec.sourceURL = job.sourceURL;
    spec.headers = job.headers;
    spec.requestID = job.requestID;
    spec.inlineManifest = job.inlineManifest;
    return TextUtil::sanitizeForDisplay(spec.safeFilename());
}

std::optional<QString> sizeText(const DownloadRow& job)
{
    // A total of zero or below means the size is not known. Callers then show kUnknownSizeCompact
    // or kUnknownSizeTable.
    if (job.total >= 1)
        return formatByteCount(job.total);
    return std::nullopt;
}

std::optional<QString> speedText(const DownloadRow& job)
{
    // Merging downloads nothing: a speed then is a leftover of the last segments.
    if (job.phase == tolvern::TransferPhase::merging)
        return std::nullopt;
    // Whether a speed is shown is left to formatSpeed's own range check.
    return formatSpeed(job.speed);
}

bool hasFinishedFile(const DownloadRow& job) { return job.state == JobState::completed && job.fileURL.has_value(); }

PauseResumeAction pauseResumeAction(const DownloadRow& job)
{
    // Completed counts as resuming even though the action is disabled for it. That way the toolbar
    // never treats a completed job as something to pause.
    const bool resumes =
        job.state == JobState::paused || job.state == JobState::completed || job.state == JobState::failed;
    QString title = QStringLiteral("暂停");
    if (job.state == JobState::failed)
        title = QStringLiteral("重试");
    else if (job.state == JobState::paused)
        title = QStringLiteral("继续");
    // Enabled is false only for completed jobs. A completed job gets title "暂停", disabled, with
    // resumes true; a queued job gets "暂停", enabled, with resumes false.
    return {title, job.state != JobState::completed, resumes};
}

QList<JobMenuItem> jobMenuItems(const DownloadRow& job, bool compact, bool canMoveUp, bool canMoveDown)
{
    const bool file = hasFinishedFile(job);
    const JobMenuItem separator{};
    // The compact menu has only details and reveal, with no separators and no pause, priority or
    // delete items.
    if (compact)
        return {{JobCommand::showDetails, QStringLiteral("显示详情")},
                {JobCommand::reveal, QStringLiteral("在访达中显示"), file}};
    const PauseResumeAction pr = pauseResumeAction(job);
    // Default-constructed items have no command and stand for separators. Delete is always enabled
    // and is the only destructive item.
    return {{JobCommand::showDetails, QStringLiteral("显示详情")},
            separator,
            {JobCommand::pauseResume, pr.title, pr.enabled},
            separator,
            {JobCommand::reveal, QStringLiteral("在访达中显示"), file},
            {JobCommand::open, QStringLiteral("打开文件"), file},
            separator,
            {JobCommand::moveUp, QStringLiteral("提高优先级"), canMoveUp},
            {JobCommand::moveDown, QStringLiteral("降低优先级"), canMoveDown},
            separator,
            {JobCommand::remove, QStringLiteral("删除"), true, true}};
}

EmptyStateTexts emptyStateTexts(const QString& searchText)
{
    // Any non-empty search text, even spaces alone, counts as a search with no match.
    if (searchText.isEmpty())
        return {QStringLiteral("还没有下载任务"), Symbol::arrowDownToLineCompact,
                QStringLiteral("从浏览器扩展发送链接，或手动新建一个下载。")};
    return {QStringLiteral("没有匹配的任务"), Symbol::magnifyingglass, QStringLiteral("试试更短的关键词，或切换下载分类。")};
}
