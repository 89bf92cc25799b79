// The main window and the application shell: filters and title, inspector placement and its
// flag, compact switch, sidebar, the "新建下载…" command, launching once and after the first
// paint, sizes, and names for every control a screen reader reaches.

#include "support/accessibility_walk.h"
#include "support/offscreen_screen.h"
#include "support/widget_checks.h"
#include "support/window_fixture.h"
#include "views/app_signals.h"
#include "views/download_queue_view.h"
#include "views/empty_state_widget.h"
#include "views/job_list_model.h"
#include "views/main_window.h"
#include "views/morvane_app.h"
#include "views/sheet_controls.h"
#include "views/sidebar.h"
#include "views/sidebar_row.h"
#include "views/sheet_presenter.h"
#include "views/task_inspector.h"
#include "views/window_toolbar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

namespace {

using Window = WindowFixture;

DownloadRow job(const QString& title, JobState state, std::optional<QString> queue = std::nullopt)
{
    return titledJob(title, state, std::move(queue));
}

// An assistive tool's default action on the element (what "activate" does in a screen reader).
void activate(QAccessibleInterface* element)
{
    QVERIFY(element && element->actionInterface());
    const QStringList actions = element->actionInterface()->actionNames();
    QVERIFY(!actions.isEmpty());
    element->actionInterface()->doAction(actions.first());
}

// A mouse click in the middle of the element, on the widget that is there.
void clickOn(QAccessibleInterface* element)
{
    QVERIFY(element);
    const QPoint centre = element->rect().center();
    QWidget* target = QApplication::widgetAt(centre);
    QVERIFY(target);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFromGlobal(centre));
}

// The application over a controller not started yet; counts the paints of its window and
// notes whether the controller had started by the first of them.
struct UnlaunchedApp : QObject {
    ControllerFixture f{false};
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat};
    MorvaneApp app{*f.controller, &settings};
    int paints = 0;
    bool bootedAtFirstPaint = false;

    UnlaunchedApp() { qApp->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Paint && widget && widget->window() == app.window() && paints++ == 0)
            bootedAtFirstPaint = f->booted();
        return false;
    }
};

bool shown(QAccessibleInterface* element) { return element && !element->state().invisible; }

QStringList shownTitles(MainWindow& w)
{
    QStringList out;
    auto* proxy = w.queueView()->tableView()->model();
    for (int r = 0; r < proxy->rowCount(); ++r)
        out << proxy->index(r, 0).data().toString();
    return out;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void filtersAndTitle();
    void filteredOutJobStaysSelected();
    void rowCommandsUnderAFilter_data();
    void rowCommandsUnderAFilter();
    void draggingTheSplitterSwitchesTheList();
    void inspectorPlacement_data();
    void inspectorPlacement();
    void inspectorSheetClosesTheFlag_data();
    void inspectorSheetClosesTheFlag();
    void inspectorFlagIsKept();
    void inspectorComesBackWithItsWindow();
    void inspectorShortcutClosesTheSheetToo();
    void longTitleIsCutWithAnEllipsis();
    void showDetailsTurnsInspectorOn();
    void sidebarCountsAndQueues();
    void sidebarQueueChosenWithTheKeyboard();
    void sidebarKeepsTheSectionHighlighted();
    void sidebarThroughTheAccessibleTree();
    void tabLandsOnNamedElements();
    void sidebarStatusLine();
    void newDownloadCommand();
    void qtTextsInChinese();
    void launchesOnce();
    void launchesAfterTheFirstPaint();
    void launchesWhenNeverPainted();
    void sizes();
    void everyControlHasAName();
    void descriptionsReadTheToolTips();
    void moreMenuOpensThroughItsAccessibleActions();
};

void TestMainWindow::initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

void TestMainWindow::filtersAndTitle()
{
    Window t;
    t.f->replaceJobsForTesting({job("clip.mp4", JobState::running), job("notes.pdf", JobState::completed, QStringLiteral("默认")),
                                job("Setup.zip", JobState::completed, QStringLiteral("Work")),
                                job("song.mp3", JobState::failed, QStringLiteral("work"))});
    QCOMPARE(t.w.windowTitle(), QStringLiteral("全部下载"));
    QCOMPARE(shownTitles(t.w), (QStringList{"clip.mp4", "notes.pdf", "Setup.zip", "song.mp3"}));

    // The sidebar's section row narrows the list and names the window.
    activate(QAccessible::queryAccessibleInterface(t.w.sidebar()->sectionRow(DownloadSection::completed)));
    QCOMPARE(t.w.section(), std::optional<DownloadSection>(DownloadSection::completed));
    QCOMPARE(shownTitles(t.w), (QStringList{"notes.pdf", "Setup.zip"}));
    QCOMPARE(t.w.titleLabel()->text(), QStringLiteral("已完成"));

    // A queue row adds the queue; "Work" is not "work".
    activate(QAccessible::queryAccessibleInterface(t.w.sidebar()->queuesGroup()));
    QTRY_VERIFY(t.w.sidebar()->queueRow(QStringLiteral("Work")));
    activate(QAccessible::queryAccessibleInterface(t.w.sidebar()->queueRow(QStringLiteral("Work"))));
    QCOMPARE(t.w.windowTitle(), QStringLiteral("已完成 · Work"));
    QCOMPARE(shownTitles(t.w), (QStringList{"Setup.zip"}));

    // The search field, case-insensitive, keeps section and queue.
    t.w.searchField()->setText(QStringLiteral("SETUP"));
    QCOMPARE(t.w.searchText(), QStringLiteral("SETUP"));
    QCOMPARE(shownTitles(t.w), (QStringList{"Setup.zip"}));
    t.w.searchField()->setText(QStringLiteral("pdf"));
    QCOMPARE(t.w.queueView()->page(), DownloadQueueView::Page::empty);
    QCOMPARE(t.w.queueView()->emptyState()->title(), QStringLiteral("没有匹配的任务"));

    // "所有队列" lifts only the queue.
    activate(QAccessible::queryAccessibleInterface(t.w.sidebar()->allQueuesRow()));
    QCOMPARE(t.w.queueFilter(), std::nullopt);
    QCOMPARE(shownTitles(t.w), (QStringList{"notes.pdf"}));
    QCOMPARE(t.w.windowTitle(), QStringLiteral("已完成"));
}

