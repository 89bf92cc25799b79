#pragma once

#include "engine/date.h"

#include <functional>
#include <memory>

class SystemEvents;
class FolderGrants;
class FolderPicker;

// What the controller takes from its surroundings beyond its constructor's own arguments:
// the real ones by default, fakes in tests.
struct ControllerServices {
    std::function<tolvern::Date()> now;
    std::function<std::unique_ptr<SystemEvents>()> makeSystemEvents;
    // Grants to download folders and the picker that chooses them.
    std::shared_ptr<FolderGrants> folderGrants;
    std::shared_ptr<FolderPicker> folderPicker;

    static ControllerServices defaults();
};
