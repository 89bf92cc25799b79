#include "app_controller.h"

void AppController::prepareForSleep()
{
}

void AppController::handleWake()
{
}

void AppController::handlePathUpdate(bool)
{
}
