/*
 * Hands out the single AppSignals object, built on first use and shared by every caller.
 */
#include "views/app_signals.h"

AppSignals& AppSignals::instance()
{
    static AppSignals signals_;
    return signals_;
}
