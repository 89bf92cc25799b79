#include "controller/app_controller.h"

bool AppController::admitsInspection(const DownloadRow&, tolvern::Date) const
{
    return false;
}

void AppController::inspectVariants(const DownloadRow&)
{
}

void AppController::showNextChoice()
{
}
