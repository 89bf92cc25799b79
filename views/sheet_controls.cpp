/*
 * Builds the shared pieces of the app's dialogs. Label factories sanitize outside text and scale
 * fonts from the application font. Palette helpers give secondary, tinted and destructive colours,
 * and button helpers decide which button Return presses. ElidedLabel lays its text out with
 * QTextLayout, breaking anywhere, and binary-searches the longest cut that fits its line limit;
 * sizing, painting, minimum height and tooltip all go through that one fitted text, so they agree.
 * TwoLineButton stacks two ElidedLabels inside a push button and takes its sizes from that layout,
 * WarningLabel wraps one red ElidedLabel, and LockedSheet sends Escape to a callback instead of
 * closing.
 */
#include "views/sheet_controls.h"

#include "views/logic/row_pieces.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QStyle>
#include <QTextLayout>
#include <QtMath>
#include <QVBoxLayout>
#include <limits>

namespace SheetControls {

namespace {

// Every label factory starts here, so outside text is always sanitized before it is shown, and it
// wraps from the top-left corner.
QLabel* wrappingLabel(const QString& text, QWidget* parent)
{
    QLabel* label = TextUtil::plainLabel(TextUtil::sanitizeForDisplay(text), parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The size comes from QApplication's font, not the widget's current one, so repeated calls do not
// compound: callout then makeCaptionFont leaves 0.85 of the application size, not 0.95 × 0.85. The
// weight is reset each call, to Normal by default.
void scaleFont(QWidget* widget, double factor, QFont::Weight weight = QFont::Normal)
{
    QFont font = widget->font();
    font.setPointSizeF(QApplication::font().pointSizeF() * factor);
    font.setWeight(weight);
    widget->setFont(font);
}

} // namespace

// Splitting first keeps the '\n' separators out of sanitizeForDisplay, so the breaks survive while
// each line is cleaned; an empty text gives one empty line and joins back to empty.
QString displayLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = TextUtil::sanitizeForDisplay(line);
    return lines.join(QLatin1Char('\n'));
}

QLabel* heading(const QString& text, QWidget* parent)
{
    QLabel* label = wrappingLabel(text, parent);
    // 1.45 times the application point size, semibold.
    scaleFont(label, 1.45, QFont::DemiBold);
    return label;
}

QLabel* body(const QString& text, QWidget* parent)
{
    return wrappingLabel(text, parent);
}

QLabel* caption(const QString& text, QWidget* parent)
{
    QLabel* label = wrappingLabel(text, parent);
    // Either order works: makeCaptionFont only touches the font and makeSecondary only the
    // palette.
    makeCaptionFont(label);
    makeSecondary(label);
    return label;
}

QLabel* callout(const QString& text, QWidget* parent)
{
    QLabel* label = wrappingLabel(text, parent);
    scaleFont(label, 0.95);
    makeSecondary(label);
    return label;
}

void makeCaptionFont(QWidget* widget)
{
    scaleFont(widget, 0.85);
}

void makeSecondary(QWidget* widget)
{
    // The palette's PlaceholderText colour serves as the secondary tone. It is set on WindowText
    // for labels and on Text for widgets that draw with that role, in every colour group.
    QPalette palette = widget->palette();
    const QColor secondary = palette.color(QPalette::PlaceholderText);
    palette.setColor(QPalette::WindowText, secondary);
    palette.setColor(QPalette::Text, secondary);
    widget->setPalette(palette);
}

void setTint(QWidget* widget, StateTint tint)
{
    // Only WindowText changes, and tintColor derives the colour from this widget's own palette, so
    // the tint follows its light or dark scheme.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, tintColor(tint, palette));
    widget->setPalette(palette);
}

void makeError(QWidget* widget)
{
    setTint(widget, StateTint::red);
}

QPushButton* button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(parent);
    makePlainButton(b);
    setButtonText(b, text);
    return b;
}

void makePlainButton(QPushButton* button)
{
    // Both flags are cleared: inside a QDialog an autoDefault button becomes the default while it
    // has focus, so clearing only setDefault would still let Return press a focused button.
    button->setAutoDefault(false);
    button->setDefault(false);
}

void setButtonText(QPushButton* button, const QString& text)
{
    // The shown text is escaped so '&' is not read as a shortcut marker, while the accessible name
    // keeps the raw text.
    button->setText(TextUtil::escapeMnemonic(text));
    button->setAccessibleName(text);
}

void makeDestructive(QPushButton* button)
{
    QPalette palette = button->palette();
    const QColor red = tintColor(StateTint::red, palette);
    // Only the Active and Inactive groups turn red; the Disabled group keeps the style's colour,
    // so a disabled destructive button does not look red.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::ButtonText, red);
    button->setPalette(palette);
}

void makeDefault(QPushButton* button)
{
    button->setAutoDefault(true);
    button->setDefault(true);
}

QWidget* busyIndicator(const QString& text, bool compact, QWidget* parent)
{
    auto* indicator = new QWidget(parent);
    indicator->setAccessibleName(text);
    auto* row = new QHBoxLayout(indicator);
    row->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(indicator);
    // A 0..0 range makes QProgressBar indeterminate, a busy animation with no value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    // A fixed 48 × 10 bar when compact, 64 × 10 otherwise.
    bar->setFixedSize(compact ? 48 : 64, 10);
    bar->setAccessibleName(text);
    row->addWidget(bar);
    // Stretch 1 gives the text all the width left after the bar; compact uses the small caption
    // style, otherwise body.
    row->addWidget(compact ? caption(text, indicator) : body(text, indicator), 1);
    return indicator;
}

QSize fittedSize(const QWidget* widget)
{
    // The widget must have a layout. totalHeightForWidth includes the layout's margins, so the
    // returned height covers the whole widget at its minimum width.
    const int width = widget->minimumWidth();
    return QSize(width, widget->layout()->totalHeightForWidth(width));
}

QLabel* addLabelledRow(QFormLayout* form, const QString& label, QWidget* field)
{
    // Created without a parent; the form layout reparents it when the row is added.
    QLabel* name = TextUtil::plainLabel(label);
    name->setBuddy(field);
    if (field->accessibleName().isEmpty() && !qobject_cast<QLabel*>(field))
        field->setAccessibleName(label);
    form->addRow(name, field);
    return name;
}

} // namespace SheetControls

