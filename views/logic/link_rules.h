#pragma once

#include <QChar>
#include <QString>
#include <QUrl>
#include <optional>

// How the dialogs read a link typed by the user.
namespace LinkRules {

// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(QChar c);

// The text trimmed of white space and line breaks at both ends (Unicode category Z, U+0009 to
// U+000D and U+0085), parsed strictly; nothing unless it parses and has a scheme.
std::optional<QUrl> parseLink(const QString& text);

} // namespace LinkRules
