#pragma once

#include "controller/download_row.h"

#include <QSet>
#include <QString>
#include <QUuid>

// Texts and guards of the media link-refresh choice, without widgets.
namespace RefreshSheetRules {

// The two lines of a restore button: "恢复：title" and "已下载 <bytes>".
QString targetTitle(const DownloadRow& target);
QString targetReceived(const DownloadRow& target);

// Whether the candidate's link refresh is running (the sheet is busy).
bool isBusy(const QUuid& candidate, const QSet<QUuid>& refreshingSources);

// Whether "取消此次发送" may remove the job as it stands now: only a candidate still waiting
// for the decision and not being refreshed. `current` is the job's row now, if it still exists.
bool mayCancelSend(const DownloadRow* current, const QSet<QUuid>& refreshingSources);

} // namespace RefreshSheetRules
