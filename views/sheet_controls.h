#pragma once

#include "views/logic/row_pieces.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

class QFormLayout;

// Pieces and looks every dialog and editor shares.
namespace SheetControls {

// Plain-text labels in the dialogs' type styles. Outside text is shown with control and
// format characters replaced.
QLabel* heading(const QString& text, QWidget* parent);   // larger, semibold
QLabel* body(const QString& text, QWidget* parent);      // wraps
QLabel* caption(const QString& text, QWidget* parent);   // small, secondary, wraps
QLabel* callout(const QString& text, QWidget* parent);   // a little smaller, secondary, wraps

// An outside message shown with its line breaks kept and every other control or format
// character replaced.
QString displayLines(const QString& text);

// Colour roles: secondary text, a state colour, the error colour.
void makeSecondary(QWidget* widget);
void setTint(QWidget* widget, StateTint tint);
void makeError(QWidget* widget);
void makeCaptionFont(QWidget* widget);

// A push button whose text shows '&' as itself, named for accessibility by its text, which
// Return never presses unless it is made the default.
QPushButton* button(const QString& text, QWidget* parent);
void setButtonText(QPushButton* button, const QString& text);
// A button that Return never presses.
void makePlainButton(QPushButton* button);
// A button whose action destroys or revokes something: red text while it is enabled.
void makeDestructive(QPushButton* button);
// The one button Return presses in its dialog.
void makeDefault(QPushButton* button);

// An indeterminate progress bar followed by `text` (small when `compact`), named by the text.
QWidget* busyIndicator(const QString& text, bool compact, QWidget* parent);

// A fixed-width widget's size with the height its layout needs at that width.
QSize fittedSize(const QWidget* widget);

// Adds a form row whose plain-text label is the field's buddy, so a screen reader announces the
// field by the label (a picker's own name there is its current value). A field not yet named
// takes the label as its accessible name too, except a value shown as a label, which keeps its
// text as its name so that the value is read.
QLabel* addLabelledRow(QFormLayout* form, const QString& label, QWidget* field);

} // namespace SheetControls

// A plain text shown on at most `maxLines` lines, cut in the middle (paths) or at the end when
// longer; the full text is the tooltip then. Lines break anywhere, so paths wrap too.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(int maxLines, Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    // A tooltip kept whether the text is cut or not; empty restores the full text of a cut one.
    void setToolTipText(const QString& tip);
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The text cut to fit `width` and its line count.
    QString fitted(int width, int* lines) const;
    int lineCount(const QString& text, int width) const;
    void keepRoomForLines();
    void updateTip();

    QString text_;
    QString fixedTip_;
    int maxLines_;
    Qt::TextElideMode mode_;
};

// A button holding a title (at most two lines) over a detail line that wraps to as many lines as
// it needs, clickable on its whole area.
class TwoLineButton : public QPushButton {
    Q_OBJECT
public:
    // With `decorated`, a play symbol leads and a chevron trails (the variant rows).
    TwoLineButton(const QString& title, const QString& detail, bool decorated, QWidget* parent = nullptr);
    ElidedLabel* titleLabel() const { return title_; }
    ElidedLabel* detailLabel() const { return detail_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    ElidedLabel* title_;
    ElidedLabel* detail_;
};

// A red message with a warning symbol, wrapping anywhere (messages often hold paths); the
// text is its accessible name.
class WarningLabel : public QWidget {
    Q_OBJECT
public:
    explicit WarningLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    ElidedLabel* text_;
};

// A window-modal dialog around one controller-driven content that the user cannot dismiss:
// the close button does nothing and Escape runs the content's own cancel action (which may
// refuse). It closes when the content says its controller value is gone, and takes the
// content's size whenever that changes.
class LockedSheet : public QDialog {
    Q_OBJECT
public:
    LockedSheet(QWidget* content, std::function<void()> escape, QWidget* parent);
    void reject() override {}

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> escape_;
};
