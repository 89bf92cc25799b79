#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// Looks the dialogs share: headings, secondary and caption texts, status colours, and the
// button row where Return presses only the default button.
namespace DialogStyle {

// A semibold heading, larger than the body font, as plain text.
QLabel* heading(const QString& text, QWidget* parent);
// The secondary (dimmed) text colour.
void makeSecondary(QLabel* label);
// One point smaller than the body font.
void makeCaption(QLabel* label);
void setTextColor(QLabel* label, const QColor& color);

QColor orange();
QColor green();
QColor red();

// `defaultButton` answers Return; no other button becomes default when focused.
void makeButtonRow(QPushButton* other, QPushButton* defaultButton);
// A button that never answers Return.
void makePlainButton(QPushButton* button);

} // namespace DialogStyle
