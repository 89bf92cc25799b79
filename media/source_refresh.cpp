#include "controller/app_controller.h"

#include "engine/errors.h"
#include "engine/record_writer.h"

using namespace tolvern;

void AppController::recoverSourceRefresh(const QUuid& id)
{
    // An unfinished link-refresh journal cannot be replayed yet: keep it and block the records.
    if (entryExists(jobFolder(id) + QStringLiteral("/source-refresh.json")))
        throw DownloadError::message(QStringLiteral("链接刷新记录无法恢复。"));
}

QList<DownloadRow> AppController::sourceRefreshTargets(const DownloadSpec&, std::optional<QUuid>) const
{
    return {};
}