void TestMainWindow::filteredOutJobStaysSelected()
{
    Window t;
    DownloadRow a = job("a.zip", JobState::running), b = job("b.pdf", JobState::running);
    t.f->replaceJobsForTesting({a, b});
    t.show(1280, 760);
    t.w.setShowingInspector(true);
    t.w.setSelectedID(b.id);
    QCOMPARE(t.w.selectedJob()->title, QStringLiteral("b.pdf"));
    t.w.setSection(DownloadSection::archive);
    QCOMPARE(shownTitles(t.w), (QStringList{"a.zip"}));
    QCOMPARE(t.w.selectedID(), std::optional<QUuid>(b.id));
    QCOMPARE(t.w.selectedJob()->title, QStringLiteral("b.pdf"));
    // Progress while hidden changes nothing.
    b.received = 500;
    t.f->replaceJobsForTesting({a, b});
    QCOMPARE(t.w.selectedJob()->received, qint64(500));
    t.w.setSection(std::nullopt);
    QCOMPARE(t.w.titleLabel()->text(), QStringLiteral("全部下载"));
    QVERIFY(t.w.queueView()->tableView()->selectionModel()->isRowSelected(1, {}));
    // Removing the job leaves the inspector open, with no job.
    t.f->replaceJobsForTesting({a});
    QVERIFY(!t.w.selectedJob());
    QVERIFY(t.w.showingInspector());
}

void TestMainWindow::rowCommandsUnderAFilter_data()
{
    QTest::addColumn<int>("width");     // 1280: the table; 900: the compact list
    QTest::addColumn<QString>("command"); // an item of the row's context menu, or Return on the row
    QTest::newRow("table menu, 删除") << 1280 << "删除";
    QTest::newRow("table menu, 显示详情") << 1280 << "显示详情";
    QTest::newRow("table, Return") << 1280 << "Return";
    QTest::newRow("compact menu, 显示详情") << 900 << "显示详情";
    QTest::newRow("compact, Return") << 900 << "Return";
}

// Under "失败" the only row shown is the failed job, the third in the list: the row's context
// menu (a right click, then a click on the item) and its activation (a click, then Return) act
// on that job.
void TestMainWindow::rowCommandsUnderAFilter()
{
    QFETCH(int, width);
    QFETCH(QString, command);
    Window t;
    const DownloadRow a = job("a.zip", JobState::running), b = job("b.zip", JobState::completed),
                      c = job("c.zip", JobState::failed);
    t.f->replaceJobsForTesting({a, b, c});
    t.show(width, 700);
    activate(QAccessible::queryAccessibleInterface(t.w.sidebar()->sectionRow(DownloadSection::failed)));
    QCOMPARE(shownTitles(t.w), QStringList{QStringLiteral("c.zip")});
    DownloadQueueView* queue = t.w.queueView();
    const bool compact = width < 1000;
    QCOMPARE(queue->page(), compact ? DownloadQueueView::Page::list : DownloadQueueView::Page::table);
    QAbstractItemView* view = compact ? static_cast<QAbstractItemView*>(queue->listView()) : queue->tableView();
    const QPoint row = view->viewport()->mapTo(&t.w, view->visualRect(view->model()->index(0, 0)).center());

    if (command == QLatin1String("Return")) {
        QTest::mouseClick(t.w.windowHandle(), Qt::LeftButton, {}, row);
        QTRY_VERIFY(view->hasFocus());
        pressKey(&t.w, Qt::Key_Return);
    } else {
        QTest::mouseClick(t.w.windowHandle(), Qt::RightButton, {}, row);
        QMenu* menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAccessibleInterface* item = findAccessible(menu, command, QAccessible::MenuItem);
        QVERIFY(item);
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->mapFromGlobal(item->rect().center()));
        QTRY_VERIFY(!QApplication::activePopupWidget());
    }

    if (command == QStringLiteral("删除")) {
        QTRY_COMPARE(t.f->jobs().size(), 2);
        QCOMPARE(t.f->jobs()[0].id, a.id);
        QCOMPARE(t.f->jobs()[1].id, b.id);
    } else {
        QTRY_COMPARE(t.w.selectedID(), std::optional<QUuid>(c.id));
        QVERIFY(t.w.showingInspector());
        QCOMPARE(t.f->jobs().size(), 3);
    }
}

