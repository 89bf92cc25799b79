#pragma once

#include "bridge/local_bridge.h"
#include "engine/values/date.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class DesktopShell;
class SystemEvents;
class TransferEngine;
class FolderGrants;
class FolderPicker;
class SupportFolderLock;

// What the controller takes from its surroundings beyond its constructor's own arguments:
// the real ones by default, fakes in tests.
struct ControllerServices {
    std::function<tolvern::Date()> now;
    std::function<std::unique_ptr<SystemEvents>()> makeSystemEvents;
    // Puts a secret (the pairing code) on the clipboard.
    std::function<void(const QString&)> copySecret;
    // Replaces the pairing code ("regenerate"); blocking, called off the main thread.
    std::function<QString()> rotatePairingKey;
    // The browser bridge's port (0 = any free port).
    quint16 bridgePort = LocalBridge::kDefaultPort;
    std::shared_ptr<TransferEngine> engine;
    std::shared_ptr<DesktopShell> desktop;
    // Grants to download folders and the picker that chooses them. The picker is a window's
    // dialog, handed in by main(); without one, choosing a folder does nothing.
    std::shared_ptr<FolderGrants> folderGrants;
    std::shared_ptr<FolderPicker> folderPicker;
    // The application's claim on the support folder, confirmed before each write of the
    // records there (none: nothing is confirmed). It outlives the controller.
    SupportFolderLock* supportLock = nullptr;
    // How long quitting waits for transfers to stop and save their checkpoints.
    std::chrono::milliseconds quitWait{1000};

    static ControllerServices defaults();
    // Gives every member left empty its real default.
    void fillMissing();
};
