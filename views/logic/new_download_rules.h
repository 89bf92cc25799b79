#pragma once

#include "engine/values/date.h"
#include "engine/values/download_spec.h"

#include <QList>
#include <QString>
#include <optional>

// The new-download form as values: what enables "加入队列" and what the add sends.
namespace NewDownloadRules {

struct KindOption {
    QString tag;
    QString title;
};
// "普通文件", "视频", "音频", "HLS 播放列表", "DASH 播放列表", in menu order.
QList<KindOption> kindOptions();

// The trimmed link parses and has a scheme (any scheme; the intake judges it further).
bool canAdd(const QString& url);

// "m3u8" and "mpd" path extensions (any letter case) give "hls" and "dash"; otherwise the
// picked kind. The extension is taken from the last path component, a trailing "/" ignored.
QString kindFor(const QString& link, const QString& picked);

struct Form {
    QString url;
    QString title;
    QString kind = QStringLiteral("file");
    QString queueName = QStringLiteral("默认");
    std::optional<QString> repeatRule;
    bool scheduleEnabled = false;
    tolvern::Date scheduledAt;
};

struct Request {
    tolvern::DownloadSpec spec;
    std::optional<tolvern::Date> scheduledAt;
    QString queueName;
    std::optional<QString> repeatRule;
};
// Link and name trimmed, the kind by extension, the date and rule only while scheduling is on,
// the queue exactly as typed.
Request request(const Form& form);

// What the batch sheet gets: the date only while scheduling is on.
std::optional<tolvern::Date> batchScheduledAt(const Form& form);

} // namespace NewDownloadRules
