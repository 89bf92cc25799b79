#pragma once

#include <QList>
#include <QString>
#include <optional>

// The repeat rules a user can pick, in menu order: none, daily, weekly.
struct RepeatOption {
    std::optional<QString> rule;
    QString title;
};

inline QList<RepeatOption> repeatOptions()
{
    return {{std::nullopt, QStringLiteral("不重复")},
            {QStringLiteral("daily"), QStringLiteral("每天")},
            {QStringLiteral("weekly"), QStringLiteral("每周")}};
}
