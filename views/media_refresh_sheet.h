#pragma once

#include "views/sheet_controls.h"

#include <QList>
#include <QUuid>
#include <optional>

class AppController;
class QScrollArea;
class QVBoxLayout;

// The decision on a media link sent again for a source with unfinished media jobs: restore
// one of the old jobs with the new link, start the candidate as a download of its own
// ("新建独立下载"), or drop it ("取消此次发送", also Escape). It shows the controller's
// pendingSourceRefresh and follows it; candidateGone() tells when there is none left. While
// the candidate's link refresh runs, only the progress line shows and nothing can be pressed.
// Embeddable; MediaRefreshSheet shows it as a dialog.
class MediaRefreshView : public QWidget {
    Q_OBJECT
public:
    explicit MediaRefreshView(AppController& controller, QWidget* parent = nullptr);

    std::optional<QUuid> shownCandidate() const { return shown_; }
    bool busy() const { return busy_; }
    QList<TwoLineButton*> targets() const { return targets_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* newDownloadButton() const { return newDownload_; }
    // Drops the candidate, but only while it still waits for this decision and no refresh of
    // it runs: a late press never removes a job that has become an ordinary download.
    void cancelSend();

    // Its fixed width and the height its content needs there.
    QSize sizeHint() const override { return SheetControls::fittedSize(this); }

Q_SIGNALS:
    void candidateGone();

private:
    void refresh();

    AppController& controller_;
    std::optional<QUuid> shown_;
    bool busy_ = false;
    ElidedLabel* title_;
    QWidget* progress_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QList<TwoLineButton*> targets_;
    // What the target buttons were drawn from (id, title, bytes), to redraw only on a change.
    QStringList drawnTargets_;
    QWidget* buttonRow_;
    QPushButton* cancel_;
    QPushButton* newDownload_;
};

// The link-refresh decision as a window-modal dialog. Open it with open() while the
// controller's pendingSourceRefresh() holds a candidate; it closes itself when none is left.
// The user cannot dismiss it except through its own buttons.
class MediaRefreshSheet : public LockedSheet {
    Q_OBJECT
public:
    explicit MediaRefreshSheet(AppController& controller, QWidget* parent = nullptr);
    MediaRefreshView* view() const { return view_; }

private:
    MediaRefreshView* view_;
};
