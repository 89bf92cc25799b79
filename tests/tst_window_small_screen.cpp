// The main window started on a small screen (1024 × 768; once more at 1024 × 600): it lies in
// the screen's free area, as large as the screen lets it and never below its minimum, whether
// it opens for the first time or comes back at a size kept on a larger screen; the details
// sheet kept on in a narrow window opens again at start, and every sheet lies inside the window.

#include "support/offscreen_screen.h"
#include "support/window_fixture.h"
#include "views/download_queue_view.h"
#include "views/logic/sheet_order.h"
#include "views/sheet_presenter.h"
#include "views/window_toolbar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDataStream>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

Q_DECLARE_METATYPE(std::optional<SheetKind>)

namespace {

const QString kGeometryKey = QStringLiteral("Morvane.windowGeometry");

QString text(const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QRect globalRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

// What a user would find cut off by the screen's edges: the window's frame (its title bar and
// close button), the search field, the table's last column.
QStringList pastTheScreen(MainWindow& w)
{
    const QRect area = w.screen()->availableGeometry();
    QStringList out;
    const auto check = [&](const QString& what, const QRect& r) {
        if (!area.contains(r))
            out << QStringLiteral("%1 at %2 past %3").arg(what, text(r), text(area));
    };
    check(QStringLiteral("window"), w.frameGeometry());
    check(QStringLiteral("search field"), globalRect(w.searchField()));
    QTableView* table = w.queueView()->tableView();
    if (table->isVisible()) {
        QHeaderView* header = table->horizontalHeader();
        const int last = header->count() - 1;
        check(QStringLiteral("last column"),
              QRect(header->mapToGlobal(QPoint(header->sectionViewportPosition(last), 0)),
                    QSize(header->sectionSize(last), header->height())));
    }
    return out;
}

// The window is never smaller than its minimum: its content at least 760 × 520.
void checkMinimum(MainWindow& w)
{
    const QSize content = w.centralWidget()->size();
    QVERIFY2(content.width() >= 760 && content.height() >= 520, qPrintable(QStringLiteral("%1x%2").arg(content.width()).arg(content.height())));
}

// The open sheet lies inside the window.
void checkSheetInside(MainWindow& w)
{
    QDialog* sheet = w.sheetPresenter()->openSheet();
    QVERIFY(sheet);
    QTRY_VERIFY(sheet->isVisible());
    QVERIFY2(w.frameGeometry().contains(sheet->frameGeometry()),
             qPrintable(QStringLiteral("sheet %1 outside window %2").arg(text(sheet->frameGeometry()), text(w.frameGeometry()))));
}

// A geometry as Qt keeps it, marked as kept on a screen `width` pixels wide.
QByteArray keptOnScreenOfWidth(QByteArray kept, qint32 width)
{
    QDataStream in(kept);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0, minor = 0;
    QRect frame, normal;
    qint32 screen = 0;
    quint8 maximized = 0, fullScreen = 0;
    in >> magic >> major >> minor >> frame >> normal >> screen >> maximized >> fullScreen;
    const qint64 at = in.device()->pos();
    QByteArray patched;
    QDataStream out(&patched, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << width;
    return kept.replace(at, patched.size(), patched);
}

} // namespace

class TestWindowSmallScreen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }
    void firstLaunchFitsTheScreen();
    void keptWindowComesBackInside_data();
    void keptWindowComesBackInside();
    void firstRunSheetInsideTheWindow();
    void sheetsOpenedInsideTheWindow();
};

// The first size (1120 × 700 of content) is wider than the screen: the window takes the screen's
// width and no more of its height than it has.
void TestWindowSmallScreen::firstLaunchFitsTheScreen()
{
    WindowFixture t;
    t.f->replaceJobsForTesting({titledJob(QStringLiteral("a.zip"), JobState::running)});
    t.app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&t.w));
    const QRect area = t.w.screen()->availableGeometry();
    QCOMPARE(t.w.frameGeometry().width(), area.width());
    checkMinimum(t.w);
    const QStringList past = pastTheScreen(t.w);
    QVERIFY2(past.isEmpty(), qPrintable(past.join(QStringLiteral("; "))));
}

void TestWindowSmallScreen::keptWindowComesBackInside_data()
{
    QTest::addColumn<QRect>("left");         // the window's place and size when it was closed
    QTest::addColumn<int>("keptScreenWidth"); // 0: this screen's
    QTest::newRow("1400x900 kept on a 1600 px screen") << QRect(50, 40, 1400, 900) << 1600;
    QTest::newRow("1400x900 kept on this screen") << QRect(50, 40, 1400, 900) << 0;
    QTest::newRow("kept inside the screen") << QRect(100, 60, 820, 590) << 0;
    QTest::newRow("kept past the screen's corner") << QRect(500, 400, 820, 590) << 0;
    QTest::newRow("kept off the screen") << QRect(-3000, -2000, 820, 590) << 0;
}

