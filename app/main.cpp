#include "controller/app_controller.h"
#include "views/main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    QApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));

    AppController controller(std::nullopt, true, AppController::defaultPairingKeyProvider(),
                             AppController::defaultBrowserDownloadPresenter(), AppController::defaultMediaRefresher());
    MainWindow window(controller);
    window.show();
    return app.exec();
}
