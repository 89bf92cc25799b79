/*
 * Lets this start go on only when the support-folder lock admits it. Otherwise it prints the
 * lock's refusal to standard error, and also shows it in a modal warning unless the platform
 * cannot show windows, then answers false.
 */
#include "single_instance.h"

#include "controller/support_lock.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>

bool admitOnlyInstance(const SupportFolderLock& lock)
{
    if (lock.admits())
        return true;
    const QString text = lock.refusal();
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // Where no window can be seen, a dialog would wait for an answer nobody can give.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return false;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Morvane"), text, QMessageBox::Ok);
    // Plain text shows the refusal as written, so angle brackets in a path are not read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setAccessibleName(QStringLiteral("Morvane 无法启动"));
    box.button(QMessageBox::Ok)->setText(QStringLiteral("好"));
    box.button(QMessageBox::Ok)->setAccessibleName(QStringLiteral("好"));
    box.exec();
    return false;
}
