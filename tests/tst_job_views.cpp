// The job list model, its filter and the list/table view: rows follow the controller by id,
// the filter keeps order, selection survives filtering and progress, menus call the commands.

#include "support/controller_fixture.h"
#include "views/download_queue_view.h"
#include "views/empty_state_widget.h"
#include "views/job_delegates.h"
#include "views/job_filter_proxy.h"
#include "views/job_list_model.h"
#include "views/logic/row_pieces.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

// Registers JobState with Qt's meta-type system, so the data-driven tests can store it in QTest
// columns and read it back with QFETCH.
Q_DECLARE_METATYPE(JobState)

namespace {

// Every row goes through makeJob, and its link ends in the title. A test that blanks the title
// therefore still has a link from which the model can derive a name.
DownloadRow job(const QString& title, JobState state = JobState::running, qint64 received = 0, qint64 total = 0)
{
    DownloadRow r = makeJob(state, QStringLiteral("https://example.com/files/") + title);
    r.title = title;
    r.received = received;
    r.total = total;
    return r;
}

// Reads the Name column's display text row by row. It works on the model or on the proxy, so a
// test can compare the order a view would show with the controller's order.
QStringList titles(const QAbstractItemModel& m)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.index(r, JobListModel::NameColumn).data().toString();
    return out;
}

// Wires the fixture's controller to the model, the model to the proxy, and both to the view.
// Members are built in declaration order, each from the one before it, and destroyed in reverse,
// so the view goes first.
struct Views {
    ControllerFixture f;
    JobListModel model{*f.controller};
    JobFilterProxy proxy{&model};
    DownloadQueueView view{*f.controller, &model, &proxy};

    Views()
    {
        // A merge interval of 0 lets each set() reach the model at once, so tests can check rows
        // right after it. Only modelMergesBursts turns batching back on.
        model.setMergeInterval(0);
        view.resize(900, 500);
    }
    // Replaces the controller's whole job list. The model gets only the new list and must work out
    // inserts, removals, moves and changes by id.
    void set(const QList<DownloadRow>& rows) { f->replaceJobsForTesting(rows); }
    // Searches the proxy row by row for the id in IdRole. It returns an invalid index when the job
    // is filtered out or gone, which the selection test relies on.
    QModelIndex proxyIndexOf(const QUuid& id, int column = 0)
    {
        for (int r = 0; r < proxy.rowCount(); ++r)
            if (proxy.index(r, 0).data(JobListModel::IdRole).toUuid() == id)
                return proxy.index(r, column);
        return {};
    }
    // Flattens the menu into strings: "|" for a separator, and "(off)" appended to a disabled
    // item. A disabled "打开文件" thus reads "打开文件(off)", so a whole menu can be spelled as one
    // QStringList.
    QStringList menuTitles(const QUuid& id, bool compact)
    {
        QMenu menu;
        view.populateContextMenu(&menu, id, compact);
        QStringList out;
        for (QAction* a : menu.actions())
            out << (a->isSeparator() ? QStringLiteral("|") : a->text() + (a->isEnabled() ? QString() : QStringLiteral("(off)")));
        return out;
    }
    // Builds a fresh menu for the id and fires the first action whose text matches exactly. The
    // action is triggered while its local menu still exists; a disabled or missing item fails the
    // test with the item's text.
    void trigger(const QUuid& id, const QString& title, bool compact = false)
    {
        QMenu menu;
        view.populateContextMenu(&menu, id, compact);
        for (QAction* a : menu.actions())
            if (a->text() == title) {
                QVERIFY2(a->isEnabled(), qPrintable(title));
                a->trigger();
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no menu item ") + title));
    }
};

} // namespace

class TestJobViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void modelFollowsControllerByID();
    void modelMergesBursts();
    void modelCells();
    void rowNameFollowsTitleAndLink_data();
    void rowNameFollowsTitleAndLink();
    void filterKeepsOrderAndFollowsState();
    void selectionSurvivesFilteringAndProgress();
    void emptyStates();
    void pages();
    void tableMenus_data();
    void tableMenus();
    void menuCommands();
    void compactMenuAndVanishedJob();
    void activationShowsDetails();
    void mergingSpinnerRunsOnlyWhileMerging();
    void paintsEveryState();
    void selectedCompactRowIsReadable_data();
    void selectedCompactRowIsReadable();
};

