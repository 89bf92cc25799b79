#pragma once

#include "controller/app_controller.h"

#include <QString>
#include <memory>

class FolderPicker;

// The whole-application tests' surroundings: the Fusion style, and no proxy between the engine
// and the local server.
void useEndToEndEnvironment();

// A launched controller over the real engine, keeping its state in `support` and asking
// `picker` for folders; pairing, browser windows and media refreshes are the defaults.
std::unique_ptr<AppController> launchedController(const QString& support, std::shared_ptr<FolderPicker> picker);