// ---- ElidedLabel

ElidedLabel::ElidedLabel(int maxLines, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), maxLines_(qMax(1, maxLines)), mode_(mode)
{
    // A height-for-width policy makes layouts ask heightForWidth, which grows as the text wraps
    // onto more lines; maxLines_ was already clamped to at least 1 above.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedLabel::setText(const QString& text)
{
    // The comparison is against the sanitized text, so setting the same outside string again does
    // no work. updateTip runs last because it compares shownText with the new text_.
    const QString shown = TextUtil::sanitizeForDisplay(text);
    if (shown == text_)
        return;
    text_ = shown;
    setAccessibleName(text_);
    updateGeometry();
    keepRoomForLines();
    updateTip();
    update();
}

namespace {

// Lays `text` out in `font` at `width`, breaking anywhere when a word does not fit; returns the
// line count and, in `height`, the height the lines take (fallback fonts may be taller).
int layOut(QTextLayout& layout, int width, qreal* height = nullptr)
{
    QTextOption option;
    // Breaks at word boundaries when it can and inside a word only when the word alone is wider
    // than the line, so a long path still wraps.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    qreal y = 0;
    // Lines are created until the layout runs out of text; each is placed under the previous one
    // at its own height, so y sums the real line heights.
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    if (height)
        *height = y;
    // Empty text yields zero lines but counts as one, so an empty label still reserves one line.
    return qMax(1, lines);
}

} // namespace

int ElidedLabel::lineCount(const QString& text, int width) const
{
    QTextLayout layout(text, font());
    return layOut(layout, width);
}

QString ElidedLabel::fitted(int width, int* lines) const
{
    // Width is clamped to 1 so a label not yet laid out (width 0) still gets a line count. `lines`
    // must not be null; it is written on both paths.
    width = qMax(1, width);
    int count = lineCount(text_, width);
    if (count <= maxLines_) {
        *lines = count;
        return text_;
    }
    // The most characters kept that still fit, found by halving.
    const QString ellipsis(QChar(0x2026));
    // ElideMiddle keeps the first ceil(keep/2) characters and the rest from the end: keep 5 on
    // "abcdefghij" gives "abc…ij". Every other mode cuts at the end: "abcde…".
    auto cut = [&](int keep) {
        if (mode_ == Qt::ElideMiddle) {
            const int head = (keep + 1) / 2;
            return text_.left(head) + ellipsis + text_.right(keep - head);
        }
        return text_.left(keep) + ellipsis;
    };
    // high starts one below the full length because the full text has already failed. If nothing
    // fits, low stays 0 and the result is the ellipsis alone. Rounding mid up ends the loop when
    // low is high − 1: with 10 characters, the first probe keeps 5.
    int low = 0, high = text_.size() - 1;
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (lineCount(cut(mid), width) <= maxLines_)
            low = mid;
        else
            high = mid - 1;
    }
    const QString result = cut(low);
    *lines = qMin(maxLines_, lineCount(result, width));
    return result;
}

