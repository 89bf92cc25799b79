#pragma once

#include "controller/download_row.h"
#include "views/logic/symbol.h"

#include <QColor>
#include <QList>
#include <QString>
#include <optional>

class QPalette;

// Small pieces every view that shows a job uses: the job list, the table, the task inspector
// and the browser-download window. All are pure functions of one row.

// The state text: 等待中 / 下载中 (合并中 while merging) / 已暂停 / 已完成 / 失败.
QString displayState(const DownloadRow& job);

// Only the host and the last path segment of a link ("host/…/file", or the host alone), with
// control and format characters shown as U+FFFD; "已隐藏链接" for a link that does not parse
// or has no host. Scheme, credentials, port, query and fragment never appear.
QString safeDisplayURL(const QString& url);

// Kind icon: video/hls/dash → play.rectangle.fill, audio → waveform, else doc.fill.
Symbol kindSymbol(const QString& kind);
// Kind names: 视频 / 音频 / HLS 视频流 / DASH 媒体流 / 文件.
QString localizedTitle(const QString& kind);

// State icon: clock, arrow.down.circle.fill, pause.circle, checkmark.circle.fill,
// exclamationmark.triangle.fill.
Symbol stateSymbol(JobState state);

// The state colour: queued grey, running accent, paused orange, completed green, failed red.
enum class StateTint { secondary, accent, orange, green, red };
StateTint stateTint(JobState state);
QColor tintColor(StateTint tint, const QPalette& palette);

// The status label: the state text and icon, both in the state colour.
struct StatusLabel {
    QString text;
    Symbol symbol;
    StateTint tint;
};
StatusLabel statusLabel(const DownloadRow& job);

// The safe file name for a titled job, else safeDisplayURL of its link; shown sanitised.
QString displayName(const DownloadRow& job);

// The byte count of `total` when it is at least 1.
std::optional<QString> sizeText(const DownloadRow& job);
inline const QString kUnknownSizeCompact = QStringLiteral("大小未知");
inline const QString kUnknownSizeTable = QStringLiteral("未知");
// "<bytes>/秒" for a positive finite speed below 2^63; nothing otherwise, and nothing while the
// job merges.
std::optional<QString> speedText(const DownloadRow& job);
inline const QString kNoSpeed = QStringLiteral("—");

// A completed job whose file is known: reveal and open are offered.
bool hasFinishedFile(const DownloadRow& job);

// Pause/resume: "重试" for failed, "继续" for paused, "暂停" otherwise; resumes paused,
// completed and failed jobs, pauses queued and running ones; disabled for completed jobs.
struct PauseResumeAction {
    QString title;
    bool enabled;
    bool resumes;
};
PauseResumeAction pauseResumeAction(const DownloadRow& job);

// The commands a job's context menu, the inspector and the toolbar offer.
enum class JobCommand { showDetails, pauseResume, reveal, open, moveUp, moveDown, remove };

// One item of a job's context menu; no command means a separator.
struct JobMenuItem {
    std::optional<JobCommand> command;
    QString title;
    bool enabled = true;
    bool destructive = false;
};
// The compact list's short menu or the table's full one.
QList<JobMenuItem> jobMenuItems(const DownloadRow& job, bool compact, bool canMoveUp, bool canMoveDown);

// The empty job list: depends only on whether a search text is set.
struct EmptyStateTexts {
    QString title;
    Symbol symbol;
    QString description;
};
EmptyStateTexts emptyStateTexts(const QString& searchText);
