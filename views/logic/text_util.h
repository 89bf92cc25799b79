#pragma once

#include <QString>
#include <QStringList>

// Text rules every view shares.
namespace TextUtil {

// Canonically equivalent texts are equal (both sides composed, then compared).
bool sameText(const QString& a, const QString& b);

// Case-insensitive containment after composing both sides; an empty needle matches all.
bool containsText(const QString& haystack, const QString& needle);

// A text shown on a button, action or menu item: '&' stays a visible ampersand instead of
// becoming a keyboard mnemonic.
QString escapeMnemonic(const QString& text);

// Control and format characters (line breaks, bidi overrides, zero-width marks) replaced by
// U+FFFD, so outside text cannot fake what it shows.
QString sanitizeForDisplay(const QString& text);

// The tooltip markup that shows `text` exactly, spaces and line breaks included (Qt takes a
// tooltip that looks like markup for rich text, and shows entities of one that does not
// literally). Empty text gives no tooltip. Markup is for the eye only: widgets take a tooltip
// through TextUtil::setPlainToolTip (views/plain_label.h), which gives a screen reader `text`
// itself, and an item's description role holds `text` beside its tooltip role.
QString plainToolTip(const QString& text);

} // namespace TextUtil
