#include "controller/app_controller.h"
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
                             AppController::defaultBrowserDownloadPresenter(), AppController::defaultMediaRefresher());
    MorvaneApp shell(controller);
    shell.show();
    return app.exec();
}
