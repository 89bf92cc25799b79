#include "dialog_fixtures.h"

#include "support/fake_engine.h"
#include "support/job_fixtures.h"

std::unique_ptr<AppController> makeDialogController(const QString& support, std::shared_ptr<FolderPicker> picker,
                                                    std::function<void(const QString&)> copySecret)
{
    ControllerServices s = testServices();
    s.engine = std::make_shared<FakeEngine>();
    if (picker)
        s.folderPicker = std::move(picker);
    if (copySecret)
        s.copySecret = std::move(copySecret);
    return std::make_unique<AppController>(support, false, AppController::defaultPairingKeyProvider(),
                                           AppController::defaultBrowserDownloadPresenter(),
                                           AppController::defaultMediaRefresher(), s);
}
