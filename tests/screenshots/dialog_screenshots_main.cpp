// Writes PNG renderings of the dialogs for review: dialog_screenshots [folder]
// (QT_QPA_PLATFORM=offscreen works; a CJK font must be installed).

#include "support/dialog_screenshots.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTextStream>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("dialog-screenshots");
    const QStringList files = renderDialogScreenshots(folder);
    QTextStream out(stdout);
    for (const QString& file : files)
        out << file << '\n';
    return files.isEmpty() ? 1 : 0;
}