// The list turns compact when the user drags the sidebar wider, leaving less than 760 for the
// list, and back to the table when the sidebar narrows again.
void TestMainWindow::draggingTheSplitterSwitchesTheList()
{
    Window t;
    t.f->replaceJobsForTesting({job("a.zip", JobState::running)});
    t.show(1000, 700);
    QCOMPARE(t.w.queueView()->page(), DownloadQueueView::Page::table);
    QWidget* handle = t.w.splitter()->handle(1);
    auto drag = [&](int dx) {
        const QPoint from = handle->mapTo(&t.w, handle->rect().center());
        QTest::mousePress(t.w.windowHandle(), Qt::LeftButton, {}, from);
        QTest::mouseMove(t.w.windowHandle(), from + QPoint(dx / 2, 0));
        QTest::mouseMove(t.w.windowHandle(), from + QPoint(dx, 0));
        QTest::mouseRelease(t.w.windowHandle(), Qt::LeftButton, {}, from + QPoint(dx, 0));
    };
    drag(60);
    QTRY_COMPARE(t.w.sidebar()->width(), WindowMetrics::kSidebarMaximum);
    QTRY_COMPARE(t.w.queueView()->page(), DownloadQueueView::Page::list);
    drag(-60);
    QTRY_COMPARE(t.w.sidebar()->width(), WindowMetrics::kSidebarMaximum - 60);
    QTRY_COMPARE(t.w.queueView()->page(), DownloadQueueView::Page::table);
}

void TestMainWindow::inspectorPlacement_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("showing");
    QTest::addColumn<bool>("column");
    QTest::addColumn<bool>("sheet");
    QTest::addColumn<bool>("compact");
    QTest::newRow("1280, off") << 1280 << false << false << false << false;
    QTest::newRow("1280, on") << 1280 << true << true << false << false;
    QTest::newRow("1200, on") << 1200 << true << true << false << true; // detail below 1060
    QTest::newRow("1199, on") << 1199 << true << false << true << false;
    QTest::newRow("1120, on") << 1120 << true << false << true << false;
    QTest::newRow("1120, off") << 1120 << false << false << false << false;
    QTest::newRow("900, off") << 900 << false << false << false << true;
    QTest::newRow("760, off") << 760 << false << false << false << true;
}

void TestMainWindow::inspectorPlacement()
{
    QFETCH(int, width);
    QFETCH(bool, showing);
    QFETCH(bool, column);
    QFETCH(bool, sheet);
    QFETCH(bool, compact);
    Window t;
    t.f->replaceJobsForTesting({job("a.zip", JobState::running)});
    t.show(width, 700);
    t.w.setShowingInspector(showing);
    QCOMPARE(t.w.inspectorColumn()->isVisible(), column);
    QCOMPARE(bool(t.w.inspectorSheet()), sheet);
    QCOMPARE(t.w.isCompact(), compact);
    QTRY_COMPARE(t.w.queueView()->page(), compact ? DownloadQueueView::Page::list : DownloadQueueView::Page::table);
    if (column) {
        QCOMPARE(t.w.inspectorColumnPane()->width(), 300);
        QCOMPARE(t.w.inspectorColumnPane()->emptyState()->title(), QStringLiteral("选择一个下载任务"));
        QCOMPARE(t.w.inspectorColumnPane()->emptyState()->description(), QStringLiteral("任务的来源、进度和可用操作会显示在这里。"));
    }
    if (sheet) {
        QCOMPARE(t.w.inspectorSheet()->size(), QSize(420, 560));
        QVERIFY(t.w.inspectorSheet()->isVisible());
        QVERIFY(t.w.inspectorSheet()->windowModality() == Qt::WindowModal);
    }
}

void TestMainWindow::inspectorSheetClosesTheFlag_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("完成") << false;
    QTest::newRow("Escape") << true;
}

void TestMainWindow::inspectorSheetClosesTheFlag()
{
    QFETCH(bool, escape);
    Window t;
    t.show(1000, 520);
    t.w.setShowingInspector(true);
    QVERIFY(t.w.inspectorSheet());
    QCOMPARE(t.w.inspectorSheet()->size(), QSize(420, 440));
    QSignalSpy flag(&t.w, &MainWindow::showingInspectorChanged);
    if (escape)
        QTest::keyClick(t.w.inspectorSheet(), Qt::Key_Escape);
    else
        t.w.inspectorSheet()->doneButton()->click();
    QCOMPARE(flag.size(), 1);
    QVERIFY(!t.w.showingInspector());
    QTRY_VERIFY(!t.w.inspectorSheet());
    QCOMPARE(t.settings.value(QStringLiteral("Morvane.showInspector")).toBool(), false);
    // Widening afterwards does not bring the column back.
    t.show(1300, 700);
    QVERIFY(!t.w.inspectorColumn()->isVisible());

    // Moving across 1200 moves an open inspector between sheet and column, flag kept.
    t.w.setShowingInspector(true);
    QVERIFY(t.w.inspectorColumn()->isVisible());
    t.show(1100, 700);
    QVERIFY(t.w.inspectorSheet());
    QVERIFY(!t.w.inspectorColumn()->isVisible());
    // Off and on again within one turn of the event loop: a new sheet is shown.
    t.w.setShowingInspector(false);
    t.w.setShowingInspector(true);
    QVERIFY(t.w.inspectorSheet());
    QVERIFY(t.w.inspectorSheet()->isVisible());
    t.show(1250, 700);
    QTRY_VERIFY(!t.w.inspectorSheet());
    QVERIFY(t.w.showingInspector());
    QVERIFY(t.w.inspectorColumn()->isVisible());
}

void TestMainWindow::inspectorFlagIsKept()
{
    Window t;
    QVERIFY(!t.w.showingInspector());
    t.w.setShowingInspector(true);
    QCOMPARE(t.settings.value(QStringLiteral("Morvane.showInspector")).toBool(), true);
    MainWindow again(*t.f.controller, &t.settings);
    QVERIFY(again.showingInspector());
}

