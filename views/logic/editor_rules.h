#pragma once

#include "controller/download_row.h"
#include "engine/values/date.h"

#include <QString>
#include <optional>

// What the inspector's queue, schedule and link editors show and enable, without widgets.
#include <QDateTime>
#include <QList>
#include <QUuid>

namespace EditorRules {

// The job with `id` in `jobs`, or nothing once it is gone.
const DownloadRow* jobWithID(const QList<DownloadRow>& jobs, const QUuid& id);

// A date as the date pickers show it (local time, to the millisecond).
QDateTime pickerDateTime(tolvern::Date date);

// ---- queue
// The job's queue, or "默认" for a job without one.
QString currentQueueName(const DownloadRow& job);
// Spaces and tabs only (line breaks stay).
QString trimSpacesAndTabs(const QString& text);
bool queueFieldEnabled(const DownloadRow& job);
// Off while running, for a name of only spaces and tabs, and for the current name exactly as
// typed.
bool queueSaveEnabled(const QString& name, const DownloadRow& job);

// ---- schedule
struct ScheduleState {
    bool enabled = false;
    tolvern::Date date;
};
// On when the job has a start; the date is that start, else an hour from now.
ScheduleState initialSchedule(const DownloadRow& job, tolvern::Date now);
// A date that is no longer in the future when scheduling is switched on becomes an hour from
// now; any other stays.
tolvern::Date dateForSwitchingOn(tolvern::Date date, tolvern::Date now);
// The repeat option (index into repeatOptions()) showing the job's rule; "不重复" for none or
// an unknown rule.
int repeatIndex(const std::optional<QString>& rule);

// ---- link
struct SourceView {
    bool hintShown = false;
    // The field, the button and the caption: only without an inline manifest.
    bool fieldShown = false;
    QString fieldLabel;
    QString buttonTitle;
    bool buttonEnabled = false;
    QString caption;
};
SourceView sourceView(const DownloadRow& job, const QString& typed, bool refreshing);

inline QString mediaHint()
{
    return QStringLiteral("刷新原网页，再从扩展发送同一视频。收到新链接后，可选择恢复这个旧任务。");
}

} // namespace EditorRules
