/*
 * Builds the restore-button texts and the busy and cancel guards of the link-refresh sheet from a
 * download row and the set of job IDs whose source refresh is running.
 */
#include "views/logic/refresh_sheet_rules.h"

#include "controller/byte_format.h"

namespace RefreshSheetRules {

QString targetTitle(const DownloadRow& target)
{
    return QStringLiteral("恢复：") + target.title;
}

QString targetReceived(const DownloadRow& target)
{
    return QStringLiteral("已下载 ") + formatByteCount(target.received);
}

bool isBusy(const QUuid& candidate, const QSet<QUuid>& refreshingSources)
{
    return refreshingSources.contains(candidate);
}

bool mayCancelSend(const DownloadRow* current, const QSet<QUuid>& refreshingSources)
{
    // A null row, meaning the job is gone, refuses. So does a row whose ID is in the running set,
    // even while it still awaits the decision.
    return current && isTrue(current->awaitingSourceRefresh) && !refreshingSources.contains(current->id);
}

} // namespace RefreshSheetRules
