#pragma once

#include "engine/date.h"

#include <functional>
#include <memory>

class SystemEvents;

// What the controller takes from its surroundings beyond its constructor's own arguments:
// the real ones by default, fakes in tests.
struct ControllerServices {
    std::function<tolvern::Date()> now;
    std::function<std::unique_ptr<SystemEvents>()> makeSystemEvents;

    static ControllerServices defaults();
};
