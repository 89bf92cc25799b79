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

// The one way to set a tooltip from outside text: the tooltip shows `text` exactly, spaces and
// line breaks included (Qt takes a tooltip that looks like markup for rich text, and shows
// entities of one that does not literally). Empty text gives no tooltip.
QString plainToolTip(const QString& text);

} // namespace TextUtil
