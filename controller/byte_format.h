#pragma once

#include <QString>
#include <optional>

// Byte counts as the desktop shows file sizes: decimal units (1 KB = 1000 bytes), no
// fraction for bytes and KB, one digit for MB, two from GB on, trailing zeros dropped
// ("999 字节", "2 KB", "1.5 MB", "1.23 GB").
QString formatByteCount(qint64 bytes);

// A transfer speed as "<byte count>/秒"; nothing for a speed that is not a positive finite
// number below 2^63.
std::optional<QString> formatSpeed(double bytesPerSecond);
