#include "controller/app_controller.h"
#include "views/browser_download_window.h"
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

    AppController controller(std::nullopt, true, AppController::defaultPairingKeyProvider(),
                             [](AppController& c) { BrowserDownloadWindow::present(c); }, AppController::defaultMediaRefresher());
    MorvaneApp shell(controller);
    shell.show();
    const int code = app.exec();
    // Browser-download windows read the controller until they go: they go first.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<BrowserDownloadWindow*>(window))
            delete window;
    return code;
}
