#include "controller/app_controller.h"

void AppController::accessPairingKey(PairingKeyProvider)
{
}

void AppController::restartBridge()
{
}

void AppController::closeBrowserDownloadWindow()
{
    publish(m_browserDownloadID, std::nullopt, &AppController::browserDownloadIDChanged);
    m_browserDownloadWindow = nullptr;
}
