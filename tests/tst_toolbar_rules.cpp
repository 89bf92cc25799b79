/*
 * Checks the pure toolbar and sheet-order rules without building any widget. Each data-driven case
 * feeds either a job state or a set of wanted sheets into a ToolbarRules function and compares
 * every field of the result against the row. stateItem maps an optional job, where absence means
 * nothing is selected, to a title, symbol, enabled flag and action. nextSheet picks the sheet that
 * should be open, given the one already open and the kinds still wanted. The other slots pin the
 * exact texts of the clear-all button, the inspector toggle, the more-menu queue toggle and the
 * clear-all confirmation.
 */
#include "views/logic/sheet_order.h"
#include "views/logic/toolbar_rules.h"

#include <QTest>

using namespace ToolbarRules;
// These declarations let QTest::addColumn and QFETCH carry these types as column values; without
// them the data-driven slots would not compile.
Q_DECLARE_METATYPE(std::optional<JobState>)
Q_DECLARE_METATYPE(ToolbarRules::JobAction)
Q_DECLARE_METATYPE(std::optional<SheetKind>)
Q_DECLARE_METATYPE(Symbol)

class TestToolbarRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stateItem_data();
    void stateItem();
    void clearAllAndInspector();
    void moreMenu();
    void confirmationCountsEveryJob();
    void sheetOrder_data();
    void sheetOrder();
};

void TestToolbarRules::stateItem_data()
{
    QTest::addColumn<std::optional<JobState>>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<Symbol>("symbol");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<JobAction>("action");
    // With no selection the button keeps the pause title and symbol but is disabled with no
    // action, exactly like a completed job.
    QTest::newRow("none") << std::optional<JobState>() << "暂停" << Symbol::pauseFill << false << JobAction::none;
    QTest::newRow("queued") << std::optional(JobState::queued) << "暂停" << Symbol::pauseFill << true << JobAction::pause;
    QTest::newRow("running") << std::optional(JobState::running) << "暂停" << Symbol::pauseFill << true << JobAction::pause;
    QTest::newRow("paused") << std::optional(JobState::paused) << "继续" << Symbol::playFill << true << JobAction::resume;
    // A failed job differs from a paused one only in title and symbol: both map to the resume
    // action.
    QTest::newRow("failed") << std::optional(JobState::failed) << "重试" << Symbol::arrowClockwise << true
                            << JobAction::resume;
    QTest::newRow("completed") << std::optional(JobState::completed) << "暂停" << Symbol::pauseFill << false
                               << JobAction::none;
}

void TestToolbarRules::stateItem()
{
    QFETCH(std::optional<JobState>, state);
    QFETCH(QString, title);
    QFETCH(Symbol, symbol);
    QFETCH(bool, enabled);
    QFETCH(JobAction, action);
    std::optional<DownloadRow> job;
    if (state) {
        job = DownloadRow();
        job->state = *state;
    }
    // A job exists only when the row gives a state, so the "none" row passes nullptr to the rule
    // instead of a pointer into the optional.
    const StateItem item = ToolbarRules::stateItem(job ? &*job : nullptr);
    QCOMPARE(item.title, title);
    QCOMPARE(item.symbol, symbol);
    QCOMPARE(item.enabled, enabled);
    QCOMPARE(item.action, action);
}

void TestToolbarRules::clearAllAndInspector()
{
    QCOMPARE(clearAllTitle(false), QStringLiteral("一键清空"));
    QCOMPARE(clearAllTitle(true), QStringLiteral("正在清空…"));
    // Clearing needs at least one job and no clear already under way: zero jobs disables it, and
    // so does a running clear even with 3 jobs.
    QVERIFY(!clearAllEnabled(0, false));
    QVERIFY(!clearAllEnabled(3, true));
    QVERIFY(clearAllEnabled(1, false));

    // Off without a selection: nothing to show. On: it can always be turned off.
    QVERIFY(!inspectorItem(false, false).enabled);
    // Both inspector help texts end with the same shortcut in brackets, whichever way the toggle
    // points.
    QCOMPARE(inspectorItem(false, true).title, QStringLiteral("显示详情"));
    QCOMPARE(inspectorItem(false, true).help, QStringLiteral("显示任务详情 (Ctrl+Alt+I)"));
    QVERIFY(inspectorItem(true, false).enabled);
    QCOMPARE(inspectorItem(true, false).title, QStringLiteral("收起详情"));
    QCOMPARE(inspectorItem(true, false).help, QStringLiteral("收起任务详情 (Ctrl+Alt+I)"));
}

void TestToolbarRules::moreMenu()
{
    QCOMPARE(queueToggleTitle(true), QStringLiteral("继续全部下载"));
    QCOMPARE(queueToggleTitle(false), QStringLiteral("暂停全部下载"));
}

void TestToolbarRules::confirmationCountsEveryJob()
{
    QCOMPARE(clearAllConfirmationTitle(), QStringLiteral("清空全部任务及文件？"));
    // The count passed in, here 5, goes into the message, whose second sentence says jobs in other
    // queues or hidden by the filter are included too.
    QCOMPARE(clearAllConfirmationMessage(5),
             QStringLiteral("将停止并清空全部 5 个任务，永久删除下载文件和断点缓存，不进入废纸篓。"
                            "包含其他队列及当前筛选未显示的任务，无法撤销。"));
}

void TestToolbarRules::sheetOrder_data()
{
    QTest::addColumn<std::optional<SheetKind>>("open");
    QTest::addColumn<QList<SheetKind>>("wanted");
    QTest::addColumn<std::optional<SheetKind>>("next");
    using K = SheetKind;
    const std::optional<K> none;
    QTest::newRow("nothing wanted") << none << QList<K>{} << none;
    // The order the kinds are listed in does not matter: firstRun wins over settings and inspector
    // here although it is listed last.
    QTest::newRow("highest first") << none << QList<K>{K::inspector, K::settings, K::firstRun}
                                   << std::optional(K::firstRun);
    // An open sheet that is still wanted stays, even when a higher-ranked kind such as
    // mediaVariant is waiting.
    QTest::newRow("open stays over a more important one")
        << std::optional(K::newDownload) << QList<K>{K::newDownload, K::mediaVariant} << std::optional(K::newDownload);
    // The open newDownload is no longer wanted, so the highest waiting kind is chosen:
    // mediaVariant over settings.
    QTest::newRow("waiting one opens after close")
        << std::optional(K::newDownload) << QList<K>{K::mediaVariant, K::settings} << std::optional(K::mediaVariant);
    QTest::newRow("open closes when unwanted") << std::optional(K::inspector) << QList<K>{} << none;
    // linkRefresh ranks above newDownload when neither is open.
    QTest::newRow("link refresh before new download")
        << none << QList<K>{K::newDownload, K::linkRefresh} << std::optional(K::linkRefresh);
}

void TestToolbarRules::sheetOrder()
{
    QFETCH(std::optional<SheetKind>, open);
    QFETCH(QList<SheetKind>, wanted);
    QFETCH(std::optional<SheetKind>, next);
    WantedSheets w;
    // Each listed kind is marked wanted; listing a kind twice would only set the same flag again.
    for (SheetKind k : wanted)
        w[k] = true;
    QCOMPARE(nextSheet(open, w), next);
}

QTEST_APPLESS_MAIN(TestToolbarRules)
#include "tst_toolbar_rules.moc"
