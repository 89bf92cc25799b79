#pragma once

#include <QWidget>

// A tooltip that shows `text` exactly as it is (markup and entities included); empty text
// gives no tooltip.
QString plainTextToolTip(const QString& text);

// A path on at most `lines` lines, cut in the middle when it is longer; the whole path is the
// tooltip. Never interprets its text.
class ElidedPathLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedPathLabel(QWidget* parent = nullptr, int lines = 2);

    void setText(const QString& text);
    QString text() const { return text_; }
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int lines_;
};
