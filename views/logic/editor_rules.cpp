/*
 * Computes what the inspector's queue, schedule and link editors show and enable, from one job
 * row, the current time and what the user typed. Each function derives its answer fresh.
 * queueSaveEnabled() combines the field rule, the trimming and the current queue name, and
 * repeatIndex() maps a rule onto repeatOptions().
 */
#include "views/logic/editor_rules.h"

#include "views/logic/repeat_options.h"

namespace EditorRules {

const DownloadRow* jobWithID(const QList<DownloadRow>& jobs, const QUuid& id)
{
    // Returns a pointer into `jobs` itself, so it stays valid only while that list is not changed
    // or destroyed.
    for (const DownloadRow& row : jobs)
        if (row.id == id)
            return &row;
    return nullptr;
}

QDateTime pickerDateTime(tolvern::Date date)
{
    // Seconds become milliseconds, and the qint64 conversion cuts off any fraction of a
    // millisecond.
    return QDateTime::fromMSecsSinceEpoch(qint64(date.unixSeconds() * 1000.0));
}

QString currentQueueName(const DownloadRow& job)
{
    return job.queueName.value_or(kDefaultQueueName);
}

QString trimSpacesAndTabs(const QString& text)
{
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

bool queueFieldEnabled(const DownloadRow& job)
{
    return job.state != JobState::running;
}

bool queueSaveEnabled(const QString& name, const DownloadRow& job)
{
    // The untrimmed name is compared, so "默认 " with a trailing space still differs from "默认" and
    // enables saving.
    return queueFieldEnabled(job) && !trimSpacesAndTabs(name).isEmpty() && name != currentQueueName(job);
}

ScheduleState initialSchedule(const DownloadRow& job, tolvern::Date now)
{
    return {job.scheduledAt.has_value(), job.scheduledAt.value_or(now.adding(3600))};
}

tolvern::Date dateForSwitchingOn(tolvern::Date date, tolvern::Date now)
{
    // Example: a date equal to now is not later, so it becomes now plus 3600 seconds.
    return date > now ? date : now.adding(3600);
}

int repeatIndex(const std::optional<QString>& rule)
{
    const QList<RepeatOption> options = repeatOptions();
    for (int i = 0; i < options.size(); ++i) {
        if (options[i].rule == rule)
            return i;
    }
    return 0;
}

SourceView sourceView(const DownloadRow& job, const QString& typed, bool refreshing)
{
    const bool media = tolvern::isMediaKind(job.kind);
    SourceView v;
    v.hintShown = media;
    v.fieldShown = !job.inlineManifest;
    v.fieldLabel = media ? QStringLiteral("新的媒体清单链接") : QStringLiteral("新的下载链接");
    v.buttonTitle = refreshing ? QStringLiteral("正在验证…") : QStringLiteral("验证并更新链接");
    // Any typed text enables the button, even only spaces, except while a refresh is running.
    v.buttonEnabled = !typed.isEmpty() && !refreshing;
    v.caption = media ? QStringLiteral("仅在新旧视频及已下载分段验证一致后保留进度；信息不足会保留原任务并提示。验证后手动继续。")
                      : QStringLiteral("仅接受同站点、同一路径的新链接。有断点时还须强 ETag 与大小一致；验证后手动继续。");
    return v;
}

} // namespace EditorRules
