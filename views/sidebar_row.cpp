/*
 * Draws and drives the sidebar's rows and the column that holds them. SidebarRow is a
 * QAbstractButton that paints its own highlight, chevron, symbol, count and elided title. It keeps
 * its trailing button at its right edge and reports selection and expansion changes to assistive
 * tools. SidebarList filters the events of each widget passed to addFocusable. Whichever of them
 * gains focus becomes the single Tab stop, and Up, Down, Home and End move focus among the shown,
 * enabled ones in drawing order. The accessibility factory is installed when the first SidebarList
 * is built.
 */
#include "views/sidebar_row.h"

#include "views/job_delegates.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>
#include <algorithm>

namespace {

constexpr int kInset = 6;        // between the column's edge and a row's highlight
constexpr int kPadding = 8;      // inside the highlight
// Square pixel sides. kButtonSize is the trailing button's fixed width and height, set in
// setTrailingButton and reserved in sizeHint.
constexpr int kSymbolSize = 16;
constexpr int kChevronSize = 10;
constexpr int kButtonSize = 22;

// Counts, chevrons and group titles use the palette's placeholder colour, so they dim against the
// window text and follow the theme.
QColor secondaryColor(const QWidget* w) { return w->palette().color(QPalette::PlaceholderText); }

// What a screen reader meets: a list item that is selected (the section shown, the queue
// filter) or expanded (a group), chosen by a press. A queue row offers its button's action by
// the button's name ("暂停默认队列"), and the button itself is the row's child.
class SidebarRowAccessible : public QAccessibleWidget {
public:
    explicit SidebarRowAccessible(SidebarRow* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

    QString text(QAccessible::Text t) const override
    {
        // A name set on the widget wins. Otherwise the row's title is used, so the row is named
        // even though the button's own text stays empty.
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? row()->title() : name;
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // Groups report only expandable, expanded and collapsed. Sections and queue rows report
        // only selectable and selected.
        if (row()->kind() == SidebarRow::Kind::group) {
            s.expandable = true;
            s.expanded = row()->isExpanded();
            s.collapsed = !row()->isExpanded();
        } else {
            s.selectable = true;
            s.selected = row()->isSelected();
        }
        return s;
    }

    QStringList actionNames() const override
    {
        // A disabled row offers no action. Otherwise the press comes first, then the trailing
        // button's accessible name as a second action, then the base class's list.
        QStringList names;
        if (!widget()->isEnabled())
            return names;
        names << pressAction();
        if (const QToolButton* button = shownButton())
            names << button->accessibleName();
        return names + QAccessibleWidget::actionNames();
    }

    QString localizedActionName(const QString& name) const override
    {
        const QToolButton* button = shownButton();
        // The button's action name is already the spoken label, so it is returned unchanged; any
        // other name goes to the base class.
        return button && name == button->accessibleName() ? name : QAccessibleWidget::localizedActionName(name);
    }

    void doAction(const QString& name) override
    {
        if (!widget()->isEnabled())
            return;
        // The press clicks the row itself, so a group toggles and other rows emit clicked. The
        // button's name clicks the button.
        QToolButton* button = shownButton();
        if (name == pressAction())
            row()->click();
        else if (button && name == button->accessibleName())
            button->click();
        else
            QAccessibleWidget::doAction(name);
    }

    // No key is advertised for any action.
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    SidebarRow* row() const { return static_cast<SidebarRow*>(widget()); }
    // A trailing button counts only while it exists, is enabled and has an accessible name;
    // otherwise the row offers no second action.
    QToolButton* shownButton() const
    {
        QToolButton* button = row()->trailingButton();
        return button && button->isEnabled() && !button->accessibleName().isEmpty() ? button : nullptr;
    }
};

// Matches by the exact class name. Returning nullptr leaves every other object to the default
// interfaces.
QAccessibleInterface* sidebarAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("SidebarRow"))
        return new SidebarRowAccessible(static_cast<SidebarRow*>(object));
    if (className == QLatin1String("SidebarList"))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::List);
    return nullptr;
}

} // namespace

// ---- SidebarRow