// A window left with the details on (in a column, wide) comes back inside the screen; narrower
// than the column needs, it shows the details as a sheet at start, inside the window.
void TestWindowSmallScreen::keptWindowComesBackInside()
{
    QFETCH(QRect, left);
    QFETCH(int, keptScreenWidth);
    WindowFixture t;
    const DownloadRow a = titledJob(QStringLiteral("a.zip"), JobState::running);
    t.f->replaceJobsForTesting({a});
    t.app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&t.w));
    t.w.move(left.topLeft());
    t.w.resize(left.size());
    QTRY_COMPARE(t.w.size(), left.size());
    t.w.setSelectedID(a.id);
    QTest::keyClick(&t.w, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QTRY_VERIFY(t.w.showingInspector());
    const QRect closed = t.w.frameGeometry();
    const QRect closedContent = t.w.geometry();
    QVERIFY(t.w.close());
    if (keptScreenWidth)
        t.settings.setValue(kGeometryKey, keptOnScreenOfWidth(t.settings.value(kGeometryKey).toByteArray(), keptScreenWidth));

    MorvaneApp again(*t.f.controller, &t.settings);
    MainWindow& w = *again.window();
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect area = w.screen()->availableGeometry();
    const QSize frame = w.frameGeometry().size() - w.size();
    const QSize minimumFrame = w.minimumSizeHint() + frame;
    if (minimumFrame.height() <= area.height()) {
        const QStringList past = pastTheScreen(w);
        QVERIFY2(past.isEmpty(), qPrintable(past.join(QStringLiteral("; "))));
    } else {
        // Not even its minimum fits: it starts at the area's corner.
        QCOMPARE(w.frameGeometry().topLeft(), area.topLeft());
    }
    checkMinimum(w);
    // As large as it was where that fits; exactly where it was when it lay in the area.
    if (area.width() >= left.width() + frame.width() && area.height() >= left.height() + frame.height())
        QCOMPARE(w.size(), left.size());
    if (area.contains(closed))
        QCOMPARE(w.geometry(), closedContent);
    QVERIFY(w.showingInspector());
    QTRY_COMPARE(w.sheetPresenter()->openKind(), std::optional(SheetKind::inspector));
    checkSheetInside(w);
}

// A first start without a folder opens the first-run sheet, inside the window.
void TestWindowSmallScreen::firstRunSheetInsideTheWindow()
{
    WindowFixture t;
    t.app.reset();
    t.f.controller.reset();
    QDir(t.f.support).removeRecursively();
    t.f.start();
    t.app = std::make_unique<MorvaneApp>(*t.f.controller, &t.settings);
    MainWindow& w = *t.app->window();
    t.app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_COMPARE(w.sheetPresenter()->openKind(), std::optional(SheetKind::firstRun));
    checkSheetInside(w);
}

// The sheets a user opens, from the keyboard and from the "更多" menu, lie inside the window too:
// the settings, taller than a low screen's window, as tall as the window.
void TestWindowSmallScreen::sheetsOpenedInsideTheWindow()
{
    WindowFixture t;
    t.app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&t.w));
    QTest::keyClick(&t.w, Qt::Key_N, Qt::ControlModifier);
    QTRY_COMPARE(t.w.sheetPresenter()->openKind(), std::optional(SheetKind::newDownload));
    checkSheetInside(t.w);
    QTest::keyClick(t.w.sheetPresenter()->openSheet(), Qt::Key_Escape);
    QTRY_COMPARE(t.w.sheetPresenter()->openKind(), std::nullopt);

    QAccessibleInterface* more = QAccessible::queryAccessibleInterface(t.w.windowToolbar()->moreButton());
    QAccessibleInterface* menu = more->child(0);
    QVERIFY(menu);
    QAccessibleInterface* settings = nullptr;
    for (int i = 0; i < menu->childCount(); ++i)
        if (menu->child(i)->text(QAccessible::Name) == QStringLiteral("设置…"))
            settings = menu->child(i);
    QVERIFY(settings && settings->actionInterface());
    settings->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(t.w.sheetPresenter()->openKind(), std::optional(SheetKind::settings));
    checkSheetInside(t.w);
}

MORVANE_TEST_MAIN_ON_SCREEN(TestWindowSmallScreen, 1024, 768)
#include "tst_window_small_screen.moc"
