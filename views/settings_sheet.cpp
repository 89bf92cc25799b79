/*
 * Builds the settings dialog, covering the download folder and a task folder's recovery, queue
 * limits and the global speed limit, install help, the extension bridge and pairing, and download
 * cache statistics and removal. Queue and speed edits go into a local copy, preferences_ and
 * speedLimitKBps_. They reach the controller only through savePreferences(), which closes the
 * dialog when the controller accepts and shows its refusal otherwise. Everything else is a live
 * view: refresh() rewrites the controller-derived widgets whenever a listed controller signal
 * fires. reload() first discards local edits, and runs at construction and on each non-spontaneous
 * show. Folder, pairing and cache actions call the controller directly.
 */
#include "views/settings_sheet.h"

#include "controller/app_controller.h"
#include "storage/directory_access.h"
#include "views/logic/row_pieces.h"
#include "views/logic/settings_rules.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"
#include "views/sheet_controls.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>

using namespace SheetControls;
using namespace SettingsRules;

namespace {

// The accessible name equals the title, so assistive tools announce each section by its heading.
QGroupBox* section(const QString& title, QWidget* parent)
{
    auto* box = new QGroupBox(title, parent);
    box->setAccessibleName(title);
    return box;
}

// The layout has no margins. Rows never wrap, so labels stay left of their fields, and fields that
// can expand take the width. Labels are top-aligned to suit multi-line fields. The caller takes
// ownership by adding the layout.
QFormLayout* formLayout()
{
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    return form;
}

// Appends the bare number without locale grouping; for example, the tasks label with 3 ends in
// "3".
QString stepperText(const QString& label, int value)
{
    return label + QString::number(value);
}

// Each label serves as both the spin box's accessible name and the start of its visible text.
const QString kTasksLabel = QStringLiteral("同时下载任务：");
const QString kConnectionsLabel = QStringLiteral("每任务 HTTP 连接：");

} // namespace

