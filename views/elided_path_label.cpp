/*
 * Draws a path that wraps at any character onto at most `lines_` lines, shortening it in the
 * middle when it needs more. shownText measures with the same wrap-anywhere layout that paintEvent
 * draws with, so what is measured is what is painted. Size hints take their height from the
 * tallest line the text needs, times the line count.
 */
#include "views/elided_path_label.h"

#include <QPainter>
#include <cmath>
#include <QTextLayout>

namespace {

// Lines needed to draw `text` at `width`, breaking anywhere.
int lineCount(const QString& text, const QFont& font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    // Paths often have no spaces, so word wrapping would count a long path as one overflowing
    // line; this matches paintEvent.
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int n = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++n;
    }
    layout.endLayout();
    return n;
}

// The height of one line of `text`; fallback fonts (CJK) may be taller than the font's own.
qreal lineHeight(const QString& text, const QFont& font)
{
    // An empty text measures a sample instead, so the label keeps one line's height before a path
    // is set.
    QTextLayout layout(text.isEmpty() ? QStringLiteral("Ag") : text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    const qreal height = line.height();
    layout.endLayout();
    return std::max<qreal>(height, QFontMetricsF(font).lineSpacing());
}

} // namespace

QString plainTextToolTip(const QString& text)
{
    if (text.isEmpty())
        return QString();
    // Marked up on purpose, so the escaped text is never taken for plain text.
    return QStringLiteral("<span>") + text.toHtmlEscaped() + QStringLiteral("</span>");
}

ElidedPathLabel::ElidedPathLabel(QWidget* parent, int lines) : QWidget(parent), lines_(lines)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedPathLabel::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    setToolTip(plainTextToolTip(text));
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString ElidedPathLabel::shownText() const
{
    // Clamped to 1 so a widget not yet laid out still gets a usable width.
    const int width = std::max(1, contentsRect().width());
    if (lineCount(text_, font(), width) <= lines_)
        return text_;
    const QFontMetrics metrics(font());
    // Starts from the whole area as one line (200 px wide × 2 lines = 400 px) and shrinks by one
    // average character per try, because elidedText measures a single line while wrapping can
    // waste room at line ends. When no budget fits, nothing is drawn.
    for (int budget = width * lines_; budget > 0; budget -= metrics.averageCharWidth()) {
        const QString elided = metrics.elidedText(text_, Qt::ElideMiddle, budget);
        if (lineCount(elided, font(), width) <= lines_)
            return elided;
    }
    return QString();
}

QSize ElidedPathLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(metrics.averageCharWidth() * 30, int(std::ceil(lineHeight(text_, font()) * lines_)));
}

QSize ElidedPathLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(metrics.averageCharWidth() * 8, int(std::ceil(lineHeight(text_, font()) * lines_)));
}

void ElidedPathLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    QTextLayout layout(shownText(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QRect area = contentsRect();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(area.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    layout.draw(&painter, area.topLeft());
}
