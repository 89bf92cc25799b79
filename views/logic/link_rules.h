#pragma once

#include <QChar>
#include <QString>
#include <QUrl>
#include <optional>

// How the dialogs read a link typed by the user.
namespace LinkRules {

// The text trimmed of white space and line breaks at both ends (Unicode category Z, U+0009 to
// U+000D and U+0085), parsed strictly; nothing unless it parses and has a scheme.
std::optional<QUrl> parseLink(const QString& text);

} // namespace LinkRules