QString ElidedLabel::shownText() const
{
    int lines = 0;
    // Fitted to the current width, the same one paintEvent lays out at.
    return fitted(width(), &lines);
}

int ElidedLabel::heightForWidth(int width) const
{
    int lines = 0;
    // The fitted text is laid out again for its real pixel height, since fallback fonts can be
    // taller than the label's font. The height is never less than one line of the font.
    QTextLayout layout(fitted(width, &lines), font());
    qreal height = 0;
    layOut(layout, qMax(1, width), &height);
    return qMax(fontMetrics().height(), qCeil(height));
}

QSize ElidedLabel::sizeHint() const
{
    // The natural single-line width plus 2 px, capped at 420 so a long path asks to wrap instead
    // of widening the dialog; the height follows that width.
    const int width = qMin(fontMetrics().horizontalAdvance(text_) + 2, 420);
    return QSize(width, heightForWidth(width));
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Only about six average characters by one line, so layouts may squeeze it hard;
    // keepRoomForLines then restores the height the wrapped lines need.
    return QSize(fontMetrics().averageCharWidth() * 6, fontMetrics().lineSpacing());
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A new width changes the line count and whether the text is cut, so both the minimum height
    // and the tooltip are recomputed.
    keepRoomForLines();
    updateTip();
}

void ElidedLabel::keepRoomForLines()
{
    // Layouts that shrink items toward their minimum must still leave room for every line.
    if (width() <= 0)
        return;
    const int needed = heightForWidth(width());
    // Setting it only when it differs avoids a layout request when nothing changed.
    if (minimumHeight() != needed)
        setMinimumHeight(needed);
}

void ElidedLabel::setToolTipText(const QString& tip)
{
    fixedTip_ = TextUtil::sanitizeForDisplay(tip);
    updateTip();
}