void TestMainWindow::inspectorComesBackWithItsWindow()
{
    Window t;
    const DownloadRow a = job("a.zip", JobState::completed);
    t.f->replaceJobsForTesting({a});
    t.app->show();
    t.show(1300, 700);
    t.w.setSelectedID(a.id);
    QTest::keyClick(&t.w, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(t.w.inspectorColumn()->isVisible());
    t.show(1260, 720);
    const QSize size = t.w.size();
    QVERIFY(t.w.close());

    // The next start on the same settings: the window as it was left, the inspector in its
    // column, no sheet.
    MorvaneApp again(*t.f.controller, &t.settings);
    MainWindow& w = *again.window();
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), size);
    QVERIFY(w.showingInspector());
    QTRY_VERIFY(w.inspectorColumn()->isVisible());
    QCoreApplication::processEvents();
    QVERIFY(!w.sheetPresenter()->openSheet());

    // The flag kept without a window (an older start) opens nothing: a first launch.
    QTemporaryDir dir;
    QSettings older(dir.filePath(QStringLiteral("older.ini")), QSettings::IniFormat);
    older.setValue(QStringLiteral("Morvane.showInspector"), true);
    MorvaneApp first(*t.f.controller, &older);
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(first.window()));
    QCOMPARE(first.window()->splitter()->size(), QSize(1120, 700));
    QVERIFY(!first.window()->showingInspector());
}

