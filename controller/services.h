#pragma once

#include "engine/date.h"

#include <QString>
#include <functional>
#include <memory>

class DesktopShell;
class SystemEvents;
class TransferEngine;

// What the controller takes from its surroundings beyond its constructor's own arguments:
// the real ones by default, fakes in tests.
struct ControllerServices {
    std::function<tolvern::Date()> now;
    std::function<std::unique_ptr<SystemEvents>()> makeSystemEvents;
    // Puts a secret (the pairing code) on the clipboard.
    std::function<void(const QString&)> copySecret;
    std::shared_ptr<TransferEngine> engine;
    std::shared_ptr<DesktopShell> desktop;

    static ControllerServices defaults();
};
