/*
 * Supplies Date::now by reading the system clock in microseconds and converting from Unix seconds.
 */
#include "engine/values/date.h"

#include <chrono>

namespace tolvern {

Date Date::now()
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnix(double(us) / 1e6);
}

} // namespace tolvern
