/*
 * Holds the text rules the views share: comparison and search under Unicode composition, escaping
 * of menu ampersands, replacement of invisible characters, and tooltip markup that shows text
 * literally. Each function is independent and returns a new string or a bool.
 */
#include "views/logic/text_util.h"

#include <QChar>

namespace TextUtil {

bool sameText(const QString& a, const QString& b)
{
    // A precomposed "é" and an "e" followed by a combining accent compare equal after NFC.
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool containsText(const QString& haystack, const QString& needle)
{
    // An empty search matches every text, so a cleared search field filters nothing.
    if (needle.isEmpty())
        return true;
    return haystack.normalized(QString::NormalizationForm_C)
        .contains(needle.normalized(QString::NormalizationForm_C), Qt::CaseInsensitive);
}

QString escapeMnemonic(const QString& text)
{
    QString out = text;
    // Each '&' is doubled, so "A&B" shows as "A&B" instead of underlining B.
    out.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return out;
}

QString sanitizeForDisplay(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (auto it = text.cbegin(); it != text.cend(); ++it) {
        char32_t c = it->unicode();
        // A valid surrogate pair is judged as one code point and either copied whole or replaced
        // by a single U+FFFD.
        if (it->isHighSurrogate() && it + 1 != text.cend() && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            const QChar::Category cat = QChar::category(c);
            if (cat == QChar::Other_Control || cat == QChar::Other_Format)
                out.append(QChar(0xFFFD));
            else
                out.append(QStringView(it, 2));
            ++it;
            continue;
        }
        const QChar::Category cat = QChar::category(c);
        // A surrogate left without its partner is replaced as well.
        if (cat == QChar::Other_Control || cat == QChar::Other_Format || it->isSurrogate())
            out.append(QChar(0xFFFD));
        else
            out.append(*it);
    }
    return out;
}


QString plainToolTip(const QString& text)
{
    // Empty input returns an empty string, which removes the tooltip instead of showing empty
    // markup.
    if (text.isEmpty())
        return {};
    // Always marked up, so Qt never takes the escaped text for plain text.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

} // namespace TextUtil