SidebarRow::SidebarRow(Kind kind, const QString& title, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), title_(title)
{
    // Entering and leaving the row repaints it, so the hover fill drawn in paintEvent follows the
    // mouse.
    setAttribute(Qt::WA_Hover);
    // Rows start out of the Tab chain; SidebarList raises one of them to StrongFocus as the tab
    // stop.
    setFocusPolicy(Qt::ClickFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Return, Space and an assistive press all go through click, so each of them toggles a group
    // as well.
    if (kind_ == Kind::group)
        connect(this, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
}

void SidebarRow::setSymbol(Symbol symbol)
{
    symbol_ = symbol;
    update();
}

void SidebarRow::setDetail(const QString& text)
{
    // An unchanged count skips the repaint, since counts are set again on every refresh.
    if (detail_ == text)
        return;
    detail_ = text;
    update();
}

void SidebarRow::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    // A selected queue row draws its title semibold, which widens sizeHint, so the layout must ask
    // again.
    updateGeometry();
    update();
    // Only the selected flag is marked, telling assistive tools which part of the state changed.
    QAccessible::State changed;
    changed.selected = true;
    announce(changed);
}

void SidebarRow::setExpanded(bool expanded)
{
    if (expanded_ == expanded)
        return;
    expanded_ = expanded;
    update();
    QAccessible::State changed;
    changed.expanded = true;
    // Both flags flip together, so both are marked as changed.
    changed.collapsed = true;
    announce(changed);
    Q_EMIT expandedChanged(expanded_);
}

void SidebarRow::announce(QAccessible::State changed)
{
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void SidebarRow::setIndent(int pixels)
{
    indent_ = pixels;
    update();
}

void SidebarRow::setTrailingButton(QToolButton* button)
{
    trailing_ = button;
    // The row becomes the button's parent and so owns it. Calling resizeEvent with nullptr places
    // the button at once and skips the base handler, which needs a real event.
    button->setParent(this);
    button->setFixedSize(kButtonSize, kButtonSize);
    button->show();
    resizeEvent(nullptr);
}

QFont SidebarRow::titleFont() const
{
    QFont f = font();
    // Group headers use the caption font in semibold; a queue row is semibold only while selected.
    if (kind_ == Kind::group) {
        f = JobFonts::caption(f);
        f.setWeight(QFont::DemiBold);
    } else if (kind_ == Kind::queue && selected_) {
        f.setWeight(QFont::DemiBold);
    }
    return f;
}

QSize SidebarRow::sizeHint() const
{
    const QFontMetrics fm(titleFont());
    // Height is the largest of symbol plus 8, text plus 8 and, with a button, 24. For a 16-pixel
    // font height this gives 24 in each case. The width leaves out the chevron, count and button.
    const int height = std::max({kSymbolSize + 8, fm.height() + 8, trailing_ ? kButtonSize + 2 : 0});
    return {kInset * 2 + kPadding * 2 + indent_ + kSymbolSize + fm.horizontalAdvance(title_), height};
}

QSize SidebarRow::minimumSizeHint() const
{
    // Only the symbol is guaranteed room, so the title can elide down to nothing.
    return {kInset * 2 + kPadding * 2 + kSymbolSize, sizeHint().height()};
}

void SidebarRow::resizeEvent(QResizeEvent* event)
{
    if (event)
        QAbstractButton::resizeEvent(event);
    if (trailing_)
        trailing_->move(width() - kInset - 4 - kButtonSize, (height() - kButtonSize) / 2);
}

void SidebarRow::focusInEvent(QFocusEvent* event)
{
    // The focus ring is drawn only for focus that did not come from the mouse; SidebarList's arrow
    // moves use TabFocusReason, so they show it.
    keyboardFocus_ = event->reason() != Qt::MouseFocusReason;
    QAbstractButton::focusInEvent(event);
}

void SidebarRow::keyPressEvent(QKeyEvent* event)
{
    // Space is left to QAbstractButton. Left and Right are consumed on every kind, though only a
    // group acts on them.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        click();
        return;
    case Qt::Key_Right:
    case Qt::Key_Left:
        if (kind_ == Kind::group)
            setExpanded(event->key() == Qt::Key_Right);
        return;
    default:
        QAbstractButton::keyPressEvent(event);
    }
}

void SidebarRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(kInset, 1, -kInset, -1);
    // Only a section gets the solid fill; a selected queue row shows itself through its semibold
    // title.
    const bool highlighted = kind_ == Kind::section && selected_;
    QColor text = palette().color(QPalette::WindowText);
    QColor secondary = secondaryColor(this);
    if (highlighted) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(area, 5, 5);
        text = secondary = palette().color(QPalette::HighlightedText);
    } else if (underMouse() || isDown()) {
        QColor hover = palette().color(QPalette::Highlight);
        // The fill is the highlight colour at alpha 60 while pressed and 28 while hovered.
        hover.setAlpha(isDown() ? 60 : 28);
        painter.setPen(Qt::NoPen);
        painter.setBrush(hover);
        painter.drawRoundedRect(area, 5, 5);
    }
    if (hasFocus() && keyboardFocus_) {
        // On a filled row the ring is darkened by 140 to stand out; darker(100) leaves the colour
        // as it is.
        painter.setPen(QPen(palette().color(QPalette::Highlight).darker(highlighted ? 140 : 100), 1.5));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the 1.5-pixel pen, so the stroke stays inside the fill's outline.
        painter.drawRoundedRect(area.adjusted(0.75, 0.75, -0.75, -0.75), 5, 5);
    }

    // Content is laid out from the left, while the right limit shrinks first to the button, then
    // past the count.
    int x = int(area.left()) + kPadding + indent_;
    int right = int(area.right()) - kPadding;
    if (trailing_)
        right = trailing_->x() - 4;
    const int middle = height() / 2;
    if (kind_ == Kind::group) {
        QStyleOption arrow;
        arrow.initFrom(this);
        arrow.rect = QRect(x, middle - kChevronSize / 2, kChevronSize, kChevronSize);
        arrow.palette.setColor(QPalette::ButtonText, secondary);
        arrow.palette.setColor(QPalette::WindowText, secondary);
        style()->drawPrimitive(expanded_ ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight, &arrow,
                               &painter, this);
        x += kChevronSize + 6;
    }
    if (symbol_) {
        // The symbol takes the highlight colour, except on a filled row, where it takes the
        // highlighted text colour so it stays visible.
        const QColor tint = highlighted ? text : palette().color(QPalette::Highlight);
        painter.drawPixmap(x, middle - kSymbolSize / 2, IconProvider::pixmap(*symbol_, tint, kSymbolSize, devicePixelRatioF()));
        x += kSymbolSize + 6;
    }
    if (!detail_.isEmpty()) {
        painter.setFont(font());
        painter.setPen(secondary);
        // The count is right-aligned in the widget's plain font. With right = 160 and a 20-pixel
        // count, it occupies 140–160 and the title must end at 132.
        const int w = fontMetrics().horizontalAdvance(detail_);
        painter.drawText(QRect(right - w, 0, w, height()), Qt::AlignRight | Qt::AlignVCenter, detail_);
        right -= w + 8;
    }
    const QFont f = titleFont();
    painter.setFont(f);
    painter.setPen(kind_ == Kind::group ? secondary : text);
    // On a very narrow row the width is clamped at 0 and the title elides to nothing.
    const QRect title(x, 0, std::max(0, right - x), height());
    painter.drawText(title, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(f).elidedText(title_, Qt::ElideRight, title.width()));
}

