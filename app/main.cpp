#include "app/single_instance.h"
#include "controller/app_controller.h"
#include "controller/support_lock.h"
#include "views/browser_download_window.h"
#include "views/dialog_folder_picker.h"
#include "views/morvane_app.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setOrganizationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // One process per support folder. The lock is never released by hand: the kernel drops it
    // when the process has ended, after any transfer still stopping at quitting.
    auto* lock = new SupportFolderLock(SupportFolderLock::acquire(AppController::defaultSupportDirectory()));
    if (!admitOnlyInstance(*lock))
        return 1;

    ControllerServices services;
    services.folderPicker = std::make_shared<DialogFolderPicker>();
    services.supportLock = lock;
    AppController controller(std::nullopt, true, AppController::defaultPairingKeyProvider(),
                             [](AppController& c) { BrowserDownloadWindow::present(c); }, AppController::defaultMediaRefresher(),
                             std::move(services));
    MorvaneApp shell(controller);
    shell.show();
    const int code = app.exec();
    // Browser-download windows read the controller until they go: they go first.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<BrowserDownloadWindow*>(window))
            delete window;
    return code;
}
