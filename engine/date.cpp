/*
 * Converts between the wall clock, fractional Unix seconds and UTC QDateTime.
 */
#include "date.h"

#include <QTimeZone>
#include <chrono>

namespace tolvern {

Date Date::now()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Microseconds become fractional seconds.
    return fromUnix(double(us) / 1e6);
}

QDateTime Date::toDateTime() const
{
    // Rounds to the nearest millisecond; for example, 1.5 s becomes 1500 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(unixSeconds() * 1000.0)), Qt::UTC);
}

} // namespace tolvern