// ---- SidebarList

SidebarList::SidebarList(QWidget* parent) : QWidget(parent)
{
    // A function-local static runs the comma expression once per process, whatever the number of
    // lists built.
    static const bool installed = (QAccessible::installFactory(&sidebarAccessible), true);
    Q_UNUSED(installed);
}

void SidebarList::addFocusable(QWidget* widget)
{
    // A widget re-added while it is the tab stop keeps StrongFocus. Entries whose widgets were
    // deleted are dropped before appending.
    widget->setFocusPolicy(widget == tabStop_ ? Qt::StrongFocus : Qt::ClickFocus);
    widget->installEventFilter(this);
    focusables_.removeAll(nullptr);
    focusables_.append(widget);
}

void SidebarList::setTabStop(QWidget* widget)
{
    if (tabStop_ == widget)
        return;
    // The previous stop drops back to ClickFocus, so Tab enters the column only at the new one.
    // With nullptr, no widget of the list is a tab stop.
    if (tabStop_)
        tabStop_->setFocusPolicy(Qt::ClickFocus);
    tabStop_ = widget;
    if (tabStop_)
        tabStop_->setFocusPolicy(Qt::StrongFocus);
}

QList<QWidget*> SidebarList::shownFocusables() const
{
    QList<QWidget*> shown;
    for (const QPointer<QWidget>& w : focusables_)
        if (w && w->isVisibleTo(this) && w->isEnabled())
            shown << w;
    // In the order they are drawn, a row before its button.
    std::stable_sort(shown.begin(), shown.end(), [this](QWidget* a, QWidget* b) {
        // Sorted by top-left corner, y first. A row at y 100 puts its button at y 101, so the row
        // comes first; equal positions keep insertion order.
        const QPoint pa = a->mapTo(this, QPoint(0, 0)), pb = b->mapTo(this, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return shown;
}

bool SidebarList::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    // Any focus, by mouse or keys, makes that widget the tab stop, so Tab later returns there.
    if (event->type() == QEvent::FocusIn && widget) {
        setTabStop(widget);
    } else if (event->type() == QEvent::Hide && widget == tabStop_ && !widget->isVisibleTo(this)) {
        // A row of a group that closes: the tab stop goes back to the first row shown.
        const QList<QWidget*> shown = shownFocusables();
        setTabStop(shown.isEmpty() ? nullptr : shown.first());
    } else if (event->type() == QEvent::KeyPress && widget) {
        // Keys other than these four go on to the widget as usual.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Up && key != Qt::Key_Down && key != Qt::Key_Home && key != Qt::Key_End)
            return QWidget::eventFilter(watched, event);
        const QList<QWidget*> shown = shownFocusables();
        // With nothing shown the key is still consumed.
        if (shown.isEmpty())
            return true;
        // A widget not among the shown gives −1; Down or Up then lands on index 0. Moves clamp
        // without wrapping: with 5 shown, Down from index 4 stays at 4.
        int index = shown.indexOf(widget);
        if (key == Qt::Key_Home)
            index = 0;
        else if (key == Qt::Key_End)
            index = int(shown.size()) - 1;
        else
            index = std::clamp(index + (key == Qt::Key_Down ? 1 : -1), 0, int(shown.size()) - 1);
        // TabFocusReason makes the target draw its focus ring, and its FocusIn makes it the tab
        // stop.
        shown[index]->setFocus(Qt::TabFocusReason);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
