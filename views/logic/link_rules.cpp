/*
 * Parses a typed link strictly after trimming it, and refuses text without a scheme.
 */
#include "views/logic/link_rules.h"

namespace LinkRules {

std::optional<QUrl> parseLink(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace LinkRules