void TestMainWindow::inspectorShortcutClosesTheSheetToo()
{
    Window t;
    const DownloadRow a = job("a.zip", JobState::completed);
    t.f->replaceJobsForTesting({a});
    t.show(1000, 600);
    t.w.setSelectedID(a.id);
    QTest::keyClick(&t.w, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(t.w.showingInspector());
    QVERIFY(t.w.inspectorSheet());
    // The sheet has the keyboard, as the window manager gives it a new modal dialog.
    t.w.inspectorSheet()->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), t.w.inspectorSheet());
    QTest::keyClick(t.w.inspectorSheet(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(!t.w.showingInspector());
    QTRY_VERIFY(!t.w.inspectorSheet());
}

void TestMainWindow::longTitleIsCutWithAnEllipsis()
{
    Window t;
    const QString queue = QString(40, QChar(0x961F)); // 40 characters, the longest name allowed
    t.f->replaceJobsForTesting({job("a.zip", JobState::queued, queue)});
    t.show(760, 520);
    t.w.setQueueFilter(queue);
    QWidget* title = t.w.findChild<QWidget*>(QStringLiteral("navigationTitle"));
    QVERIFY(title);
    QVERIFY(title->minimumSizeHint().width() <= title->width());
    auto* elided = qobject_cast<ElidedLabel*>(title);
    QVERIFY(elided);
    QCOMPARE(elided->text(), QStringLiteral("全部下载 · ") + queue);
    const QString shown = elided->shownText();
    QVERIFY(shown.startsWith(QStringLiteral("全部下载 · ")));
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(title->fontMetrics().horizontalAdvance(shown) <= title->width());
}

void TestMainWindow::showDetailsTurnsInspectorOn()
{
    Window t;
    DownloadRow a = job("a.zip", JobState::completed);
    t.f->replaceJobsForTesting({a});
    t.show(1280, 700);
    const QModelIndex index = t.w.queueView()->tableView()->model()->index(0, 0);
    Q_EMIT t.w.queueView()->tableView()->activated(index);
    QCOMPARE(t.w.selectedID(), std::optional<QUuid>(a.id));
    QVERIFY(t.w.showingInspector());
    QVERIFY(t.w.inspectorColumn()->isVisible());
}

void TestMainWindow::sidebarCountsAndQueues()
{
    Window t;
    Sidebar* s = t.w.sidebar();
    auto count = [&](DownloadSection sec) { return s->sectionRow(sec)->detail(); };
    auto queueRows = [&] {
        QStringList titles;
        for (SidebarRow* row : s->list()->findChildren<SidebarRow*>())
            if (row->kind() == SidebarRow::Kind::queue)
                titles << row->title();
        return titles;
    };
    // No jobs: zeros, and only "默认" in the queues.
    QCOMPARE(count(DownloadSection::all), QStringLiteral("0"));
    QCOMPARE(count(DownloadSection::failed), QStringLiteral("0"));
    QVERIFY(s->queueRow(QStringLiteral("默认")));
    QCOMPARE(queueRows(), (QStringList{"所有队列", "默认"}));
    QVERIFY(!s->typesGroup()->isExpanded());
    QVERIFY(!s->queuesGroup()->isExpanded());
    QCOMPARE(s->sectionRow(DownloadSection::archive)->title(), QStringLiteral("压缩包与安装包"));
    QVERIFY(count(DownloadSection::video).isEmpty());

    t.f->replaceJobsForTesting({job("a", JobState::running), job("b", JobState::queued, QStringLiteral("b")),
                                job("c", JobState::completed), job("d", JobState::failed, QStringLiteral("a&b"))});
    QTRY_COMPARE(count(DownloadSection::all), QStringLiteral("4"));
    QCOMPARE(count(DownloadSection::active), QStringLiteral("2"));
    QCOMPARE(count(DownloadSection::completed), QStringLiteral("1"));
    QCOMPARE(count(DownloadSection::failed), QStringLiteral("1"));
    QCOMPARE(spokenName(QAccessible::queryAccessibleInterface(s->sectionRow(DownloadSection::active))),
             QStringLiteral("进行中，2 个任务"));
    QVERIFY(s->queueRow(QStringLiteral("a&b")));
    QCOMPARE(s->queueRow(QStringLiteral("a&b"))->title(), QStringLiteral("a&b"));
    // Counts ignore the search and the queue filter.
    t.w.setSearchText(QStringLiteral("zzz"));
    t.w.setQueueFilter(QStringLiteral("b"));
    s->refresh();
    QCOMPARE(count(DownloadSection::all), QStringLiteral("4"));
    // The chosen queue is semibold, "所有队列" regular.
    QVERIFY(s->queueRow(QStringLiteral("b"))->isSelected());
    QVERIFY(!s->allQueuesRow()->isSelected());
    activate(QAccessible::queryAccessibleInterface(s->allQueuesRow()));
    QVERIFY(s->allQueuesRow()->isSelected());
    QVERIFY(!s->queueRow(QStringLiteral("b"))->isSelected());

    // The queue button pauses and continues the queue; its tooltip and name follow.
    QToolButton* button = s->queueButton(QStringLiteral("b"));
    QVERIFY(button);
    QVERIFY(button->toolTip().contains(QStringLiteral("暂停此队列")));
    QCOMPARE(button->accessibleName(), QStringLiteral("暂停b队列"));
    activate(QAccessible::queryAccessibleInterface(button));
    QVERIFY(t.f->pausedQueues().contains(QStringLiteral("b")));
    QTRY_COMPARE(s->queueButton(QStringLiteral("b"))->accessibleName(), QStringLiteral("继续b队列"));
    QVERIFY(s->queueButton(QStringLiteral("b"))->toolTip().contains(QStringLiteral("继续此队列")));
    activate(QAccessible::queryAccessibleInterface(s->queueButton(QStringLiteral("b"))));
    QVERIFY(!t.f->pausedQueues().contains(QStringLiteral("b")));
    QTRY_COMPARE(s->queueButton(QStringLiteral("b"))->accessibleName(), QStringLiteral("暂停b队列"));
}

// Tab reaches the sidebar once, at its section row; the arrows move through the rows shown,
// Right opens a group, Return chooses.
void TestMainWindow::sidebarQueueChosenWithTheKeyboard()
{
    Window t;
    t.f->replaceJobsForTesting({job("a", JobState::running), job("b", JobState::queued, QStringLiteral("夜间"))});
    t.show(1120, 700);
    Sidebar* s = t.w.sidebar();
    t.w.searchField()->setFocus();
    for (int i = 0; i < 20 && !s->isAncestorOf(QApplication::focusWidget()); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), s->sectionRow(DownloadSection::all));
    auto press = [](int key) { QTest::keyClick(QApplication::focusWidget(), Qt::Key(key)); };
    // Down to the queues group, open it with the right arrow, down to the queue, Return.
    while (QApplication::focusWidget() != s->queuesGroup()) {
        QWidget* before = QApplication::focusWidget();
        press(Qt::Key_Down);
        QVERIFY(QApplication::focusWidget() != before);
    }
    press(Qt::Key_Right);
    QVERIFY(s->queuesGroup()->isExpanded());
    QTRY_VERIFY(s->queueRow(QStringLiteral("夜间")));
    while (QApplication::focusWidget() != s->queueRow(QStringLiteral("夜间")))
        press(Qt::Key_Down);
    press(Qt::Key_Return);
    QCOMPARE(t.w.navigationTitle(), QStringLiteral("全部下载 · 夜间"));
    QCOMPARE(shownTitles(t.w), QStringList{QStringLiteral("b")});
    // Its button is next; Space pauses the queue.
    press(Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), s->queueButton(QStringLiteral("夜间")));
    press(Qt::Key_Space);
    QVERIFY(t.f->pausedQueues().contains(QStringLiteral("夜间")));
    // Back to every queue from "所有队列".
    while (QApplication::focusWidget() != s->allQueuesRow())
        press(Qt::Key_Up);
    press(Qt::Key_Return);
    QCOMPARE(t.w.navigationTitle(), QStringLiteral("全部下载"));
    // Left closes the group again; the focus is on its header.
    while (QApplication::focusWidget() != s->queuesGroup())
        press(Qt::Key_Up);
    press(Qt::Key_Left);
    QVERIFY(!s->queuesGroup()->isExpanded());
    QVERIFY(!s->allQueuesRow()->isVisible());
}

// The section row stays highlighted whatever else in the sidebar is clicked, and follows the
// window's section; the "下载" header is only a header.
void TestMainWindow::sidebarKeepsTheSectionHighlighted()
{
    Window t;
    t.f->replaceJobsForTesting({job("a", JobState::running), job("b", JobState::completed, QStringLiteral("夜间"))});
    t.show(1120, 700);
    auto row = [&](const QString& name) { return findAccessible(&t.w, name); };
    const QString completed = QStringLiteral("已完成，1 个任务");
    clickOn(row(completed));
    QCOMPARE(t.w.section(), std::optional<DownloadSection>(DownloadSection::completed));
    QVERIFY(row(completed)->state().selected);

    clickOn(row(QStringLiteral("下载队列")));
    QTRY_VERIFY(shown(row(QStringLiteral("夜间"))));
    QVERIFY(row(completed)->state().selected);
    clickOn(row(QStringLiteral("夜间")));
    QCOMPARE(t.w.navigationTitle(), QStringLiteral("已完成 · 夜间"));
    QVERIFY(row(completed)->state().selected);
    clickOn(row(QStringLiteral("所有队列")));
    QCOMPARE(t.w.navigationTitle(), QStringLiteral("已完成"));
    QVERIFY(row(completed)->state().selected);
    clickOn(row(QStringLiteral("文件类型")));
    QTRY_VERIFY(shown(row(QStringLiteral("视频"))));
    QVERIFY(row(completed)->state().selected);

    // "下载" does not close: its rows stay.
    QAccessibleInterface* header = row(QStringLiteral("下载"));
    QVERIFY(header);
    QVERIFY(!header->state().expandable);
    clickOn(header);
    QVERIFY(shown(row(completed)));
    QVERIFY(row(completed)->state().selected);

    // The window's section shows in the sidebar, also none.
    t.w.setSection(DownloadSection::failed);
    QVERIFY(row(QStringLiteral("失败，0 个任务"))->state().selected);
    QVERIFY(!row(completed)->state().selected);
    // No section: no section row is highlighted (only the queue filter, every queue, is chosen).
    t.w.setSection(std::nullopt);
    for (QAccessibleInterface* element : accessibleElements(t.w.sidebar()))
        if (element->state().selected)
            QCOMPARE(spokenName(element), QStringLiteral("所有队列"));
}

