#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Controls under `root` (buttons, fields, pickers, editors) that have no accessible name,
// described by class and object name.
QStringList unnamedControls(QWidget* root);

// Texts of every label under `root` that could render rich text.
QStringList richTextLabels(QWidget* root);

// Sends a key press and release to the widget that has focus in `window` (or the window).
void pressKey(QWidget* window, int key);
