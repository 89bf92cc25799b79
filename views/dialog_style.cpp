/*
 * Small helpers that give dialog labels and buttons a common look by changing each widget's own
 * font, palette or default-button flags. The colour helpers return fixed orange and green, and a
 * red taken from the shared state tint.
 */
#include "views/dialog_style.h"

#include "views/logic/row_pieces.h"
#include "views/plain_label.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace DialogStyle {

QLabel* heading(const QString& text, QWidget* parent)
{
    QLabel* label = TextUtil::plainLabel(text, parent);
    QFont font = label->font();
    // Four points above the label's current size, whatever that is at the time of the call.
    font.setPointSizeF(font.pointSizeF() + 4);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setAccessibleName(text);
    return label;
}

void makeSecondary(QLabel* label)
{
    QPalette palette = label->palette();
    // Uses the palette's placeholder colour, so the dimmed text follows the current theme.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

void makeCaption(QLabel* label)
{
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() - 1);
    label->setFont(font);
}

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QColor orange()
{
    return QColor(0xC2, 0x5E, 0x00);
}

QColor green()
{
    return QColor(0x1E, 0x7E, 0x34);
}

// Unlike orange and green, red comes from the shared tint, computed against a default-constructed
// palette.
QColor red()
{
    return tintColor(StateTint::red, QPalette());
}

// The default button is made default but not auto-default, so moving focus to the other button
// does not take over Return.
void makeButtonRow(QPushButton* other, QPushButton* defaultButton)
{
    makePlainButton(other);
    defaultButton->setAutoDefault(false);
    defaultButton->setDefault(true);
}

void makePlainButton(QPushButton* button)
{
    button->setAutoDefault(false);
    button->setDefault(false);
}

} // namespace DialogStyle