// A screen reader opens the sidebar's groups, chooses their rows and reaches each queue's
// button, named by what it does, within the queue's row.
void TestMainWindow::sidebarThroughTheAccessibleTree()
{
    Window t;
    t.f->replaceJobsForTesting({job("a.mp4", JobState::running), job("b", JobState::queued, QStringLiteral("夜间"))});
    t.show(1120, 700);
    QAccessibleInterface* types = findAccessible(&t.w, QStringLiteral("文件类型"));
    QVERIFY(types);
    QVERIFY(types->state().expandable);
    QVERIFY(!types->state().expanded);
    QVERIFY(!shown(findAccessible(&t.w, QStringLiteral("视频"))));
    activate(types);
    QTRY_VERIFY(findAccessible(&t.w, QStringLiteral("文件类型"))->state().expanded);
    QVERIFY(shown(findAccessible(&t.w, QStringLiteral("视频"))));
    activate(findAccessible(&t.w, QStringLiteral("视频")));
    QCOMPARE(t.w.section(), std::optional<DownloadSection>(DownloadSection::video));
    QCOMPARE(shownTitles(t.w), QStringList{QStringLiteral("a.mp4")});

    activate(findAccessible(&t.w, QStringLiteral("下载队列")));
    QTRY_VERIFY(shown(findAccessible(&t.w, QStringLiteral("暂停夜间队列"))));
    QAccessibleInterface* pause = findAccessible(&t.w, QStringLiteral("暂停夜间队列"));
    QCOMPARE(pause->role(), QAccessible::Button);
    // The button is part of its queue's row, and the row offers it as an action.
    QAccessibleInterface* queueRow = pause->parent();
    QCOMPARE(spokenName(queueRow), QStringLiteral("夜间"));
    QVERIFY(queueRow->actionInterface()->actionNames().contains(QStringLiteral("暂停夜间队列")));
    queueRow->actionInterface()->doAction(QStringLiteral("暂停夜间队列"));
    QVERIFY(t.f->pausedQueues().contains(QStringLiteral("夜间")));
    QTRY_VERIFY(findAccessible(&t.w, QStringLiteral("继续夜间队列")));
    activate(findAccessible(&t.w, QStringLiteral("继续夜间队列")));
    QVERIFY(!t.f->pausedQueues().contains(QStringLiteral("夜间")));
    activate(findAccessible(&t.w, QStringLiteral("夜间")));
    QCOMPARE(t.w.queueFilter(), std::optional<QString>(QStringLiteral("夜间")));
    QVERIFY(findAccessible(&t.w, QStringLiteral("夜间"))->state().selected);
}

// Tab goes round the whole window and back, and every stop is announced by name; the sidebar
// is one stop.
void TestMainWindow::tabLandsOnNamedElements()
{
    Window t;
    t.f->replaceJobsForTesting({job("a.zip", JobState::running), job("b", JobState::paused, QStringLiteral("夜间"))});
    t.show(1280, 800);
    t.w.setShowingInspector(true);
    t.w.sidebar()->queuesGroup()->setExpanded(true);
    t.w.searchField()->setFocus();
    QList<QWidget*> stops;
    for (int i = 0; i < 80; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        if (focus == t.w.searchField())
            break;
        QAccessibleInterface* element = focusedElement();
        QVERIFY2(!spokenName(element).isEmpty(),
                 qPrintable(QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(focus->metaObject()->className()),
                                                              focus->objectName())));
        stops << focus;
    }
    QCOMPARE(QApplication::focusWidget(), t.w.searchField());
    int inSidebar = 0;
    for (QWidget* w : std::as_const(stops))
        inSidebar += t.w.sidebar()->isAncestorOf(w);
    QCOMPARE(inSidebar, 1);
}

void TestMainWindow::sidebarStatusLine()
{
    Window t;
    Sidebar* s = t.w.sidebar();
    // A fresh controller's status is "not started": grey, with the status as tooltip.
    QCOMPARE(s->statusText()->text(), QStringLiteral("接收服务未就绪"));
    QVERIFY(s->statusText()->toolTip().contains(t.f->bridgeStatus()));
    QCOMPARE(s->statusText()->textFormat(), Qt::PlainText);
}

