#pragma once

#include <QString>

class QAction;
class QLabel;
class QWidget;

namespace TextUtil {

// A label that never interprets its text as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// The one way to give a widget a tooltip: the tooltip shows `text` exactly, and a screen reader
// reads that same text as the widget's description (without one Qt reads the tooltip itself,
// markup and all). Empty text leaves neither.
void setPlainToolTip(QWidget* widget, const QString& text);

// The same for an action: its tooltip, and the description of every tool button made for it,
// which takes the action's tooltip but never a description. Call it once the action is in its
// tool bar.
void setPlainToolTip(QAction* action, const QString& text);

} // namespace TextUtil
