/*
 * Paints job rows by hand for two item views: ProgressDelegate draws the table's progress cell,
 * and CompactRowDelegate draws a whole compact-list row of two or three lines. Both first let the
 * style draw only the item background, then read the row through JobListModel roles and hand the
 * progress part to ProgressPainter. ProgressPainter draws a spinner, a plain note or a bar over
 * its label, depending on ProgressInfo::content. The spinner's angle comes from a MergingTicker
 * that derives the rotation from elapsed time; the delegates neither start it nor repaint on its
 * tick. Row heights in sizeHint are built from the same constants and fonts as paint, so the two
 * must change together.
 */
#include "views/job_delegates.h"

#include "views/job_list_model.h"
#include "views/logic/row_pieces.h"
#include "views/logic/symbol.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

namespace {

// Layout metrics in pixels shared by paint and sizeHint; changing one changes both the drawn row
// and the height reserved for it.
constexpr int kBarHeight = 5;
constexpr int kBarSpacing = 4;
constexpr int kCellMargin = 8;
constexpr int kSpinnerSize = 12;
constexpr int kRowPadding = 5;
constexpr int kLineSpacing = 7;
constexpr int kRowMargin = 10;
constexpr int kIconSize = 16;

// Takes points off whatever size the font carries: point-sized fonts drop by that many points with
// a floor of 6, pixel-sized fonts (pointSizeF of -1) drop by that many pixels with a floor of 8.
// E.g. a 13 pt base gives 12 pt for caption and 11 pt for caption2; a 7 pt base gives 6 pt for
// both.
QFont shrunk(const QFont& base, int points)
{
    QFont f = base;
    if (f.pointSizeF() > 0)
        f.setPointSizeF(std::max(6.0, f.pointSizeF() - points));
    else
        f.setPixelSize(std::max(8, f.pixelSize() - points));
    return f;
}

// On a selected row every text takes the highlighted-text colour; otherwise the given colour is
// used.
QColor textColor(const QStyleOptionViewItem& option, const QColor& normal)
{
    return option.state & QStyle::State_Selected ? option.palette.color(QPalette::HighlightedText) : normal;
}

// Secondary text (captions, speed and size, the spinner) uses the placeholder colour, under the
// same selection rule.
QColor secondary(const QStyleOptionViewItem& option)
{
    return textColor(option, option.palette.color(QPalette::PlaceholderText));
}

// The progress bar's fill: the state colour, the accent turning to the highlighted-text colour
// on a selected row.
QColor barColor(const QStyleOptionViewItem& option, StateTint tint)
{
    // Only the accent fill is swapped on selection; every other tint is drawn unchanged even on a
    // selected row.
    if (option.state & QStyle::State_Selected && tint == StateTint::accent)
        return option.palette.color(QPalette::HighlightedText);
    return tintColor(tint, option.palette);
}

// Texts and symbols in the state colour, which on the selection highlight (as in the table)
// take the highlighted-text colour: green or orange on it is unreadable.
QColor tintedText(const QStyleOptionViewItem& option, StateTint tint)
{
    return textColor(option, tintColor(tint, option.palette));
}

void drawBackground(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // A copy of the option stripped of text, icon and their feature flags, so CE_ItemViewItem
    // draws only the selection, hover and focus background while the delegate paints the contents
    // itself.
    QStyleOptionViewItem bg = option;
    bg.text.clear();
    bg.icon = QIcon();
    bg.features &= ~QStyleOptionViewItem::HasDisplay;
    bg.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    // Uses the view's own style when the option carries a widget, so the background matches the
    // rest of the view; the application style otherwise.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &bg, painter, widget);
}

// An index whose ProgressRole holds no ProgressInfo yields a default-constructed one through
// QVariant::value.
ProgressInfo infoOf(const QModelIndex& index) { return index.data(JobListModel::ProgressRole).value<ProgressInfo>(); }

} // namespace

namespace JobFonts {
QFont caption(const QFont& base) { return shrunk(base, 1); }
QFont caption2(const QFont& base) { return shrunk(base, 2); }
} // namespace JobFonts

MergingTicker::MergingTicker(QObject* parent) : QObject(parent)
{
    // 80 ms is about twelve repaints a second; the timer only paces repaints, because angle() is
    // read from m_clock rather than counted per tick.
    m_timer.setInterval(80);
    // The clock starts at construction and is never restarted, so the spinner keeps its phase
    // across stops and starts.
    m_clock.start();
    connect(&m_timer, &QTimer::timeout, this, &MergingTicker::tick);
}