void TestMainWindow::newDownloadCommand()
{
    Window t;
    QSignalSpy requests(&t.w, &MainWindow::newDownloadRequested);
    QMenu* file = t.app->fileMenu();
    QCOMPARE(file->title(), QStringLiteral("文件"));
    QCOMPARE(file->actions().size(), 1);
    QAction* add = t.app->newDownloadAction();
    QCOMPARE(add->text(), QStringLiteral("新建下载…"));
    QCOMPARE(add->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    add->trigger();
    QCOMPARE(requests.size(), 1);
    // Ctrl+N, also from the empty state, and the empty state's button.
    t.show(1120, 700);
    // Each request opens the new-download sheet; it is closed again before the next one.
    auto closeSheet = [&] {
        QTRY_COMPARE(t.w.sheetPresenter()->openKind(), std::optional(SheetKind::newDownload));
        t.w.sheetPresenter()->openSheet()->reject();
        QTRY_COMPARE(t.w.sheetPresenter()->openKind(), std::nullopt);
    };
    closeSheet();
    QCOMPARE(t.w.queueView()->page(), DownloadQueueView::Page::empty);
    QTest::keyClick(&t.w, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(requests.size(), 2);
    closeSheet();
    t.w.queueView()->emptyState()->button()->click();
    QCOMPARE(requests.size(), 3);
    closeSheet();
    // Only one binding of Ctrl+N in the window.
    int bound = 0;
    for (QAction* a : t.w.findChildren<QAction*>())
        bound += a->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_N);
    QCOMPARE(bound, 1);
}

// Qt's own dialogs and menus in the window speak the window's language.
void TestMainWindow::qtTextsInChinese()
{
    Window t;
    QLineEdit* search = t.w.findChild<QLineEdit*>(QStringLiteral("searchField"));
    QVERIFY(search);
    std::unique_ptr<QMenu> menu(search->createStandardContextMenu());
    QStringList titles;
    for (QAction* a : menu->actions())
        if (!a->isSeparator())
            titles << a->text().remove(QLatin1Char('&'));
    QVERIFY(!titles.isEmpty());
    for (const QString& title : titles)
        for (const char* english : {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"})
            QVERIFY2(!title.startsWith(QLatin1String(english)), qPrintable(titles.join(QStringLiteral(", "))));
    QVERIFY(QCoreApplication::translate("QFileDialog", "Look in:") != QStringLiteral("Look in:"));
}

void TestMainWindow::launchesOnce()
{
    ControllerFixture f(false);
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat);
    MorvaneApp app(*f.controller, &settings);
    QSignalSpy first(app.window(), &MainWindow::firstShown);
    const int starts = FakeSystemEvents::starts;
    QVERIFY(!f->booted());
    app.show();
    QTRY_VERIFY(f->booted());
    app.window()->hide();
    app.window()->show();
    QCoreApplication::processEvents();
    QCOMPARE(first.size(), 1);
    QCOMPARE(FakeSystemEvents::starts, starts + 1);
}

// The window paints its jobs first; the controller starts on the next turn of the event loop.
void TestMainWindow::launchesAfterTheFirstPaint()
{
    UnlaunchedApp t;
    t.app.show();
    QVERIFY(QTest::qWaitForWindowExposed(t.app.window()));
    QTRY_VERIFY(t.paints > 0);
    QVERIFY(!t.bootedAtFirstPaint);
    // Started by the paint, not by the fallback a second later.
    QCoreApplication::sendPostedEvents();
    QVERIFY(t.f->booted());
}

// A window that is shown but never painted (hidden again at once) does not hold the downloads
// back: the controller starts anyway.
void TestMainWindow::launchesWhenNeverPainted()
{
    UnlaunchedApp t;
    t.app.show();
    t.app.window()->hide();
    QTRY_VERIFY(t.f->booted());
    QCOMPARE(t.paints, 0);
}

void TestMainWindow::sizes()
{
    Window t;
    t.app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&t.w));
    QCOMPARE(t.w.splitter()->size(), QSize(1120, 700));
    QCOMPARE(t.w.centralWidget()->minimumSize(), QSize(760, 520));
    t.w.resize(300, 200);
    QTRY_VERIFY(t.w.centralWidget()->width() >= 760);
    QVERIFY(t.w.centralWidget()->height() >= 520);
    QSignalSpy closed(&t.w, &MainWindow::closed);
    t.w.close();
    QCOMPARE(closed.size(), 1);
}

void TestMainWindow::everyControlHasAName()
{
    Window t;
    t.f->replaceJobsForTesting({job("a.zip", JobState::running), job("", JobState::failed, QStringLiteral("夜间"))});
    t.show(1280, 800);
    t.w.setShowingInspector(true);
    t.w.sidebar()->typesGroup()->setExpanded(true);
    t.w.sidebar()->queuesGroup()->setExpanded(true);
    QTRY_VERIFY(t.w.sidebar()->queueButton(QStringLiteral("夜间")));
    QStringList unnamed = unnamedInteractiveElements(&t.w);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
    // The compact list, the empty state and the sheet too.
    t.show(900, 600);
    QVERIFY(t.w.inspectorSheet());
    unnamed = unnamedInteractiveElements(&t.w) + unnamedInteractiveElements(t.w.inspectorSheet());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));
    t.f->replaceJobsForTesting({});
    unnamed = unnamedInteractiveElements(&t.w);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral("; "))));

    // The walker itself finds an unnamed button.
    QWidget probe;
    new QToolButton(&probe);
    QCOMPARE(unnamedInteractiveElements(&probe).size(), 1);
}