// The attached QAbstractItemModelTester checks every signal the model emits for consistency with
// its row counts and indexes, on top of the explicit comparisons below.
void TestJobViews::modelFollowsControllerByID()
{
    Views v;
    QAbstractItemModelTester tester(&v.model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    DownloadRow a = job("a"), b = job("b"), c = job("c"), d = job("d");
    v.set({a, b, c});
    QCOMPARE(titles(v.model), (QStringList{"a", "b", "c"}));

    // The spies are created after the first fill, so their counts cover only the later changes.
    QSignalSpy changed(&v.model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&v.model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&v.model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&v.model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&v.model, &QAbstractItemModel::modelReset);

    // Progress of one row: one dataChanged for that row, all columns.
    b.received = 10;
    // Only b's received count differs, and b sits at row 1. The single dataChanged must run from
    // row 1 to the last column, so every column of the row repaints.
    v.set({a, b, c});
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].toModelIndex().row(), 1);
    QCOMPARE(changed[0][1].toModelIndex().column(), JobListModel::ColumnCount - 1);
    // Nothing changed: no signal.
    v.set({a, b, c});
    QCOMPARE(changed.size(), 1);

    // Insert in the middle and at the end, remove, move: no reset, order as the controller's.
    v.set({a, d, b, c});
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(titles(v.model), (QStringList{"a", "d", "b", "c"}));
    v.set({a, b, c});
    QCOMPARE(removed.size(), 1);
    // Swapping a and b gives one rowsMoved instead of a removal plus an insertion, so persistent
    // indexes such as a view's selection stay on their rows.
    v.set({b, a, c});
    QCOMPARE(moved.size(), 1);
    QCOMPARE(titles(v.model), (QStringList{"b", "a", "c"}));
    c.state = JobState::completed;
    // One update removes a, inserts d, moves c to the front and changes c's state. The model still
    // reaches the new order without a reset, and rowOf answers -1 for an id that is no longer
    // present.
    v.set({c, d, b});
    QCOMPARE(titles(v.model), (QStringList{"c", "d", "b"}));
    QCOMPARE(v.model.rowAt(0).state, JobState::completed);
    QCOMPARE(reset.size(), 0);
    QCOMPARE(v.model.rowOf(d.id), 1);
    QCOMPARE(v.model.rowOf(a.id), -1);
    // Emptying the list removes the rows through ordinary removal signals, still without
    // modelReset.
    v.set({});
    QCOMPARE(v.model.rowCount(), 0);
    QCOMPARE(reset.size(), 0);
}

// With a 20 ms interval, five reports inside one interval reach the model as one dataChanged
// carrying the last value, 5. QTRY waits because even the first set is delayed.
void TestJobViews::modelMergesBursts()
{
    Views v;
    v.model.setMergeInterval(20);
    DownloadRow a = job("a");
    v.set({a});
    QTRY_COMPARE(v.model.rowCount(), 1);
    QSignalSpy changed(&v.model, &QAbstractItemModel::dataChanged);
    for (int i = 1; i <= 5; ++i) {
        a.received = i;
        v.set({a});
    }
    QTRY_COMPARE(v.model.rowAt(0).received, qint64(5));
    QCOMPARE(changed.size(), 1);
}

