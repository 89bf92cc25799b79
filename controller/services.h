#pragma once

#include "engine/date.h"

#include <QString>
#include <functional>
#include <memory>

class SystemEvents;

// What the controller takes from its surroundings beyond its constructor's own arguments:
// the real ones by default, fakes in tests.
struct ControllerServices {
    std::function<tolvern::Date()> now;
    std::function<std::unique_ptr<SystemEvents>()> makeSystemEvents;
    // Puts a secret (the pairing code) on the clipboard.
    std::function<void(const QString&)> copySecret;

    static ControllerServices defaults();
};
