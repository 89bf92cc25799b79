#pragma once

#include <QString>

// Puts a secret on the clipboard (never the primary selection), marked so that clipboard
// managers keep it out of their history. Does nothing without a GUI application.
void copySecretToClipboard(const QString& text);
