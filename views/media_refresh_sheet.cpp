/*
 * Shows the controller's pending source refresh, a send whose source already has unfinished jobs,
 * and lets the user restore one of those jobs, start the send as a separate download, or cancel
 * it. MediaRefreshView rebuilds itself from the controller whenever one of several change signals
 * arrives, queued. MediaRefreshSheet wraps the view in a LockedSheet and closes once the view
 * reports the candidate gone. While the candidate is busy, a progress indicator replaces the list
 * and the buttons are disabled.
 */
#include "views/media_refresh_sheet.h"

#include "controller/app_controller.h"
#include "media/source_refresh_recovery.h"
#include "views/logic/refresh_sheet_rules.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

using namespace SheetControls;

MediaRefreshView::MediaRefreshView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setAccessibleName(QStringLiteral("恢复已有下载？"));
    setFixedWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->addWidget(heading(QStringLiteral("恢复已有下载？"), this));
    title_ = new ElidedLabel(2, Qt::ElideRight, this);
    title_->setObjectName(QStringLiteral("candidateTitle"));
    makeSecondary(title_);
    layout->addWidget(title_);
    layout->addWidget(body(QStringLiteral("这个来源已有未完成的视频。选择旧任务后，会核对内容并尽量保留已下载分段；验证通过后仍由你手动继续。"),
                           this));

    progress_ = busyIndicator(QStringLiteral("正在验证新链接与原断点…"), false, this);
    progress_->setObjectName(QStringLiteral("refreshProgress"));
    progress_->setContentsMargins(0, 12, 0, 12);
    layout->addWidget(progress_);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFixedHeight(200);
    scroll_->setAccessibleName(QStringLiteral("可恢复的旧任务"));
    list_ = new QWidget(scroll_);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(10);
    // The stretch stays last: insertWidget in refresh puts each target button before it, so the
    // buttons gather at the top of the list.
    listLayout_->addStretch(1);
    scroll_->setWidget(list_);
    layout->addWidget(scroll_);

    layout->addWidget(caption(QStringLiteral("旧版断点或无法确认内容一致时，不会强行拼接。你也可以单独新建下载。"), this));

    // In a taller window the texts stay together and the buttons sit at the foot.
    layout->addStretch(1);
    buttonRow_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setContentsMargins(0, 0, 0, 0);
    cancel_ = button(QStringLiteral("取消此次发送"), buttonRow_);
    cancel_->setObjectName(QStringLiteral("cancelSend"));
    connect(cancel_, &QPushButton::clicked, this, &MediaRefreshView::cancelSend);
    newDownload_ = button(QStringLiteral("新建独立下载"), buttonRow_);
    newDownload_->setObjectName(QStringLiteral("newDownload"));
    // Acts on the candidate shown at the moment of the click, and does nothing when none is shown.
    connect(newDownload_, &QPushButton::clicked, this, [this] {
        if (shown_)
            controller_.startAsNewMediaDownload(*shown_);
    });
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(newDownload_);
    layout->addWidget(buttonRow_);

    // Escape anywhere in the view runs the same cancelSend as the button, and the same rules
    // decide whether anything is removed.
    auto* escape = new QShortcut(QKeySequence::Cancel, this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &MediaRefreshView::cancelSend);

    // Queued, so refresh runs after the controller has finished its change; each signal queues its
    // own refresh.
    for (auto signal : {&AppController::jobsChanged, &AppController::refreshingSourcesChanged,
                        &AppController::mediaSelectionChanged, &AppController::directoryChanged,
                        &AppController::directoryRecoveryRequiredChanged})
        connect(&controller_, signal, this, &MediaRefreshView::refresh, Qt::QueuedConnection);
    // Draws the state at construction, before any signal arrives; MediaRefreshSheet checks
    // shownCandidate right after this.
    refresh();
}

void MediaRefreshView::cancelSend()
{
    if (!shown_)
        return;
    const DownloadRow* current = nullptr;
    for (const DownloadRow& job : controller_.jobs())
        if (job.id == *shown_)
            current = &job;
    // The job is removed only when the rules allow it for the current row (null if it is gone) and
    // the sources being refreshed.
    if (RefreshSheetRules::mayCancelSend(current, controller_.refreshingSources()))
        controller_.remove(*shown_);
}

void MediaRefreshView::refresh()
{
    const std::optional<DownloadRow> candidate = controller_.pendingSourceRefresh();
    if (!candidate) {
        // candidateGone fires only when a shown candidate disappears, not on each refresh that
        // finds none.
        const bool wasShown = shown_.has_value();
        shown_.reset();
        busy_ = false;
        if (wasShown)
            Q_EMIT candidateGone();
        return;
    }
    shown_ = candidate->id;
    // While busy, the progress indicator replaces the target list and the buttons stop taking
    // clicks.
    busy_ = RefreshSheetRules::isBusy(candidate->id, controller_.refreshingSources());
    title_->setText(candidate->title);
    progress_->setVisible(busy_);
    scroll_->setVisible(!busy_);
    buttonRow_->setEnabled(!busy_);

    const QList<DownloadRow> targets = controller_.sourceRefreshTargets(requestOf(*candidate), candidate->id);
    QStringList drawn;
    // Each target's fingerprint is its id, title and received count; a target whose count goes
    // from 100 to 200 changes the fingerprint and rebuilds the list.
    for (const DownloadRow& target : targets)
        drawn << target.id.toString() + QLatin1Char('\n') + target.title + QLatin1Char('\n')
                     + QString::number(target.received);
    // For an unchanged list only the enabled state is refreshed, so existing buttons, and the
    // focus on them, stay.
    if (drawn == drawnTargets_ && targets_.size() == targets.size()) {
        for (TwoLineButton* button : std::as_const(targets_))
            button->setEnabled(!busy_);
        return;
    }
    drawnTargets_ = drawn;
    for (TwoLineButton* button : std::as_const(targets_)) {
        button->hide();
        // hide takes the old button off screen at once; deleteLater leaves the deletion to the
        // event loop.
        button->deleteLater();
    }
    targets_.clear();
    int position = 0;
    for (const DownloadRow& target : targets) {
        auto* button = new TwoLineButton(RefreshSheetRules::targetTitle(target),
                                         RefreshSheetRules::targetReceived(target), false, list_);
        // Names follow list order: target0 is the first target the controller returned.
        button->setObjectName(QStringLiteral("target%1").arg(position));
        button->setEnabled(!busy_);
        const QUuid oldID = target.id;
        // The candidate shown when pressed: another one with the same old jobs keeps these
        // buttons.
        connect(button, &QPushButton::clicked, this, [this, oldID] {
            if (shown_)
                controller_.restoreMediaDownload(oldID, *shown_);
        });
        // Inserted at its index, ahead of the trailing stretch.
        listLayout_->insertWidget(position, button);
        targets_.append(button);
        ++position;
    }
}

MediaRefreshSheet::MediaRefreshSheet(AppController& controller, QWidget* parent)
    : LockedSheet(new MediaRefreshView(controller), [this] { view_->cancelSend(); }, parent)
{
    view_ = findChild<MediaRefreshView*>();
    setWindowTitle(QStringLiteral("恢复已有下载？"));
    // A candidate that goes away (restored, started or removed) closes the sheet as accepted.
    connect(view_, &MediaRefreshView::candidateGone, this, [this] { done(QDialog::Accepted); });
    // Opened without a candidate, it would be a dialog nobody can close.
    if (!view_->shownCandidate())
        QMetaObject::invokeMethod(this, [this] { done(QDialog::Accepted); }, Qt::QueuedConnection);
}
