/*
 * Derives what the batch-add sheet shows from its raw text: the link lines, the counts of invalid
 * and duplicate lines, the status texts, whether adding is allowed, and the message after an add.
 * Nothing is stored, so each call works from the text again. count() builds on linkLines() and
 * isAcceptableLink(), and the text helpers and canAdd() read the Counts it returns.
 */
#include "views/logic/batch_rules.h"

#include "engine/values/rules.h"
#include "views/logic/link_rules.h"

#include <QSet>
#include <algorithm>

namespace BatchRules {

QStringList linkLines(const QString& text)
{
    QStringList lines;
    for (const QString& line : tolvern::BatchDownloadParser::lines(text)) {
        const QString piece = line.trimmed();
        if (!piece.isEmpty())
            lines.append(piece);
    }
    return lines;
}

// Scans once and stops as soon as `limit` non-blank lines are seen, so a huge paste is never
// split. Example: "a\n\n b" with limit 200 gives 2, because the blank middle line never sets
// `content`.
int lineCountUpTo(const QString& text, int limit)
{
    int lines = 0;
    bool content = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029) {
            if (content && ++lines >= limit)
                return lines;
            content = false;
        } else if (!c.isSpace()) {
            content = true;
        }
    }
    // The last line has no break after it, so it is added here only if it held a non-space
    // character.
    return std::min(limit, lines + (content ? 1 : 0));
}

bool isAcceptableLink(const QString& line)
{
    const std::optional<QUrl> url = LinkRules::parseLink(line);
    return url && (url->scheme() == QLatin1String("http") || url->scheme() == QLatin1String("https"));
}

Counts count(const QString& text)
{
    const QStringList lines = linkLines(text);
    Counts counts;
    counts.lines = int(lines.size());
    QSet<QString> distinct;
    for (const QString& line : lines) {
        if (!isAcceptableLink(line))
            ++counts.invalid;
        // NFC normalisation turns a precomposed and a decomposed spelling of the same link into
        // one key, so the second counts as a duplicate.
        distinct.insert(line.normalized(QString::NormalizationForm_C));
    }
    counts.duplicates = counts.lines - int(distinct.size());
    return counts;
}

QString lineCountText(const Counts& counts)
{
    return QStringLiteral("已输入 %1 / %2 条").arg(counts.lines).arg(kMaxLines);
}

QString invalidText(const Counts& counts)
{
    return counts.invalid > 0 ? QStringLiteral("%1 条链接格式无效").arg(counts.invalid) : QString();
}

QString duplicateText(const Counts& counts)
{
    return counts.duplicates > 0 ? QStringLiteral("%1 条重复").arg(counts.duplicates) : QString();
}

bool canAdd(const Counts& counts, const QString& text, const std::optional<QString>& submittedText)
{
    // Equality with the last submitted text blocks adding the same paste twice, until the text is
    // edited.
    return counts.lines >= 1 && counts.lines <= kMaxLines && counts.invalid == 0
        && (!submittedText || *submittedText != text);
}

QString closeTitle(const QString& text, const std::optional<QString>& submittedText)
{
    return submittedText && *submittedText == text ? QStringLiteral("完成") : QStringLiteral("取消");
}

QString addedFeedback(int lineCount, int added)
{
    // Example: 5 lines with 3 added gives 2 skipped and the second message; 3 lines with 3 added
    // gives the first.
    const int skipped = lineCount - added;
    if (skipped < 1)
        return QStringLiteral("已加入 %1 条下载任务。").arg(added);
    return QStringLiteral("已加入 %1 条；跳过 %2 条重复链接。").arg(added).arg(skipped);
}

bool isSuccessFeedback(const QString& feedback)
{
    return feedback.startsWith(QStringLiteral("已加入"));
}

} // namespace BatchRules
