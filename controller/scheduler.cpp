#include "app_controller.h"

void AppController::schedule()
{
}