void ElidedLabel::updateTip()
{
    // A fixed tip always wins. Otherwise the full text becomes the tip only when what is drawn
    // differs from it, and an empty tip clears it.
    if (!fixedTip_.isEmpty())
        TextUtil::setPlainToolTip(this, fixedTip_);
    else
        TextUtil::setPlainToolTip(this, shownText() == text_ ? QString() : text_);
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The pen follows foregroundRole, so a label whose role was changed (as TwoLineButton's detail
    // is) draws in that palette colour; by default that is WindowText, which makeSecondary and
    // setTint set.
    painter.setPen(palette().color(foregroundRole()));
    QTextLayout layout(shownText(), font());
    // Laid out at the same clamped width as in heightForWidth, so the drawn lines fill exactly the
    // height reserved for them.
    layOut(layout, qMax(1, width()));
    layout.draw(&painter, QPointF(0, 0));
}

// ---- TwoLineButton

TwoLineButton::TwoLineButton(const QString& title, const QString& detail, bool decorated, QWidget* parent)
    : QPushButton(parent)
{
    // Return never presses this button, even while it has focus.
    setAutoDefault(false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(12);
    if (decorated) {
        auto* icon = new QLabel(this);
        icon->setPixmap(style()->standardIcon(QStyle::SP_MediaPlay).pixmap(20, 20));
        icon->setFixedWidth(20);
        // The child labels let mouse events through, so a press anywhere on them reaches the
        // button.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon, 0, Qt::AlignVCenter);
    }
    auto* column = new QVBoxLayout;
    column->setSpacing(decorated ? 3 : 4);
    // The title shows at most two lines and is cut at the end beyond that.
    title_ = new ElidedLabel(2, Qt::ElideRight, this);
    title_->setText(title);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The detail line (a variant's long codec list) wraps to as many lines as it needs, breaking
    // anywhere; it is never cut.
    detail_ = new ElidedLabel(std::numeric_limits<int>::max(), Qt::ElideRight, this);
    detail_->setText(detail);
    SheetControls::makeCaptionFont(detail_);
    SheetControls::makeSecondary(detail_);
    detail_->setForegroundRole(QPalette::WindowText); // not the button's text colour
    detail_->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(title_);
    column->addWidget(detail_);
    row->addLayout(column, 1);
    if (decorated) {
        auto* chevron = TextUtil::plainLabel(QStringLiteral("\u203A"), this);
        QFont font = chevron->font();
        font.setWeight(QFont::DemiBold);
        chevron->setFont(font);
        SheetControls::makeSecondary(chevron);
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(chevron, 0, Qt::AlignVCenter);
    }
    // Expands across its row, and reports height-for-width so a detail that wraps onto more lines
    // makes the button taller.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The accessible name joins the sanitized title and detail with a full-width comma, so a
    // screen reader reads both.
    setAccessibleName(TextUtil::sanitizeForDisplay(title) + QStringLiteral("，") + TextUtil::sanitizeForDisplay(detail));
}

QSize TwoLineButton::sizeHint() const
{
    // The button's own text is never set, so its hints come from the layout that holds the labels.
    return layout()->sizeHint();
}

QSize TwoLineButton::minimumSizeHint() const
{
    return layout()->minimumSize();
}

int TwoLineButton::heightForWidth(int width) const
{
    // Includes the layout's margins, the 8 px above and below set in the constructor.
    return layout()->totalHeightForWidth(width);
}

// ---- WarningLabel

WarningLabel::WarningLabel(QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(this);
    // The icon is aligned to the top, so it stays beside the first line when the message wraps.
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    row->addWidget(icon, 0, Qt::AlignTop);
    // Up to 12 lines, cut in the middle, so both the start and the end of a long message or path
    // stay visible.
    text_ = new ElidedLabel(12, Qt::ElideMiddle, this);
    SheetControls::makeError(text_);
    row->addWidget(text_, 1);
}

void WarningLabel::setText(const QString& text)
{
    // The accessible name is read back from the label, so it matches the sanitized text that is
    // shown.
    text_->setText(SheetControls::displayLines(text));
    setAccessibleName(text_->text());
}

QString WarningLabel::text() const
{
    return text_->text();
}

// ---- LockedSheet

LockedSheet::LockedSheet(QWidget* content, std::function<void()> escape, QWidget* parent)
    : QDialog(parent), escape_(std::move(escape))
{
    // SetFixedSize pins the dialog to its content's size hint and follows it whenever that hint
    // changes.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    setAccessibleName(content->accessibleName());
}

void LockedSheet::keyPressEvent(QKeyEvent* event)
{
    // Escape is accepted here and never reaches QDialog's own handling. The callback decides what
    // Cancel does; every other key goes to QDialog.
    if (event->matches(QKeySequence::Cancel)) {
        escape_();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