// A screen reader reads, as each element's description, exactly the text its tooltip shows,
// never the tooltip's markup: the toolbar's buttons (the inspector's after it toggled), the
// sidebar's queue buttons and status, the rows named in markup, the inspector as a column and
// as a sheet, the empty state's button.
void TestMainWindow::descriptionsReadTheToolTips()
{
    Window t;
    // A name is a file name: no slash, so no closing tag.
    const QString markup = QStringLiteral("<b>x<b> & y &amp; z");
    const QString queue = QStringLiteral("<i>夜间</i> & 白天");
    const DownloadRow a = job(markup, JobState::running, queue);
    t.f->replaceJobsForTesting({a, job("a.zip", JobState::failed)});
    t.show(1280, 800);
    t.w.sidebar()->typesGroup()->setExpanded(true);
    t.w.sidebar()->queuesGroup()->setExpanded(true);
    QTRY_VERIFY(t.w.sidebar()->queueButton(queue));
    const auto agree = [](QWidget* root) {
        const QStringList unlike = descriptionsUnlikeToolTips(root);
        QVERIFY2(unlike.isEmpty(), qPrintable(unlike.join(QStringLiteral("; "))));
    };
    const auto heard = [&](const QString& name) {
        QAccessibleInterface* element = findAccessible(t.w.toolBar(), name);
        return element ? element->text(QAccessible::Description) : QStringLiteral("(no %1)").arg(name);
    };
    QCOMPARE(heard(QStringLiteral("新建下载")), QStringLiteral("新建下载 (Ctrl+N)"));
    QCOMPARE(heard(QStringLiteral("暂停")), QStringLiteral("暂停、继续或重试选中的任务"));
    QCOMPARE(heard(QStringLiteral("删除")), QStringLiteral("删除选中的下载"));
    QCOMPARE(heard(QStringLiteral("一键清空")), QStringLiteral("清空全部任务并永久删除下载文件及断点缓存"));
    QCOMPARE(heard(QStringLiteral("显示详情")), QStringLiteral("显示任务详情 (Ctrl+Alt+I)"));
    QCOMPARE(heard(QStringLiteral("更多")), QStringLiteral("队列控制与设置"));
    QCOMPARE(t.w.sidebar()->statusText()->accessibleDescription(), t.f->bridgeStatus());
    QAccessibleInterface* nameCell = nullptr;
    for (QAccessibleInterface* element : accessibleElements(t.w.queueView()->tableView()))
        if (element->role() == QAccessible::Cell && element->text(QAccessible::Name).startsWith(markup))
            nameCell = element;
    QVERIFY(nameCell);
    QCOMPARE(shownToolTipOf(nameCell), markup);
    QCOMPARE(nameCell->text(QAccessible::Description), markup);
    agree(&t.w);

    // The inspector shown by its shortcut: the toggle's new tooltip is read as well.
    t.w.setSelectedID(a.id);
    QTest::keyClick(&t.w, Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    QTRY_VERIFY(t.w.inspectorColumn()->isVisible());
    QCOMPARE(heard(QStringLiteral("收起详情")), QStringLiteral("收起任务详情 (Ctrl+Alt+I)"));
    agree(&t.w);

    // The compact list and the inspector as a sheet.
    t.show(900, 600);
    QTRY_VERIFY(t.w.inspectorSheet());
    agree(&t.w);
    agree(t.w.inspectorSheet());
    QTest::keyClick(t.w.inspectorSheet(), Qt::Key_Escape);
    QTRY_VERIFY(!t.w.inspectorSheet());

    // The empty state's button.
    t.f->replaceJobsForTesting({});
    QTRY_VERIFY(t.w.queueView()->emptyState()->isVisibleTo(&t.w));
    QCOMPARE(t.w.queueView()->emptyState()->button()->accessibleDescription(), QStringLiteral("新建下载 (Ctrl+N)"));
    agree(&t.w);
}

// An assistive tool reaches the settings and the queue switch only through the "更多"
// button's accessible action and the menu it exposes.
void TestMainWindow::moreMenuOpensThroughItsAccessibleActions()
{
    const QString action = QAccessibleActionInterface::showMenuAction();
    Window t;
    t.show(1120, 700);
    QToolButton* more = t.w.windowToolbar()->moreButton();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(more);
    QVERIFY(iface && iface->actionInterface());
    QVERIFY2(iface->actionInterface()->actionNames().contains(action),
             qPrintable(iface->actionInterface()->actionNames().join(QStringLiteral(", "))));
    // Its items can be found in the tree under the button.
    QCOMPARE(iface->childCount(), 1);
    QAccessibleInterface* menu = iface->child(0);
    QVERIFY(menu);
    QStringList items;
    for (int i = 0; i < menu->childCount(); ++i)
        items << menu->child(i)->text(QAccessible::Name);
    QVERIFY2(items.contains(QStringLiteral("设置…")), qPrintable(items.join(QStringLiteral(", "))));
    // The menu runs modally: look at it from inside, then close it.
    QMenu* shown = nullptr;
    QTimer::singleShot(0, this, [&] {
        shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (shown)
            shown->close();
    });
    QTimer::singleShot(2000, this, [] {
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
    });
    iface->actionInterface()->doAction(action);
    QTRY_VERIFY(shown);
    QCOMPARE(shown, more->menu());
    // A click on the button's own part opens it too.
    more->click();
    QTRY_COMPARE(QApplication::activePopupWidget(), more->menu());
    more->menu()->close();
}

// A desktop's screen: room for the window's first size and for the wide windows kept here.
MORVANE_TEST_MAIN_ON_SCREEN(TestMainWindow, 1920, 1080)
#include "tst_main_window.moc"
