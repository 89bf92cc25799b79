#pragma once

// Window tests on an offscreen screen of a chosen size. The offscreen platform's own screen is
// 800 × 800, smaller than the main window's first size, and the window is fitted to its screen
// when it starts.

#include <QByteArray>
#include <QFile>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// Before the application exists: gives the offscreen platform one screen of `size`, or of the
// size in MORVANE_TEST_SCREEN ("1024x600") when that is set. The description lives in `dir`.
// Tests run on another platform (a real display) keep its screens.
inline void useOffscreenScreen(QSize size, const QTemporaryDir& dir)
{
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen")
        return;
    const QList<QByteArray> asked = qgetenv("MORVANE_TEST_SCREEN").split('x');
    if (asked.size() == 2 && asked[0].toInt() > 0 && asked[1].toInt() > 0)
        size = QSize(asked[0].toInt(), asked[1].toInt());
    const QString path = dir.filePath(QStringLiteral("screen.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot describe the test screen in %s", qPrintable(path));
    file.write(QStringLiteral(R"({"screens": [{"name": "OffscreenScreen", "x": 0, "y": 0, "width": %1, "height": %2,
                                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(size.width())
                   .arg(size.height())
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(path));
}

// QTEST_MAIN on an offscreen screen of width × height.
#define MORVANE_TEST_MAIN_ON_SCREEN(TestObject, width, height)                                                        \
    QTEST_MAIN_WRAPPER(TestObject, QTemporaryDir screenDir; useOffscreenScreen(QSize(width, height), screenDir);     \
                       QTEST_MAIN_SETUP())
