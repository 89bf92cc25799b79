#include "app/single_instance.h"
#include "controller/app_controller.h"
#include "controller/support_lock.h"
#include "views/main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));

    // One process per support folder. The lock is never released by hand: the kernel drops it
    // when the process has ended, after any transfer still stopping at quitting.
    const auto* lock = new SupportFolderLock(SupportFolderLock::acquire(AppController::defaultSupportDirectory()));
    if (!admitOnlyInstance(*lock))
        return 1;

    AppController controller(std::nullopt, true, AppController::defaultPairingKeyProvider(),
                             AppController::defaultBrowserDownloadPresenter(), AppController::defaultMediaRefresher());
    MainWindow window(controller);
    window.show();
    return app.exec();
}