void MergingTicker::setRunning(bool running)
{
    // Starting only when inactive keeps repeated setRunning(true) calls from restarting the
    // interval, which would push the next tick back each time.
    if (running && !m_timer.isActive())
        m_timer.start();
    else if (!running)
        m_timer.stop();
}

// One full turn per second: elapsed milliseconds times 360 over 1000, wrapped. E.g. 2750 ms gives
// 990 % 360 = 270 degrees.
int MergingTicker::angle() const { return int((m_clock.elapsed() * 360 / 1000) % 360); }

int ProgressPainter::height(const QFont& base)
{
    // Must agree with the bar branch of paint, which stacks the same bar, gap and caption2 line;
    // with a 15 px caption2 line this is 5 + 4 + 15 = 24.
    return kBarHeight + kBarSpacing + QFontMetrics(JobFonts::caption2(base)).height();
}

void ProgressPainter::paint(QPainter* painter, const QRect& rect, const ProgressInfo& info,
                            const QStyleOptionViewItem& option, int spinnerAngle)
{
    // save and restore keep the pen, brush, font and antialiasing set here from leaking into what
    // the caller draws next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QFont caption = JobFonts::caption(option.font);
    switch (info.content) {
    case ProgressInfo::Content::merging: {
        // A 12 px square at the left edge, centred vertically in the cell.
        const QRect spinner(rect.left(), rect.center().y() - kSpinnerSize / 2, kSpinnerSize, kSpinnerSize);
        QPen pen(secondary(option), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter->setPen(pen);
        // Qt arc angles are in sixteenths of a degree and run counter-clockwise, so negating the
        // angle turns the 270-degree arc clockwise as the ticker advances; the 1 px inset keeps
        // the 2 px round-capped pen inside the square.
        painter->drawArc(spinner.adjusted(1, 1, -1, -1), -spinnerAngle * 16, 270 * 16);
        painter->setFont(caption);
        painter->setPen(secondary(option));
        // The label starts 8 px right of the spinner and is elided to the width that is left.
        const QRect text = rect.adjusted(kSpinnerSize + 8, 0, 0, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(caption).elidedText(info.label, Qt::ElideRight, text.width()));
        break;
    }
    case ProgressInfo::Content::failed:
    case ProgressInfo::Content::completed:
        painter->setFont(caption);
        painter->setPen(secondary(option));
        // The failed and completed notes are drawn whole, without eliding.
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, info.label);
        break;
    case ProgressInfo::Content::bar: {
        const QFont small = JobFonts::caption2(option.font);
        const int total = kBarHeight + kBarSpacing + QFontMetrics(small).height();
        // The bar and its label are centred as one block: a 40 px cell with a 24 px block starts 8
        // px down; a cell shorter than the block starts at its top instead of above it.
        const int top = rect.top() + std::max(0, (rect.height() - total) / 2);
        const QRectF track(rect.left(), top, rect.width(), kBarHeight);
        // darker(118) scales the window colour's brightness to 100/118, about 85 %.
        QColor trackColor = option.palette.color(QPalette::Window).darker(118);
        painter->setPen(Qt::NoPen);
        painter->setBrush(trackColor);
        painter->drawRoundedRect(track, kBarHeight / 2.0, kBarHeight / 2.0);
        const double fraction = info.fraction();
        // No fill at zero; any positive fraction fills at least one bar height so the rounded pill
        // keeps its shape: 0.2 % of a 300 px track draws 5 px, not 0.6 px.
        if (fraction > 0) {
            QRectF fill = track;
            fill.setWidth(std::max(double(kBarHeight), track.width() * fraction));
            painter->setBrush(barColor(option, info.tint));
            painter->drawRoundedRect(fill, kBarHeight / 2.0, kBarHeight / 2.0);
        }
        painter->setFont(small);
        painter->setPen(secondary(option));
        // The label sits right below the bar and gap, one caption2 line high.
        const QRect label(rect.left(), top + kBarHeight + kBarSpacing, rect.width(), QFontMetrics(small).height());
        painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(small).elidedText(info.label, Qt::ElideRight, label.width()));
        break;
    }
    }
    painter->restore();
}

ProgressDelegate::ProgressDelegate(MergingTicker* ticker, QObject* parent) : QStyledItemDelegate(parent), m_ticker(ticker) {}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // initStyleOption fills the copy with the index's data, state and font before anything is
    // drawn.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    drawBackground(painter, opt, index);
    // The progress area is inset 8 px left and right and 2 px top and bottom inside the cell.
    ProgressPainter::paint(painter, opt.rect.adjusted(kCellMargin, 2, -kCellMargin, -2), infoOf(index), opt,
                           m_ticker->angle());
}

