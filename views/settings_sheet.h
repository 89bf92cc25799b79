#pragma once

#include "engine/values/values.h"
#include "storage/download_cache.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <optional>

class AppController;
class ElidedLabel;
class QFormLayout;
class QLabel;
class QLineEdit;

class QPushButton;
class QSpinBox;
class WarningLabel;

// The settings dialog: download folder and its recovery, jobs at once, connections per job and
// the global speed limit (saved with "保存"), the browser extension's help and pairing code,
// and the cache statistics with their clean-up. Escape and the window's close button drop
// the edits and close. Open a new one for every presentation, window-modal with open().
class SettingsSheet : public QDialog {
    Q_OBJECT
public:
    explicit SettingsSheet(AppController& controller, QWidget* parent = nullptr);

    // Checks the limit, saves through the controller, and closes or shows the refusal.
    void savePreferences();

    const tolvern::DownloadPreferences& preferences() const { return preferences_; }
    qint64 speedLimitKBps() const { return speedLimitKBps_; }
    const std::optional<QString>& saveError() const { return saveError_; }
    const QSet<QUuid>& cacheCleanupCandidates() const { return cacheCleanupCandidates_; }
    qint64 cacheCleanupSize() const { return cacheCleanupSize_; }
    // The clean-up confirmation while it is open.
    QMessageBox* cleanupConfirmation() const { return confirmation_; }
    // How the clean-up moves folders (the Trash unless a test says otherwise).
    void setTrashMover(TrashMover mover) { trashMover_ = std::move(mover); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildFolderSection();
    QWidget* buildQueueSection();
    QWidget* buildHelpSection();
    QWidget* buildExtensionSection();
    QWidget* buildCacheSection();

    // Takes the controller's values as the edited ones.
    void reload();
    // Sets every text, visibility and enabled state from the controller and the edits.
    void refresh();
    void showSpeedField();
    void speedEdited(const QString& text);
    void setSaveError(const QString& text);
    void chooseFolder();
    void chooseTaskFolder();
    void askCacheCleanup();

    AppController& controller_;
    tolvern::DownloadPreferences preferences_{3, 4, 0};
    qint64 speedLimitKBps_ = 0;
    // False while the speed field holds text that is not an integer.
    bool speedFieldValid_ = true;
    std::optional<QString> saveError_;
    QSet<QUuid> cacheCleanupCandidates_;
    qint64 cacheCleanupSize_ = 0;
    QPointer<QMessageBox> confirmation_;
    TrashMover trashMover_;

    ElidedLabel* location_ = nullptr;
    QLabel* recoveryMessage_ = nullptr;
    QPushButton* folderButton_ = nullptr;
    QWidget* taskRecovery_ = nullptr;
    ElidedLabel* taskRecoveryPath_ = nullptr;

    QLabel* tasksLabel_ = nullptr;
    QSpinBox* tasks_ = nullptr;
    QLabel* connectionsLabel_ = nullptr;
    QSpinBox* connections_ = nullptr;
    QLineEdit* speedField_ = nullptr;
    QLabel* speedStatus_ = nullptr;

    QLabel* bridgeStatus_ = nullptr;
    QLabel* pairingState_ = nullptr;
    QPushButton* copyPairing_ = nullptr;
    QPushButton* resetPairing_ = nullptr;

    QFormLayout* cacheStats_ = nullptr;
    QLabel* cacheTotal_ = nullptr;
    QLabel* cacheReclaimable_ = nullptr;
    QLabel* cacheProtected_ = nullptr;
    QLabel* retainedNote_ = nullptr;
    QLabel* noOrphanNote_ = nullptr;
    QLabel* cacheHint_ = nullptr;
    QPushButton* refreshCache_ = nullptr;
    QPushButton* trashCache_ = nullptr;
    QWidget* cacheProgress_ = nullptr;
    QLabel* cacheMessage_ = nullptr;
    WarningLabel* cacheError_ = nullptr;

    WarningLabel* saveErrorLabel_ = nullptr;
    QPushButton* save_ = nullptr;
};
