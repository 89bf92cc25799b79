#pragma once

#include "controller/app_controller.h"

#include <QString>
#include <functional>
#include <memory>

class FolderPicker;

// A controller on `support` as a first start finds it (or as earlier runs left it): no
// folder is authorised by the test, the engine is scripted, the folder picker is `picker`
// and the pairing code goes to `copySecret`. Not launched.
std::unique_ptr<AppController> makeDialogController(const QString& support,
                                                    std::shared_ptr<FolderPicker> picker = {},
                                                    std::function<void(const QString&)> copySecret = {});

// Leaves `support` as a run that kept its grant for `folder` but not which folder it had chosen:
// the next start asks for the folder back and cannot name the original one.
void storeGrantWithoutChosenFolder(const QString& support, const QString& folder);