QSize ProgressDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The progress block plus 8 px, which covers the 2 px inset paint takes on each side; the 150
    // px width is only a hint.
    return {150, ProgressPainter::height(option.font) + 8};
}

CompactRowDelegate::CompactRowDelegate(MergingTicker* ticker, QObject* parent) : QStyledItemDelegate(parent), m_ticker(ticker)
{
}

bool CompactRowDelegate::showsProgress(const QModelIndex& index)
{
    // Queued, running and paused rows get the third line and every other state has two, so
    // sizeHint and paint both ask here to stay in step.
    const auto state = JobState(index.data(JobListModel::StateRole).toInt());
    return state == JobState::queued || state == JobState::running || state == JobState::paused;
}

QSize CompactRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The height follows paint line by line: padding, icon-or-text line, gap, caption line,
    // padding, and for progress rows another gap and the progress block. E.g. with 17 px text, 15
    // px caption and a 24 px block: 5+17+7+15+5 = 49, or 49+7+24 = 80.
    const int line1 = std::max(kIconSize, QFontMetrics(option.font).height());
    const int line2 = QFontMetrics(JobFonts::caption(option.font)).height();
    int h = kRowPadding + line1 + kLineSpacing + line2 + kRowPadding;
    if (showsProgress(index))
        h += kLineSpacing + ProgressPainter::height(option.font);
    return {200, h};
}

void CompactRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    drawBackground(painter, opt, index);

    const auto tint = StateTint(index.data(JobListModel::TintRole).toInt());
    // Inset by the row margin horizontally and the row padding vertically, matching the two
    // paddings counted in sizeHint.
    const QRect area = opt.rect.adjusted(kRowMargin, kRowPadding, -kRowMargin, -kRowPadding);
    painter->save();

    // Line 1: kind icon in the state colour, then the name on one line.
    const QFontMetrics fm(opt.font);
    const int line1 = std::max(kIconSize, fm.height());
    const auto kind = Symbol(index.data(JobListModel::KindSymbolRole).toInt());
    // The icon is rendered at the device's pixel ratio and tinted with the state colour, or the
    // highlighted-text colour on selection.
    const QPixmap icon = IconProvider::pixmap(kind, tintedText(opt, tint), kIconSize, painter->device()->devicePixelRatioF());
    painter->drawPixmap(area.left(), area.top() + (line1 - kIconSize) / 2, icon);
    // The name starts 6 px after the icon and keeps 4 px free at the right; middle elision keeps
    // both ends of a long name visible.
    const QRect nameRect(area.left() + kIconSize + 6, area.top(), area.width() - kIconSize - 6 - 4, line1);
    painter->setFont(opt.font);
    painter->setPen(textColor(opt, opt.palette.color(QPalette::Text)));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      fm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, nameRect.width()));

    // Line 2: state in its colour; speed and size at the right.
    const QFont caption = JobFonts::caption(opt.font);
    const QFontMetrics cm(caption);
    const QRect line2(area.left(), area.top() + line1 + kLineSpacing, area.width(), cm.height());
    painter->setFont(caption);
    painter->setPen(tintedText(opt, tint));
    const QString state = index.data(JobListModel::StatusTextRole).toString();
    painter->drawText(line2, Qt::AlignLeft | Qt::AlignVCenter, state);
    // An empty size falls back to kUnknownSizeCompact, and a speed, when present, is put in front
    // of it with three spaces between.
    QString right = index.data(JobListModel::SizeTextRole).toString();
    if (right.isEmpty())
        right = kUnknownSizeCompact;
    const QString speed = index.data(JobListModel::SpeedTextRole).toString();
    if (!speed.isEmpty())
        right = speed + QStringLiteral("   ") + right;
    painter->setPen(secondary(opt));
    // The right-hand text may use only the width 12 px past the state text and is elided on the
    // left, so the size at its end stays visible and a long speed loses its start first.
    painter->drawText(line2.adjusted(cm.horizontalAdvance(state) + 12, 0, 0, 0), Qt::AlignRight | Qt::AlignVCenter,
                      cm.elidedText(right, Qt::ElideLeft, line2.width() - cm.horizontalAdvance(state) - 12));

    // Line 3: the progress cell.
    if (showsProgress(index)) {
        const QRect line3(area.left(), line2.bottom() + 1 + kLineSpacing, area.width(), ProgressPainter::height(opt.font));
        ProgressPainter::paint(painter, line3, infoOf(index), opt, m_ticker->angle());
    }
    painter->restore();
}
