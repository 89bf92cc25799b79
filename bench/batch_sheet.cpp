// The batch sheet with 100,000 pasted lines: the main thread's work for each keystroke typed
// at the end of the text, the time until the counts follow once typing pauses, and the cost of
// pressing "加入队列". Usage: bench_batch_sheet [lines] (100000 by default).

#include "support/controller_fixture.h"
#include "views/batch_download_sheet.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Types `keys` characters at the end of the editor, one event-loop pass each, and reports the
// main thread's CPU time per keystroke.
void typeAtEnd(BatchDownloadSheet& sheet, int keys, const char* what)
{
    sheet.editor()->moveCursor(QTextCursor::End);
    std::vector<double> cpu;
    for (int i = 0; i < keys; ++i) {
        const double before = threadCpuMs();
        QTest::keyClick(sheet.editor(), Qt::Key_A);
        QCoreApplication::processEvents();
        cpu.push_back(threadCpuMs() - before);
    }
    std::printf("%s: per keystroke p50 %.2f ms, p99 %.2f ms, max %.2f ms of main-thread CPU (%d keys)\n", what,
                percentile(cpu, 0.5), percentile(cpu, 0.99), *std::max_element(cpu.begin(), cpu.end()), keys);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const int lines = argc > 1 ? std::max(1, atoi(argv[1])) : 100000;

    ControllerFixture f;
    BatchDownloadSheet sheet(*f.controller, std::nullopt, QStringLiteral("默认"));
    sheet.show();
    if (!QTest::qWaitForWindowExposed(&sheet))
        return 1;

    QString text;
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("https://files%1.example.com/pub/set-%2/file-%3.zip\n").arg(i % 13).arg(i % 97).arg(i);
    const QString expected = QStringLiteral("已输入 %1 / 200 条").arg(lines);

    // The paste.
    QElapsedTimer clock;
    clock.start();
    double before = threadCpuMs();
    sheet.editor()->setPlainText(text);
    QCoreApplication::processEvents();
    const double pasteCpu = threadCpuMs() - before;
    while (sheet.countLabel()->text() != expected && clock.elapsed() < 60000)
        QTest::qWait(5);
    std::printf("%d lines pasted: %.0f ms of main-thread CPU for the paste, counts shown after %.0f ms\n", lines,
                pasteCpu, double(clock.nsecsElapsed()) / 1e6);

    typeAtEnd(sheet, 100, "typing at the end");

    // The counts once typing pauses.
    clock.restart();
    before = threadCpuMs();
    const QString typed = QStringLiteral("已输入 %1 / 200 条").arg(lines + 1);
    QCoreApplication::processEvents();
    while (sheet.countLabel()->text() != typed && clock.elapsed() < 60000)
        QTest::qWait(5);
    std::printf("counts after the last keystroke: %.0f ms (main-thread CPU meanwhile %.1f ms)\n",
                double(clock.nsecsElapsed()) / 1e6, threadCpuMs() - before);

    // "加入队列" pressed with the text as it is (too many lines: refused with a message).
    before = threadCpuMs();
    QMetaObject::invokeMethod(&sheet, "addBatch");
    std::printf("pressing 加入队列: %.1f ms of main-thread CPU (%s)\n", threadCpuMs() - before,
                qPrintable(sheet.feedbackLabel()->text()));

    // The worst short text counted at every keystroke: one character a line.
    sheet.editor()->setPlainText(QString());
    QCoreApplication::processEvents();
    QString shortLines;
    while (shortLines.size() < 16000)
        shortLines += QStringLiteral("a\n");
    sheet.editor()->setPlainText(shortLines);
    QCoreApplication::processEvents();
    typeAtEnd(sheet, 50, "typing in 8,000 one-letter lines");
    return 0;
}
