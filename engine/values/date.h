#pragma once

#include <QDateTime>
#include <cmath>

namespace tolvern {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, kept as a double so that
// stored values read back exactly (QDateTime keeps only milliseconds).
struct Date {
    static constexpr double unixOffset = 978307200.0;

    double seconds = 0;

    static Date now();
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - unixOffset}; }
    static Date fromDateTime(const QDateTime& dt) { return fromUnix(double(dt.toMSecsSinceEpoch()) / 1000.0); }

    double unixSeconds() const { return seconds + unixOffset; }
    bool isFinite() const { return std::isfinite(seconds); }
    Date adding(double interval) const { return Date{seconds + interval}; }
    double since(Date other) const { return seconds - other.seconds; }

    friend auto operator<=>(const Date&, const Date&) = default;
};

} // namespace tolvern
