#include "controller/app_controller.h"

QString AppController::directoryRecoveryMessage() const
{
    const QString first = QStringLiteral("原下载目录授权需要恢复。任务和断点已保留，下载已暂停。");
    if (!m_originalDirectory)
        return first + QStringLiteral("无法确认原目录。可选择新的默认目录，仅用于新任务；旧任务保存位置和断点不变，仍保持暂停。");
    return first + QStringLiteral("请重新授权原目录，之后手动继续下载。");
}

void AppController::restoreDirectory()
{
    // Nothing is restored until folder grants exist; a first run has no folder set-up.
}

QString AppController::authorizedDirectory(const QString& folder)
{
    return folder;
}
