#include "controller/app_controller.h"

void AppController::accessPairingKey(PairingKeyProvider)
{
}

void AppController::restartBridge()
{
}
