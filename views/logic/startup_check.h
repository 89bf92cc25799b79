#pragma once

#include <functional>

class AppController;
class QObject;

// Run when the main window's content is shown: one turn of the event loop later (after the
// controller's start has tried to restore the folder), tells `setShowingOnboarding` whether
// the first-run sheet must open, which it must exactly when no download folder is set.
// Nothing happens when `context` or the controller is gone by then.
void scheduleStartupCheck(QObject* context, const AppController& controller,
                          std::function<void(bool showingOnboarding)> setShowingOnboarding);
