#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the batch sheet derives from its text; nothing is cached, the view asks each time.
namespace BatchRules {

inline constexpr int kMaxLines = 200;

// The link lines: the text split at every line break (U+000A to U+000D, U+0085, U+2028,
// U+2029), each piece trimmed of white space, empty pieces dropped. Order and repeats kept.
QStringList linkLines(const QString& text);

// How many link lines the text holds, counting no further than `limit`.
int lineCountUpTo(const QString& text, int limit);

// An http or https link (scheme in any letter case) that the URL parser accepts.
bool isAcceptableLink(const QString& line);

struct Counts {
    int lines = 0;
    int invalid = 0;
    // Lines minus distinct lines, comparing canonically equivalent texts as equal.
    int duplicates = 0;
};
Counts count(const QString& text);

// "已输入 N / 200 条", then the orange parts (empty when zero).
QString lineCountText(const Counts& counts);
QString invalidText(const Counts& counts);
QString duplicateText(const Counts& counts);

// "加入队列": 1 to 200 lines, none invalid, and not the text just added.
bool canAdd(const Counts& counts, const QString& text, const std::optional<QString>& submittedText);

// "完成" once the current text was added, "取消" otherwise.
QString closeTitle(const QString& text, const std::optional<QString>& submittedText);

// The message after `added` new jobs from `lineCount` lines.
QString addedFeedback(int lineCount, int added);
inline QString tooManyLinesFeedback() { return QStringLiteral("一次最多添加 200 条链接。"); }
// Success messages start with "已加入" and are shown in green, the rest in red.
bool isSuccessFeedback(const QString& feedback);

} // namespace BatchRules
