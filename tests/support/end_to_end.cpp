/*
 * Prepares the surroundings of the whole-application tests and builds a launched controller over
 * the real transfer engine.
 */
#include "support/end_to_end.h"

#include "controller/transfer_engine.h"
#include "support/job_fixtures.h"

#include <QApplication>
#include <QStyleFactory>

void useEndToEndEnvironment()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Set in both spellings, since tools read either one, so requests to the local server skip any
    // proxy.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    qputenv("no_proxy", "127.0.0.1,localhost");
}

std::unique_ptr<AppController> launchedController(const QString& support, std::shared_ptr<FolderPicker> picker)
{
    ControllerServices services = testServices();
    services.engine = makeEngineTransfers();
    services.folderPicker = std::move(picker);
    auto controller = std::make_unique<AppController>(
        support, false, AppController::defaultPairingKeyProvider(), AppController::defaultBrowserDownloadPresenter(),
        AppController::defaultMediaRefresher(), services);
    controller->launch();
    return controller;
}
