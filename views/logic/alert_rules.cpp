/*
 * Chooses the download error alert's single recovery button. A job folder waiting for repair wins
 * over a pending default-folder recovery. That recovery offers a new default when the original
 * folder is unknown.
 */
#include "views/logic/alert_rules.h"

namespace AlertRules {

RecoveryButton folderRecoveryButton(const std::optional<QUrl>& originalDirectory)
{
    if (!originalDirectory)
        return {QStringLiteral("选择新的默认目录"), std::nullopt, true};
    return {QStringLiteral("重新授权原目录"), std::nullopt, false};
}

std::optional<RecoveryButton> alertRecoveryButton(const std::optional<QUrl>& taskDirectoryRecovery,
                                                  bool directoryRecoveryRequired,
                                                  const std::optional<QUrl>& originalDirectory)
{
    if (taskDirectoryRecovery)
        return RecoveryButton{QStringLiteral("重新授权原目录"), taskDirectoryRecovery, false};
    if (directoryRecoveryRequired)
        return folderRecoveryButton(originalDirectory);
    return std::nullopt;
}

} // namespace AlertRules
