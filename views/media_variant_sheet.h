#pragma once

#include "views/sheet_controls.h"

#include <QList>
#include <QUuid>
#include <optional>

class AppController;
class QScrollArea;
class QVBoxLayout;

// The variant choice the controller holds (mediaSelection): one row per variant in the
// engine's order, and "取消" (also Escape), which drops the job. It follows the controller:
// a new choice replaces the rows, and choiceGone() tells when there is none left. Every answer
// names the choice it was drawn for, so a late click never lands on another job. Embeddable;
// MediaVariantSheet shows it as a dialog.
class MediaVariantView : public QWidget {
    Q_OBJECT
public:
    explicit MediaVariantView(AppController& controller, QWidget* parent = nullptr);

    // The job whose choice is shown.
    std::optional<QUuid> shownChoice() const { return shown_; }
    QList<TwoLineButton*> rows() const { return rows_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Answers the shown choice with none: the job is removed.
    void cancel();

    // Its fixed width and the height its content needs there.
    QSize sizeHint() const override { return SheetControls::fittedSize(this); }

Q_SIGNALS:
    void choiceGone();

private:
    void refresh();

    AppController& controller_;
    std::optional<QUuid> shown_;
    ElidedLabel* title_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QList<TwoLineButton*> rows_;
    QPushButton* cancel_;
};

// The variant choice as a window-modal dialog. Open it with open() while the controller's
// mediaSelection is set; it closes itself when that is gone. The user cannot dismiss it
// except through its own buttons (Escape answers like "取消").
class MediaVariantSheet : public LockedSheet {
    Q_OBJECT
public:
    explicit MediaVariantSheet(AppController& controller, QWidget* parent = nullptr);
    MediaVariantView* view() const { return view_; }

private:
    MediaVariantView* view_;
};