SettingsSheet::SettingsSheet(AppController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller), trashMover_(AppController::defaultTrashMover())
{
    setWindowTitle(QStringLiteral("Morvane 设置"));
    setAccessibleName(QStringLiteral("Morvane 设置"));
    // The width is fixed at 510. The height may range from 380 to 620 and starts at the maximum.
    setMinimumSize(510, 380);
    setMaximumSize(510, 620);
    resize(510, 620);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(heading(QStringLiteral("Morvane 设置"), this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAccessibleName(QStringLiteral("设置项"));
    // The form scrolls; the heading, a refusal and "保存" always get their full height.
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto* content = new QWidget(scroll);
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(0, 0, 4, 0);
    sections->setSpacing(12);
    sections->addWidget(buildFolderSection());
    sections->addWidget(buildQueueSection());
    sections->addWidget(buildHelpSection());
    sections->addWidget(buildExtensionSection());
    sections->addWidget(buildCacheSection());
    // The stretch keeps the sections packed at the top when the scroll area is taller than they
    // are.
    sections->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // Starts hidden; refresh() shows it only while saveError_ holds a refusal.
    saveErrorLabel_ = new WarningLabel(this);
    saveErrorLabel_->setObjectName(QStringLiteral("saveError"));
    saveErrorLabel_->hide();
    layout->addWidget(saveErrorLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    save_ = button(QStringLiteral("保存"), this);
    save_->setObjectName(QStringLiteral("save"));
    makeDefault(save_);
    // Saving goes through savePreferences(), which validates the speed field before anything
    // reaches the controller.
    connect(save_, &QPushButton::clicked, this, &SettingsSheet::savePreferences);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    // Each signal only rewrites controller-derived widgets. refresh() never reads preferences_, so
    // unsaved queue and speed edits survive these updates.
    for (auto signal : {&AppController::directoryChanged, &AppController::directoryRecoveryRequiredChanged,
                        &AppController::originalDirectoryChanged, &AppController::taskDirectoryRecoveryChanged,
                        &AppController::bridgeStatusChanged, &AppController::pairingTokenChanged,
                        &AppController::cacheSnapshotChanged, &AppController::cacheBusyChanged,
                        &AppController::cacheErrorChanged, &AppController::cacheMessageChanged})
        connect(&controller_, signal, this, &SettingsSheet::refresh);

    // Fills every field before the first show, since the widgets are created empty.
    reload();
}

QWidget* SettingsSheet::buildFolderSection()
{
    QGroupBox* box = section(QStringLiteral("保存位置"), this);
    auto* column = new QVBoxLayout(box);
    auto* form = formLayout();
    location_ = new ElidedLabel(1, Qt::ElideMiddle, box);
    location_->setObjectName(QStringLiteral("location"));
    addLabelledRow(form, QStringLiteral("下载到"), location_);
    column->addLayout(form);

    // Empty here; refresh() fills and shows it only when folderSection asks for the message.
    recoveryMessage_ = caption(QString(), box);
    recoveryMessage_->setObjectName(QStringLiteral("recoveryMessage"));
    column->addWidget(recoveryMessage_);

    // The title is left empty because refresh() sets it from folderSection to match recovery
    // state.
    folderButton_ = button(QString(), box);
    folderButton_->setObjectName(QStringLiteral("folderButton"));
    connect(folderButton_, &QPushButton::clicked, this, &SettingsSheet::chooseFolder);
    column->addWidget(folderButton_, 0, Qt::AlignLeft);

    // One container holds the task path and its button, so both hide together when no task folder
    // needs recovery.
    taskRecovery_ = new QWidget(box);
    auto* task = new QVBoxLayout(taskRecovery_);
    task->setContentsMargins(0, 0, 0, 0);
    taskRecoveryPath_ = new ElidedLabel(2, Qt::ElideMiddle, taskRecovery_);
    taskRecoveryPath_->setObjectName(QStringLiteral("taskRecoveryPath"));
    makeCaptionFont(taskRecoveryPath_);
    task->addWidget(taskRecoveryPath_);
    QPushButton* repair = button(QStringLiteral("重新授权此任务原目录"), taskRecovery_);
    repair->setObjectName(QStringLiteral("taskFolderButton"));
    connect(repair, &QPushButton::clicked, this, &SettingsSheet::chooseTaskFolder);
    task->addWidget(repair, 0, Qt::AlignLeft);
    column->addWidget(taskRecovery_);
    return box;
}

QWidget* SettingsSheet::buildQueueSection()
{
    QGroupBox* box = section(QStringLiteral("下载队列"), this);
    auto* column = new QVBoxLayout(box);

    // The out-parameters assign the member label and spin box pointers. The range starts at 1, so
    // zero is never accepted: tasks run 1 to 8 and connections 1 to 32. The label is the spin
    // box's buddy, so it passes focus to it.
    auto stepper = [&](const QString& label, int maximum, QLabel*& text, QSpinBox*& spin, const QString& name) {
        auto* row = new QHBoxLayout;
        text = TextUtil::plainLabel(QString(), box);
        spin = new QSpinBox(box);
        spin->setObjectName(name);
        spin->setRange(1, maximum);
        spin->setAccessibleName(label);
        text->setBuddy(spin);
        row->addWidget(text);
        row->addStretch(1);
        row->addWidget(spin);
        column->addLayout(row);
    };
    stepper(kTasksLabel, 8, tasksLabel_, tasks_, QStringLiteral("maxConcurrentTasks"));
    stepper(kConnectionsLabel, 32, connectionsLabel_, connections_, QStringLiteral("connectionsPerTask"));
    // Each change writes only to the local copy and updates the label's number; nothing is sent
    // until 保存 is pressed.
    connect(tasks_, &QSpinBox::valueChanged, this, [this](int value) {
        preferences_.maxConcurrentTasks = value;
        tasksLabel_->setText(stepperText(kTasksLabel, value));
    });
    connect(connections_, &QSpinBox::valueChanged, this, [this](int value) {
        preferences_.connectionsPerTask = value;
        connectionsLabel_->setText(stepperText(kConnectionsLabel, value));
    });
    column->addWidget(caption(QStringLiteral("每任务设置对新启动或恢复的任务生效；所有任务共用最多 32 条连接。"), box));

    auto* form = formLayout();
    speedField_ = new QLineEdit(box);
    speedField_->setObjectName(QStringLiteral("speedLimit"));
    // The system fixed font, resized to the field's point size, gives every digit the same width.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(speedField_->font().pointSizeF());
    speedField_->setFont(digits);
    speedField_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Any change but the sheet's own counts, also a whole text set by an assistive tool.
    connect(speedField_, &QLineEdit::textChanged, this, &SettingsSheet::speedEdited);
    addLabelledRow(form, QStringLiteral("全局限速（KB/s，0 为不限速）"), speedField_);
    column->addLayout(form);
    // Filled by showSpeedField() with the status for the last valid speed.
    speedStatus_ = caption(QString(), box);
    speedStatus_->setObjectName(QStringLiteral("speedStatus"));
    column->addWidget(speedStatus_);
    return box;
}

QWidget* SettingsSheet::buildHelpSection()
{
    QGroupBox* box = section(QStringLiteral("浏览器安装与更新"), this);
    auto* column = new QVBoxLayout(box);
    for (const QString& text :
         {QStringLiteral("Chrome / Edge：使用开发包内 ChromeEdgeExtension 文件夹。更新后在原扩展管理页重新加载，再新开网页。"),
          QStringLiteral("Safari：扩展随 App 一起更新。正式签名和系统启用完成后，在 Safari 扩展设置勾选 Morvane。"),
          QStringLiteral("Chrome / Edge 支持普通下载接管；Safari 当前使用媒体列表手动发送。配对后扩展会显示版本与连接状态。")})
        column->addWidget(body(text, box));
    return box;
}

QWidget* SettingsSheet::buildExtensionSection()
{
    QGroupBox* box = section(QStringLiteral("浏览器扩展"), this);
    auto* column = new QVBoxLayout(box);
    auto* form = formLayout();
    bridgeStatus_ = body(QString(), box);
    bridgeStatus_->setObjectName(QStringLiteral("bridgeStatus"));
    makeSecondary(bridgeStatus_);
    addLabelledRow(form, QStringLiteral("本地连接"), bridgeStatus_);
    pairingState_ = body(QString(), box);
    pairingState_->setObjectName(QStringLiteral("pairingState"));
    addLabelledRow(form, QStringLiteral("配对码"), pairingState_);
    column->addLayout(form);

    auto* buttons = new QHBoxLayout;
    copyPairing_ = button(QStringLiteral("复制配对码"), box);
    copyPairing_->setObjectName(QStringLiteral("copyPairing"));
    // Both go straight to the controller; its pairingTokenChanged signal then refreshes the shown
    // state. Regenerating is styled destructive but asks for no confirmation here.
    connect(copyPairing_, &QPushButton::clicked, this, [this] { controller_.copyPairingToken(); });
    resetPairing_ = button(QStringLiteral("重新生成"), box);
    resetPairing_->setObjectName(QStringLiteral("resetPairing"));
    makeDestructive(resetPairing_);
    connect(resetPairing_, &QPushButton::clicked, this, [this] { controller_.resetPairingToken(); });
    buttons->addWidget(copyPairing_);
    buttons->addWidget(resetPairing_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addWidget(caption(QStringLiteral("仅将配对码粘贴到你自己安装的官方扩展中。"), box));
    return box;
}

QWidget* SettingsSheet::buildCacheSection()
{
    QGroupBox* box = section(QStringLiteral("下载缓存"), this);
    auto* column = new QVBoxLayout(box);
    // Kept as a member so refresh() can hide all of its rows at once.
    cacheStats_ = formLayout();
    auto number = [box](const QString& name) {
        QLabel* value = TextUtil::plainLabel(QString(), box);
        value->setObjectName(name);
        // Digits of one width, so the sizes line up and do not jitter as they change.
        QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        digits.setPointSizeF(value->font().pointSizeF());
        value->setFont(digits);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return value;
    };
    cacheTotal_ = number(QStringLiteral("cacheTotal"));
    cacheReclaimable_ = number(QStringLiteral("cacheReclaimable"));
    cacheProtected_ = number(QStringLiteral("cacheProtected"));
    addLabelledRow(cacheStats_, QStringLiteral("缓存大小"), cacheTotal_);
    addLabelledRow(cacheStats_, QStringLiteral("可清理孤立缓存"), cacheReclaimable_);
    addLabelledRow(cacheStats_, QStringLiteral("受保护任务缓存"), cacheProtected_);
    column->addLayout(cacheStats_);
    retainedNote_ = caption(QString(), box);
    retainedNote_->setObjectName(QStringLiteral("retainedNote"));
    column->addWidget(retainedNote_);
    noOrphanNote_ = caption(QStringLiteral("暂无可清理的孤立缓存。保留任务的缓存不会清理。"), box);
    noOrphanNote_->setObjectName(QStringLiteral("noOrphanNote"));
    column->addWidget(noOrphanNote_);
    cacheHint_ = body(QStringLiteral("刷新后查看本机下载缓存大小。"), box);
    cacheHint_->setObjectName(QStringLiteral("cacheHint"));
    makeSecondary(cacheHint_);
    column->addWidget(cacheHint_);

    auto* buttons = new QHBoxLayout;
    refreshCache_ = button(QStringLiteral("刷新"), box);
    refreshCache_->setObjectName(QStringLiteral("refreshCache"));
    // The refresh button only asks the controller; new numbers arrive through
    // cacheSnapshotChanged.
    connect(refreshCache_, &QPushButton::clicked, this, [this] { controller_.refreshDownloadCache(); });
    trashCache_ = button(QStringLiteral("移到废纸篓…"), box);
    trashCache_->setObjectName(QStringLiteral("trashCache"));
    makeDestructive(trashCache_);
    // The destructive button opens a confirmation rather than moving anything itself.
    connect(trashCache_, &QPushButton::clicked, this, &SettingsSheet::askCacheCleanup);
    buttons->addWidget(refreshCache_);
    buttons->addWidget(trashCache_);
    // Visibility comes from cacheDisplay in refresh().
    cacheProgress_ = busyIndicator(QStringLiteral("正在处理缓存…"), true, box);
    cacheProgress_->setObjectName(QStringLiteral("cacheProgress"));
    buttons->addWidget(cacheProgress_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    column->addWidget(caption(
        QStringLiteral("仅统计已识别的任务缓存文件。移到废纸篓后可恢复；下载文件、任务记录、凭据及书签会保留。"), box));
    // The message and the error each show only while the controller holds one.
    cacheMessage_ = callout(QString(), box);
    cacheMessage_->setObjectName(QStringLiteral("cacheMessage"));
    column->addWidget(cacheMessage_);
    cacheError_ = new WarningLabel(box);
    cacheError_->setObjectName(QStringLiteral("cacheError"));
    column->addWidget(cacheError_);
    return box;
}

// A spontaneous show, such as un-minimizing by the window system, keeps typed values. A show the
// program triggers reloads, discarding unsaved edits, and requests fresh cache numbers.
void SettingsSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    reload();
    controller_.refreshDownloadCache();
}

void SettingsSheet::reload()
{
    preferences_ = controller_.preferences();
    // The stored limit is in bytes per second, while the field edits it in KB/s.
    speedLimitKBps_ = SettingsRules::speedLimitKBps(preferences_.bytesPerSecondLimit);
    speedFieldValid_ = true;
    // Clearing the old refusal means a reopened sheet starts without it.
    saveError_.reset();
    // Blocking keeps setValue from running the valueChanged lambdas. The labels are set explicitly
    // from value(), which QSpinBox keeps within its range.
    const QSignalBlocker blockTasks(tasks_), blockConnections(connections_);
    tasks_->setValue(preferences_.maxConcurrentTasks);
    connections_->setValue(preferences_.connectionsPerTask);
    tasksLabel_->setText(stepperText(kTasksLabel, tasks_->value()));
    connectionsLabel_->setText(stepperText(kConnectionsLabel, connections_->value()));
    {
        const QSignalBlocker blockSpeed(speedField_);
        speedField_->setText(QLocale().toString(speedLimitKBps_));
    }
    showSpeedField();
    refresh();
}

void SettingsSheet::speedEdited(const QString& text)
{
    // Text that does not parse, such as "12a", marks the field invalid but keeps the last valid
    // number. The status keeps showing that number, while saving is refused.
    const std::optional<qint64> value = parseSpeedField(text, QLocale());
    speedFieldValid_ = value.has_value();
    if (value)
        speedLimitKBps_ = *value;
    showSpeedField();
}

void SettingsSheet::showSpeedField()
{
    speedStatus_->setText(speedStatus(speedLimitKBps_));
    QPalette palette = speedField_->palette();
    // Invalid text turns red; valid text uses the application's default text colour. The refusal
    // is also given as the accessible description.
    palette.setColor(QPalette::Text, speedFieldValid_ ? QPalette().color(QPalette::Text) : tintColor(StateTint::red, palette));
    speedField_->setPalette(palette);
    speedField_->setAccessibleDescription(speedFieldValid_ ? QString() : speedLimitRefusal());
}

void SettingsSheet::refresh()
{
    const FolderSection folder = folderSection(controller_.directory(), controller_.originalDirectory(),
                                               controller_.directoryRecoveryRequired());
    location_->setText(folder.location);
    recoveryMessage_->setVisible(folder.showsRecoveryMessage);
    // The message is only read and sanitized when it will be shown.
    if (folder.showsRecoveryMessage)
        recoveryMessage_->setText(TextUtil::sanitizeForDisplay(controller_.directoryRecoveryMessage()));
    setButtonText(folderButton_, folder.buttonTitle);
    const std::optional<QUrl>& task = controller_.taskDirectoryRecovery();
    taskRecovery_->setVisible(task.has_value());
    // The path is set only while recovery is pending; the hidden label keeps its old text
    // otherwise.
    if (task)
        taskRecoveryPath_->setText(QStringLiteral("任务目录需要恢复：") + folderPath(*task));

    bridgeStatus_->setText(TextUtil::sanitizeForDisplay(controller_.bridgeStatus()));
    pairingState_->setText(pairingState(controller_.pairingToken()));
    // Copying is disabled while no pairing token exists.
    copyPairing_->setEnabled(!controller_.pairingToken().isEmpty());

    const DownloadCacheSnapshot* snapshot = controller_.cacheSnapshot();
    // The snapshot may be null. cacheDisplay only learns whether an error exists, not its text.
    const CacheDisplay cache = cacheDisplay(snapshot, controller_.cacheBusy(), controller_.cacheError().has_value());
    cacheTotal_->setText(cache.totalBytes);
    cacheReclaimable_->setText(cache.reclaimableBytes);
    cacheProtected_->setText(cache.protectedBytes);
    // Loops over every row, all three statistics, so they show or hide as a group.
    for (int row = 0; row < cacheStats_->rowCount(); ++row)
        cacheStats_->setRowVisible(row, cache.showsStatistics);
    retainedNote_->setVisible(cache.retainedNote.has_value());
    // value_or(QString()) also clears text left from an earlier note.
    retainedNote_->setText(cache.retainedNote.value_or(QString()));
    noOrphanNote_->setVisible(cache.showsNoOrphanNote);
    cacheHint_->setVisible(cache.showsHint);
    refreshCache_->setEnabled(cache.refreshEnabled);
    trashCache_->setEnabled(cache.trashEnabled);
    cacheProgress_->setVisible(cache.showsProgress);
    const std::optional<QString>& message = controller_.cacheMessage();
    cacheMessage_->setVisible(message.has_value());
    cacheMessage_->setText(displayLines(message.value_or(QString())));
    const std::optional<QString>& error = controller_.cacheError();
    cacheError_->setVisible(error.has_value());
    cacheError_->setText(error.value_or(QString()));

    // This is visible only while saveError_ holds text; reload() clears it.
    saveErrorLabel_->setVisible(saveError_.has_value());
    saveErrorLabel_->setText(saveError_.value_or(QString()));
}

void SettingsSheet::setSaveError(const QString& text)
{
    saveError_ = text;
    refresh();
}

void SettingsSheet::savePreferences()
{
    // An invalid field gives no value. So does a valid number for which speedLimitBytes yields
    // nothing, and both cases are refused before the controller is called.
    const std::optional<qint64> bytes = speedFieldValid_ ? speedLimitBytes(speedLimitKBps_) : std::nullopt;
    if (!bytes) {
        setSaveError(speedLimitRefusal());
        return;
    }
    // The queue values already sit in preferences_; only the speed limit is written here.
    tolvern::DownloadPreferences wanted = preferences_;
    wanted.bytesPerSecondLimit = *bytes;
    // The call's own result tells a refusal: the shared error message may already be gone.
    if (const std::optional<QString> refusal = controller_.updatePreferences(wanted)) {
        // An empty refusal is replaced by a generic failure message.
        setSaveError(refusal->isEmpty() ? QStringLiteral("下载设置保存失败。") : *refusal);
        return;
    }
    // Closes the dialog as accepted, only after the controller took the preferences.
    accept();
}

void SettingsSheet::chooseFolder()
{
    // Recomputed at click time, so useNewDefault matches the controller's state now, not at the
    // last refresh.
    const FolderSection folder = folderSection(controller_.directory(), controller_.originalDirectory(),
                                               controller_.directoryRecoveryRequired());
    controller_.chooseDirectory(std::nullopt, folder.useNewDefault);
}

void SettingsSheet::chooseTaskFolder()
{
    // Passes the task's own folder and false, and does nothing if recovery is no longer pending.
    if (const std::optional<QUrl> task = controller_.taskDirectoryRecovery())
        controller_.chooseDirectory(task, false);
}

void SettingsSheet::askCacheCleanup()
{
    const DownloadCacheSnapshot* snapshot = controller_.cacheSnapshot();
    // Without a snapshot there is nothing to count, so no confirmation opens.
    if (!snapshot)
        return;
    // The ids and size are copied now; the confirm handler uses these even if a newer snapshot
    // arrives.
    cacheCleanupCandidates_ = snapshot->orphanIDs;
    cacheCleanupSize_ = snapshot->reclaimableBytes;
    // Closing an open confirmation first keeps only one on screen.
    if (confirmation_)
        confirmation_->close();

    auto* box = new QMessageBox(this);
    confirmation_ = box;
    // The box deletes itself when closed. Window modality blocks only this sheet, not the whole
    // application.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QStringLiteral("将孤立缓存移到废纸篓？"));
    box->setText(QStringLiteral("将孤立缓存移到废纸篓？"));
    // The text reports the captured count and size, for example 3 caches and their reclaimable
    // bytes.
    box->setInformativeText(cleanupConfirmationText(int(cacheCleanupCandidates_.size()), cacheCleanupSize_));
    // One role for both, so every platform's button order keeps theirs: "取消" first.
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::ActionRole);
    QPushButton* confirm = box->addButton(QStringLiteral("移到废纸篓"), QMessageBox::ActionRole);
    makeDestructive(confirm);
    cancel->setAccessibleName(QStringLiteral("取消"));
    confirm->setAccessibleName(QStringLiteral("移到废纸篓"));
    // With auto-default off, focus moving onto the destructive button does not make Return press
    // it.
    confirm->setAutoDefault(false);
    // Return keeps the caches; only a deliberate press moves them.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The box closes after any button click; only the confirm button reaches the controller.
    connect(confirm, &QPushButton::clicked, this, [this] {
        // The ids captured when the confirmation opened, not the snapshot of now.
        controller_.trashDownloadCache(cacheCleanupCandidates_, trashMover_);
    });
    // open() shows the window-modal box and returns at once, so the sheet keeps receiving
    // controller signals.
    box->open();
}
