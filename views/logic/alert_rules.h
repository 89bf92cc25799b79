#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// The error alert's recovery button and the start-up check, without widgets.
namespace AlertRules {

inline QString alertTitle() { return QStringLiteral("下载需要处理"); }

struct RecoveryButton {
    QString title;
    std::optional<QUrl> recovering;
    bool useNewDefault = false;

    friend bool operator==(const RecoveryButton&, const RecoveryButton&) = default;
};

// The default-folder recovery as the banner offers it: a new default when the original
// folder is unknown, else re-authorising the original.
RecoveryButton folderRecoveryButton(const std::optional<QUrl>& originalDirectory);

// At most one recovery button: a job folder waiting for repair first, then a pending
// default-folder recovery, else none.
std::optional<RecoveryButton> alertRecoveryButton(const std::optional<QUrl>& taskDirectoryRecovery,
                                                  bool directoryRecoveryRequired,
                                                  const std::optional<QUrl>& originalDirectory);

// The first-run sheet opens when no download folder is set once the window is shown.
inline bool needsOnboarding(const std::optional<QUrl>& directory) { return !directory.has_value(); }

} // namespace AlertRules
