/*
 * Defers the first-run check by one event-loop turn, then reports from the controller's folder
 * whether onboarding is needed.
 */
#include "views/logic/startup_check.h"

#include "controller/app_controller.h"
#include "views/logic/alert_rules.h"

#include <QPointer>
#include <QTimer>

void scheduleStartupCheck(QObject* context, const AppController& controller,
                          std::function<void(bool showingOnboarding)> setShowingOnboarding)
{
    // The QPointer becomes null if the controller is destroyed before the timer fires, so the call
    // is skipped. A destroyed context cancels the timer itself.
    QPointer<const AppController> guard(&controller);
    QTimer::singleShot(0, context, [guard, set = std::move(setShowingOnboarding)] {
        if (guard)
            set(AlertRules::needsOnboarding(guard->directory()));
    });
}
