#include "main_window.h"

#include "controller/app_controller.h"

#include <QLabel>
#include <QShowEvent>

MainWindow::MainWindow(AppController& controller, QWidget* parent) : QMainWindow(parent), controller_(controller)
{
    setWindowTitle(QStringLiteral("Morvane"));
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    auto refresh = [this, label] {
        label->setText(QStringLiteral("%1 个任务").arg(controller_.jobs().size()));
    };
    connect(&controller_, &AppController::jobsChanged, label, refresh);
    refresh();
    setCentralWidget(label);
    resize(960, 600);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    controller_.launch();
}
