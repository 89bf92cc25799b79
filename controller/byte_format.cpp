/*
 * Turns signed byte counts into short decimal-unit texts and speeds into per-second texts. The
 * sign is handled apart from the magnitude, and formatSpeed truncates the rate to whole bytes
 * before formatting it.
 */
#include "byte_format.h"

#include <cmath>

QString formatByteCount(qint64 bytes)
{
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    const bool negative = bytes < 0;
    // The magnitude as a double: exact enough for three significant digits.
    const double magnitude = negative ? -double(bytes) : double(bytes);
    const QString sign = negative ? QStringLiteral("-") : QString();
    if (magnitude < 1000)
        return sign + QString::number(qint64(magnitude)) + QStringLiteral(" 字节");

    double scaled = magnitude;
    for (int unit = 0; unit < 6; ++unit) {
        scaled /= 1000;
        const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        QString text = QString::number(scaled, 'f', digits);
        // Rounding can reach 1000 in the current unit, so the next unit is tried: 999999 bytes
        // gives "1000" KB, then "1.0", trimmed to "1 MB". EB keeps whatever it gets.
        if (text.toDouble() >= 1000 && unit < 5)
            continue;
        if (text.contains(QLatin1Char('.'))) {
            while (text.endsWith(QLatin1Char('0')))
                text.chop(1);
            if (text.endsWith(QLatin1Char('.')))
                text.chop(1);
        }
        return sign + text + QLatin1Char(' ') + QLatin1String(units[unit]);
    }
    return {};
}

std::optional<QString> formatSpeed(double bytesPerSecond)
{
    // Keeping the value below 2^63 lets the qint64 cast cannot overflow.
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond <= 0 || bytesPerSecond >= 9223372036854775808.0)
        return std::nullopt;
    return formatByteCount(qint64(bytesPerSecond)) + QStringLiteral("/秒");
}