void TestJobViews::modelCells()
{
    Views v;
    DownloadRow r = job("clip.mp4", JobState::running, 1234, 10000);
    r.speed = 2000;
    DownloadRow unknown = job("", JobState::queued);
    unknown.url = QStringLiteral("https://user:pw@host.example/a/b.iso?k=1");
    v.set({r, unknown});
    auto cell = [&](int row, int column, int role = Qt::DisplayRole) { return v.model.index(row, column).data(role); };
    QCOMPARE(cell(0, JobListModel::NameColumn).toString(), QStringLiteral("clip.mp4"));
    QCOMPARE(cell(0, JobListModel::StatusColumn).toString(), QStringLiteral("下载中"));
    // 1234 of 10000 bytes is 12.34 percent, shown as "12%".
    QCOMPARE(cell(0, JobListModel::ProgressColumn).toString(), QStringLiteral("12%"));
    // 2000 bytes per second shows as "2 KB/秒" and a total of 10000 bytes as "10 KB", so a kilobyte
    // here counts 1000 bytes.
    QCOMPARE(cell(0, JobListModel::SpeedColumn).toString(), QStringLiteral("2 KB/秒"));
    QCOMPARE(cell(0, JobListModel::SizeColumn).toString(), QStringLiteral("10 KB"));
    // Ordinary values carry no ForegroundRole. Only secondary text such as the unknown size below
    // gets a colour.
    QVERIFY(!cell(0, JobListModel::SpeedColumn, Qt::ForegroundRole).isValid());
    QCOMPARE(cell(1, JobListModel::NameColumn).toString(), QStringLiteral("host.example/…/b.iso"));
    QCOMPARE(cell(1, JobListModel::SpeedColumn).toString(), QStringLiteral("—"));
    QCOMPARE(cell(1, JobListModel::SizeColumn).toString(), QStringLiteral("未知"));
    QVERIFY(cell(1, JobListModel::SizeColumn, Qt::ForegroundRole).isValid()); // secondary
    // A queued row has no SpeedTextRole value, even though its Speed cell displays "—".
    QVERIFY(!cell(1, JobListModel::SpeedTextRole).isValid());
    // The accessible text joins the name, the status and a further detail with full-width commas.
    QCOMPARE(cell(1, JobListModel::NameColumn, Qt::AccessibleTextRole).toString(),
             QStringLiteral("host.example/…/b.iso，等待中，准备中"));
    QCOMPARE(v.model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("进度"));
    // Merging downloads nothing: no speed, whatever the last report said.
    r.phase = tolvern::TransferPhase::merging;
    v.set({r});
    QCOMPARE(cell(0, JobListModel::SpeedColumn).toString(), QStringLiteral("—"));
    // A title that looks like markup is shown as it is, also in the tooltip.
    DownloadRow markup = job("<b>x<i>.txt");
    v.set({markup});
    QCOMPARE(cell(0, JobListModel::NameColumn).toString(), QStringLiteral("<b>x<i>.txt"));
    QVERIFY(cell(0, JobListModel::NameColumn, Qt::ToolTipRole).toString().contains(QStringLiteral("&lt;b&gt;")));
}

void TestJobViews::rowNameFollowsTitleAndLink_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("name");
    // Two cases: a new title replaces the old name, and an empty title with a new link yields a
    // name derived from the link.
    QTest::newRow("new title") << "b.zip" << "https://example.com/files/a.zip" << "b.zip";
    QTest::newRow("new link, no title") << "" << "https://example.com/files/other.iso" << "example.com/…/other.iso";
}

// A row's name, as shown and as a screen reader reads it in the table and in the compact list,
// follows its job's title and link.
void TestJobViews::rowNameFollowsTitleAndLink()
{
    QFETCH(QString, title);
    QFETCH(QString, link);
    QFETCH(QString, name);
    Views v;
    const DownloadRow first = job("first.bin");
    DownloadRow r = job("a.zip");
    // When the case has no title, the row starts without one too, so only the link changes between
    // the two updates.
    r.title = title.isEmpty() ? QString() : QStringLiteral("a.zip");
    v.set({first, r});
    // The view is shown and exposed so that both item views and their accessibility interfaces
    // exist before the update.
    v.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v.view));
    r.title = title;
    r.url = link;
    // The views repaint, and screen readers hear of, the cells the model reports changed.
    QSignalSpy changed(&v.proxy, &QAbstractItemModel::dataChanged);
    v.set({first, r});
    // It is enough that one dataChanged range covers row 1 and begins at or left of the Name
    // column.
    QVERIFY(std::any_of(changed.begin(), changed.end(), [](const QList<QVariant>& args) {
        const QModelIndex from = args[0].toModelIndex(), to = args[1].toModelIndex();
        return from.row() <= 1 && to.row() >= 1 && from.column() <= JobListModel::NameColumn;
    }));
    for (bool compact : {false, true}) {
        v.view.setCompact(compact);
        // Both views share one proxy, so the same row and column address the same job in either
        // layout.
        QAbstractItemView* view = compact ? static_cast<QAbstractItemView*>(v.view.listView()) : v.view.tableView();
        QCOMPARE(view->model()->index(1, JobListModel::NameColumn).data().toString(), name);
        QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(view)->tableInterface();
        QVERIFY(table);
        const QString spoken = table->cellAt(1, JobListModel::NameColumn)->text(QAccessible::Name);
        // The spoken name must begin with the name and the full-width comma that the model's
        // accessible text uses as a separator.
        QVERIFY2(spoken.startsWith(name + QStringLiteral("，")), qPrintable(spoken));
    }
}

