#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Texts of every label under `root` that could render rich text.
QStringList richTextLabels(QWidget* root);

// Sends a key press and release to the widget that has focus in `window` (or the window).
void pressKey(QWidget* window, int key);

// The text of the tooltip the user sees when hovering `widget` (rendered as Qt renders it:
// markup interpreted when the tip looks like rich text); empty when none shows.
QString shownToolTip(QWidget* widget);