// The proxy's tester checks that filtering emits consistent signals while rows enter and leave the
// filter.
void TestJobViews::filterKeepsOrderAndFollowsState()
{
    Views v;
    QAbstractItemModelTester tester(&v.proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
    DownloadRow a = job("z.zip"), b = job("a.mp4"), c = job("m.pdf", JobState::completed);
    v.set({a, b, c});
    JobFilter active;
    active.section = DownloadSection::active;
    v.proxy.setFilter(active);
    // The two running rows keep the controller's order, "z.zip" before "a.mp4", and sort(0) below
    // leaves it unchanged.
    QCOMPARE(titles(v.proxy), (QStringList{"z.zip", "a.mp4"})); // never sorted
    v.proxy.sort(0);
    QCOMPARE(titles(v.proxy), (QStringList{"z.zip", "a.mp4"}));
    // A job that finishes leaves "进行中" on the same change.
    b.state = JobState::completed;
    v.set({a, b, c});
    QCOMPARE(titles(v.proxy), (QStringList{"z.zip"}));
    a.state = JobState::failed;
    v.set({a, b, c});
    // A failed job is not active either, so nothing passes the filter.
    QCOMPARE(v.proxy.rowCount(), 0);
}

void TestJobViews::selectionSurvivesFilteringAndProgress()
{
    Views v;
    v.view.show();
    DownloadRow a = job("a.zip"), b = job("b.mp4");
    v.set({a, b});
    // The spy counts only selection changes the view attributes to the user. Programmatic
    // reselection below must leave it unchanged.
    QSignalSpy user(&v.view, &DownloadQueueView::selectionChangedByUser);

    // The user picks b.
    v.view.tableView()->selectionModel()->select(v.proxyIndexOf(b.id),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Selecting through the table's selection model counts as a user change: one signal, and the
    // view records b's id.
    QCOMPARE(user.size(), 1);
    QCOMPARE(v.view.selectedID(), std::optional<QUuid>(b.id));

    // Live progress keeps it.
    for (int i = 0; i < 3; ++i) {
        b.received += 100;
        a.received += 100;
        v.set({a, b});
    }
    // Three rounds of progress on both rows each emit dataChanged, yet the id and the highlighted
    // row both stay on b.
    QCOMPARE(v.view.selectedID(), std::optional<QUuid>(b.id));
    QVERIFY(v.view.tableView()->selectionModel()->isRowSelected(v.proxyIndexOf(b.id).row(), {}));

    // A filter that hides b leaves the window's selection alone...
    JobFilter archives;
    archives.section = DownloadSection::archive;
    // The two running jobs differ only in their names, and only a.zip passes the archive section.
    v.proxy.setFilter(archives);
    QCOMPARE(v.proxy.rowCount(), 1);
    QCOMPARE(v.view.selectedID(), std::optional<QUuid>(b.id));
    // The view keeps the selected id apart from the selection model, which is empty while b is
    // hidden.
    QVERIFY(!v.view.tableView()->selectionModel()->hasSelection());
    // ...also while b makes progress or the rows move...
    b.received += 100;
    // b moves to the top and makes progress while hidden; the stored id still names it.
    v.set({b, a});
    QCOMPARE(v.view.selectedID(), std::optional<QUuid>(b.id));
    // ...and b is selected again when it comes back.
    v.proxy.setFilter(JobFilter{});
    // A default JobFilter shows every row, and the view selects b again from its stored id.
    QVERIFY(v.view.tableView()->selectionModel()->isRowSelected(v.proxyIndexOf(b.id).row(), {}));
    // The compact list shares the selection.
    v.view.setCompact(true);
    // Switching to the compact list carries the same selection to the list view.
    QVERIFY(v.view.listView()->selectionModel()->isRowSelected(v.proxyIndexOf(b.id).row(), {}));
    // None of the reselections above were reported as user changes.
    QCOMPARE(user.size(), 1);

    // Removing b does not clear the selected id (the window then shows no job).
    v.set({a});
    // The id outlives its row, and the removal raises no user signal.
    QCOMPARE(v.view.selectedID(), std::optional<QUuid>(b.id));
    QCOMPARE(user.size(), 1);

    // The user clearing the selection is reported.
    v.view.tableView()->selectionModel()->select(v.proxyIndexOf(a.id),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    v.view.tableView()->selectionModel()->clearSelection();
    // Selecting a is the second user change and clearing is the third; after clearing, selectedID
    // is empty.
    QCOMPARE(user.size(), 3);
    QCOMPARE(v.view.selectedID(), std::nullopt);
}

void TestJobViews::emptyStates()
{
    Views v;
    QSignalSpy add(&v.view, &DownloadQueueView::addDownloadRequested);
    // With no jobs at all the empty page shows, and its button emits addDownloadRequested.
    QCOMPARE(v.view.page(), DownloadQueueView::Page::empty);
    QCOMPARE(v.view.emptyState()->title(), QStringLiteral("还没有下载任务"));
    QCOMPARE(v.view.emptyState()->symbol(), Symbol::arrowDownToLineCompact);
    QCOMPARE(v.view.emptyState()->button()->text(), QStringLiteral("新建下载"));
    v.view.emptyState()->button()->click();
    QCOMPARE(add.size(), 1);

    // Jobs hidden only by a section still give the first text.
    v.set({job("a.zip", JobState::completed)});
    JobFilter failed;
    failed.section = DownloadSection::failed;
    v.proxy.setFilter(failed);
    QCOMPARE(v.view.page(), DownloadQueueView::Page::empty);
    QCOMPARE(v.view.emptyState()->title(), QStringLiteral("还没有下载任务"));
    // Only a search text switches to the "没有匹配的任务" wording with the magnifying-glass symbol.
    v.view.setSearchText(QStringLiteral("x"));
    QCOMPARE(v.view.emptyState()->title(), QStringLiteral("没有匹配的任务"));
    QCOMPARE(v.view.emptyState()->description(), QStringLiteral("试试更短的关键词，或切换下载分类。"));
    QCOMPARE(v.view.emptyState()->symbol(), Symbol::magnifyingglass);
}

void TestJobViews::pages()
{
    Views v;
    v.set({job("a"), job("b", JobState::completed)});
    // The page follows the compact flag while rows exist: table when it is off, list when it is
    // on.
    QCOMPARE(v.view.page(), DownloadQueueView::Page::table);
    v.view.setCompact(true);
    QCOMPARE(v.view.page(), DownloadQueueView::Page::list);
    // Compact rows have the progress line only for waiting, running and paused jobs.
    QVERIFY(CompactRowDelegate::showsProgress(v.proxy.index(0, 0)));
    QVERIFY(!CompactRowDelegate::showsProgress(v.proxy.index(1, 0)));
    auto* delegate = v.view.listView()->itemDelegate();
    QStyleOptionViewItem option;
    option.font = v.view.font();
    QVERIFY(delegate->sizeHint(option, v.proxy.index(0, 0)).height() > delegate->sizeHint(option, v.proxy.index(1, 0)).height());
    v.set({});
    // With no rows the empty page shows whatever the compact flag is.
    QCOMPARE(v.view.page(), DownloadQueueView::Page::empty);
    // The table's columns.
    QHeaderView* header = v.view.tableView()->horizontalHeader();
    // Columns 1 to 4 have fixed widths and the Name column stretches into the rest. Sorting stays
    // off, so the table keeps the controller's order.
    QCOMPARE(header->sectionSize(1), 88);
    QCOMPARE(header->sectionSize(2), 150);
    QCOMPARE(header->sectionSize(3), 95);
    QCOMPARE(header->sectionSize(4), 82);
    QCOMPARE(header->sectionResizeMode(0), QHeaderView::Stretch);
    QVERIFY(!v.view.tableView()->isSortingEnabled());
}

void TestJobViews::tableMenus_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<QStringList>("items");
    const QString sep = QStringLiteral("|");
    // The second item depends on the state: "暂停" for running, "重试" for failed, disabled "暂停" for
    // completed. With a single job both priority items are off, since it has no neighbour to swap
    // with.
    QTest::newRow("running")
        << JobState::running << false
        << QStringList{"显示详情", sep, "暂停", sep, "在访达中显示(off)", "打开文件(off)", sep, "提高优先级(off)", "降低优先级(off)", sep, "删除"};
    QTest::newRow("failed")
        << JobState::failed << false
        << QStringList{"显示详情", sep, "重试", sep, "在访达中显示(off)", "打开文件(off)", sep, "提高优先级(off)", "降低优先级(off)", sep, "删除"};
    QTest::newRow("completed, no file")
        << JobState::completed << false
        << QStringList{"显示详情", sep, "暂停(off)", sep, "在访达中显示(off)", "打开文件(off)", sep, "提高优先级(off)", "降低优先级(off)", sep, "删除"};
    QTest::newRow("completed with file")
        << JobState::completed << true
        << QStringList{"显示详情", sep, "暂停(off)", sep, "在访达中显示", "打开文件", sep, "提高优先级(off)", "降低优先级(off)", sep, "删除"};
}

void TestJobViews::tableMenus()
{
    QFETCH(JobState, state);
    QFETCH(bool, withFile);
    QFETCH(QStringList, items);
    Views v;
    // A title with "&" checks that the item texts stay the same whatever the job is called.
    DownloadRow r = job("a & b.zip", state);
    if (withFile)
        r.fileURL = QUrl::fromLocalFile(v.f.downloads + QStringLiteral("/a.zip"));
    v.set({r});
    QCOMPARE(v.menuTitles(r.id, false), items);
}

void TestJobViews::menuCommands()
{
    Views v;
    DownloadRow first = job("1.zip", JobState::paused), second = job("2.zip", JobState::queued),
                third = job("3.zip", JobState::running), done = job("4.zip", JobState::completed);
    // Here the file is written as well, so reveal and open act on an existing path.
    done.fileURL = QUrl::fromLocalFile(v.f.downloads + QStringLiteral("/4.zip"));
    writeFile(v.f.downloads + QStringLiteral("/4.zip"), "x");
    v.set({first, second, third, done});
    // Reads the order from the controller's job list, not from the model, so priority moves are
    // checked at their source.
    auto order = [&] {
        QStringList out;
        for (const auto& j : v.f->jobs())
            out << j.title;
        return out;
    };
    // "提高优先级" is off for the first movable job, "降低优先级" for the last.
    QVERIFY(v.menuTitles(first.id, false).contains(QStringLiteral("提高优先级(off)")));
    QVERIFY(v.menuTitles(second.id, false).contains(QStringLiteral("降低优先级(off)")));
    v.trigger(second.id, QStringLiteral("提高优先级"));
    QCOMPARE(order(), (QStringList{"2.zip", "1.zip", "3.zip", "4.zip"}));
    v.trigger(second.id, QStringLiteral("降低优先级"));
    QCOMPARE(order(), (QStringList{"1.zip", "2.zip", "3.zip", "4.zip"}));

    // Resuming is only checked to leave the paused state; the test accepts whatever state follows.
    v.trigger(first.id, QStringLiteral("继续"));
    QVERIFY(v.f.job(first.id).state != JobState::paused);
    v.trigger(second.id, QStringLiteral("暂停"));
    QCOMPARE(v.f.job(second.id).state, JobState::paused);

    v.trigger(done.id, QStringLiteral("在访达中显示"));
    // The fixture's desktop records each URL it is asked to reveal or open, instead of acting on
    // it.
    QCOMPARE(v.f.desktop->revealed, QList<QUrl>{*done.fileURL});
    v.trigger(done.id, QStringLiteral("打开文件"));
    QCOMPARE(v.f.desktop->opened, QList<QUrl>{*done.fileURL});

    v.trigger(second.id, QStringLiteral("删除"));
    QCOMPARE(order(), (QStringList{"1.zip", "3.zip", "4.zip"}));
    // Deleting removes the job from the controller and, through the diff, its row from the model.
    QCOMPARE(v.model.rowCount(), 3);
}

void TestJobViews::compactMenuAndVanishedJob()
{
    Views v;
    DownloadRow r = job("a.zip", JobState::completed);
    r.fileURL = QUrl::fromLocalFile(v.f.downloads + QStringLiteral("/a.zip"));
    v.set({r});
    // The compact menu of a completed job with a file has just these two items, without
    // separators.
    QCOMPARE(v.menuTitles(r.id, true), (QStringList{"显示详情", "在访达中显示"}));
    QSignalSpy details(&v.view, &DownloadQueueView::showDetailsRequested);
    v.trigger(r.id, QStringLiteral("显示详情"), true);
    QCOMPARE(details.size(), 1);
    // The signal carries the job's id as its first argument.
    QCOMPARE(details[0][0].toUuid(), r.id);
    // An id whose job is gone gives an empty menu.
    QVERIFY(v.menuTitles(QUuid::createUuid(), false).isEmpty());
    // "&" in a title never becomes a mnemonic in a menu.
    QMenu menu;
    DownloadRow amp = job("a&b.zip", JobState::failed);
    v.set({amp});
    v.view.populateContextMenu(&menu, amp.id, false);
    for (QAction* a : menu.actions())
        QVERIFY(!a->text().contains(QLatin1Char('&')) || a->text().contains(QStringLiteral("&&")));
}

void TestJobViews::activationShowsDetails()
{
    Views v;
    DownloadRow a = job("a"), b = job("b");
    v.set({a, b});
    QSignalSpy details(&v.view, &DownloadQueueView::showDetailsRequested);
    // Emitting activated directly stands for a double-click or Enter. Column 2 shows that any cell
    // yields its row's id.
    Q_EMIT v.view.tableView()->activated(v.proxyIndexOf(b.id, 2));
    v.view.setCompact(true);
    Q_EMIT v.view.listView()->activated(v.proxyIndexOf(a.id));
    QCOMPARE(details.size(), 2);
    QCOMPARE(details[0][0].toUuid(), b.id);
    QCOMPARE(details[1][0].toUuid(), a.id);
}

void TestJobViews::mergingSpinnerRunsOnlyWhileMerging()
{
    Views v;
    v.view.show();
    DownloadRow r = job("m.mp4");
    v.set({r});
    // The merging animation's ticker runs only while some shown row is in the merging phase.
    QVERIFY(!v.view.ticker()->isRunning());
    r.phase = tolvern::TransferPhase::merging;
    v.set({r});
    QVERIFY(v.view.ticker()->isRunning());
    // While merging, the Progress column shows "正在合并…" instead of a percentage.
    QCOMPARE(v.model.index(0, JobListModel::ProgressColumn).data().toString(), QStringLiteral("正在合并…"));
    r.state = JobState::completed;
    v.set({r});
    // Once the job completes no row is merging, and the ticker stops.
    QVERIFY(!v.view.ticker()->isRunning());
}

void TestJobViews::paintsEveryState()
{
    Views v;
    QList<DownloadRow> rows;
    for (JobState s : {JobState::queued, JobState::running, JobState::paused, JobState::completed, JobState::failed})
        rows << job(QStringLiteral("%1.bin").arg(int(s)), s, 300, 1000);
    DownloadRow merging = job("m.mp4");
    merging.phase = tolvern::TransferPhase::merging;
    // The extra rows cover cases a painter must handle: a merging row, more received than total, a
    // negative received count, and segment counts without a byte total.
    DownloadRow huge = job("huge.iso", JobState::running, 5000000000LL, 4000000000LL);
    DownloadRow negative = job("neg.bin", JobState::paused, -50, 100);
    DownloadRow segments = job("seg.ts", JobState::running);
    segments.completedSegments = 12;
    segments.totalSegments = 340;
    rows << merging << huge << negative << segments;
    v.set(rows);
    v.view.show();
    for (bool compact : {false, true}) {
        v.view.setCompact(compact);
        // The same row is selected in both layouts, so the captured image also includes a
        // highlighted row.
        v.view.tableView()->selectRow(1);
        const QImage image = v.view.grab().toImage();
        QVERIFY(!image.isNull());
        // The paused bar (orange) and the completed row (green) are drawn in their state colours.
        int orange = 0, green = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // A pixel counts as orange or green only if all three channels fall inside the
                // given bounds. Each colour needs more than 20 pixels per layout.
                orange += c.red() > 180 && c.green() > 80 && c.green() < 130 && c.blue() < 40;
                green += c.red() < 60 && c.green() > 120 && c.blue() > 40 && c.blue() < 90;
            }
        QVERIFY2(orange > 20, qPrintable(QString::number(orange)));
        QVERIFY2(green > 20, qPrintable(QString::number(green)));
    }
}

void TestJobViews::selectedCompactRowIsReadable_data()
{
    QTest::addColumn<JobState>("state");
    QTest::newRow("completed, green") << JobState::completed;
    QTest::newRow("paused, orange") << JobState::paused;
    QTest::newRow("failed, red") << JobState::failed;
}

// On the selection highlight the compact row's texts and symbol take the highlighted-text
// colour, as the table's do; off it they keep the state colour.
void TestJobViews::selectedCompactRowIsReadable()
{
    QFETCH(JobState, state);
    Views v;
    // The completed row has no progress line, so its height is the height of the text lines alone.
    const DownloadRow done = job("done.bin", JobState::completed, 1000, 1000);
    const DownloadRow shown = job("shown.bin", state, 300, 1000);
    v.set({done, shown});
    v.view.setCompact(true);
    v.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v.view));
    QListView* list = v.view.listView();
    // The state's tint, resolved against the list's palette, is the colour the unselected row's
    // text should use.
    const QColor tint = tintColor(stateTint(state), list->palette());
    // The two text lines of the row (a paused row's progress bar below them keeps its colour).
    const QModelIndex index = v.proxyIndexOf(shown.id);
    QRect lines = list->visualRect(index);
    // Clipping to a completed row's height keeps a paused row's progress bar, which stays orange,
    // out of the count.
    lines.setHeight(list->visualRect(v.proxyIndexOf(done.id)).height());
    auto tintedPixels = [&] {
        const QImage image = list->viewport()->grab().toImage();
        int count = 0;
        for (int y = lines.top(); y <= lines.bottom(); ++y)
            for (int x = lines.left(); x <= lines.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // A pixel counts as tinted when its channels differ from the tint by less than 60
                // in sum.
                count += qAbs(c.red() - tint.red()) + qAbs(c.green() - tint.green()) + qAbs(c.blue() - tint.blue()) < 60;
            }
        return count;
    };
    QVERIFY(tintedPixels() > 20);
    // A real click in the middle of the text lines selects the row through the view's own mouse
    // handling.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, lines.center());
    QCOMPARE(v.view.selectedID(), std::optional<QUuid>(shown.id));
    // Once selected, not one pixel of the text lines may keep the state tint.
    QCOMPARE(tintedPixels(), 0);
}

// QTEST_MAIN creates a full QApplication, which the widgets and screen grabs need.
QTEST_MAIN(TestJobViews)
#include "tst_job_views.moc"
