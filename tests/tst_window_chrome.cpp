// What the main window lays over its content: the toolbar items and "更多", the recovery banner,
// the clear-all confirmation, and the sheets shown one at a time in their order.

#include "support/accessibility_walk.h"
#include "support/window_fixture.h"
#include "support/fake_folder_grants.h"
#include "support/widget_checks.h"
#include "views/error_alert.h"
#include "views/job_list_model.h"
#include "views/main_window.h"
#include "views/media_variant_sheet.h"
#include "views/morvane_app.h"
#include "views/recovery_banner.h"
#include "views/sheet_controls.h"
#include "views/sheet_presenter.h"
#include "views/sidebar.h"
#include "views/window_toolbar.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QToolButton>
#include <QtTest>

using namespace tolvern;
// Needed so the data rows can carry JobState and the optional sheet kind as columns.
Q_DECLARE_METATYPE(JobState)
Q_DECLARE_METATYPE(std::optional<SheetKind>)

namespace {

// Without a queue name the job goes to the default queue.
DownloadRow job(const QString& title, JobState state, std::optional<QString> queue = std::nullopt)
{
    return titledJob(title, state, std::move(queue));
}

struct Window : WindowFixture {
    WindowToolbar& bar() { return *w.windowToolbar(); }
    SheetPresenter& sheets() { return *w.sheetPresenter(); }
};

// Action texts double an ampersand to show a literal one; undoing that compares the title a user
// sees.
QString plain(const QAction* a) { return QString(a->text()).replace(QStringLiteral("&&"), QStringLiteral("&")); }

// A start whose download folder `folder` (authorised by the run before) has vanished since:
// its grant cannot be restored. The window is built over the new controller.
MainWindow& restartWithLostFolder(Window& t, const QString& folder)
{
    // The folder must exist and be authorised before the restart, so the stored grant refers to a
    // real folder.
    QDir().mkpath(folder);
    authorizeFolder(*t.f.controller, folder);
    // The app is released before the controller it was built over, and only then is the folder
    // removed, so the next start finds the grant but not its folder.
    t.app.reset();
    t.f.controller.reset();
    QDir(folder).removeRecursively();
    t.f.start();
    t.app = std::make_unique<MorvaneApp>(*t.f.controller, &t.settings);
    return *t.app->window();
}

} // namespace

class TestWindowChrome : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }
    void toolbarFollowsSelection_data();
    void toolbarFollowsSelection();
    void toolbarWithoutSelection();
    void moreMenuFollowsQueue();
    void bannerTextsAndAction_data();
    void bannerTextsAndAction();
    void alertMovesOntoTheRecoverySheet();
    void alertFollowsASheetOverIt();
    void confirmationCountsEveryJobAndClearsSelection();
    void oneSheetAtATime();
    void mediaSheetHeldBackForBrowserWindow();
    void startupCheckOpensFirstRun();
};

void TestWindowChrome::toolbarFollowsSelection_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<JobState>("after");
    QTest::newRow("queued") << JobState::queued << "暂停" << true << JobState::paused;
    QTest::newRow("running") << JobState::running << "暂停" << true << JobState::paused;
    QTest::newRow("paused") << JobState::paused << "继续" << true << JobState::queued;
    QTest::newRow("failed") << JobState::failed << "重试" << true << JobState::queued;
    QTest::newRow("completed") << JobState::completed << "暂停" << false << JobState::completed;
}

void TestWindowChrome::toolbarFollowsSelection()
{
    QFETCH(JobState, state);
    QFETCH(JobState, after);
    Window t;
    // With the queue paused a resumed or retried job stays queued instead of starting, which is
    // why "after" is queued for paused and failed.
    t.f->pauseQueue(); // a resumed job stays queued
    const DownloadRow a = job(QStringLiteral("a.bin"), state);
    t.f->replaceJobsForTesting({a});
    t.show();
    t.w.setSelectedID(a.id);
    QTEST(plain(t.bar().stateAction()), "title");
    QTEST(t.bar().stateAction()->isEnabled(), "enabled");
    // With a selection, delete and the inspector toggle are enabled even for a completed job whose
    // state button is disabled.
    QVERIFY(t.bar().deleteAction()->isEnabled());
    QVERIFY(t.bar().inspector()->isEnabled());
    t.bar().stateAction()->trigger();
    QCOMPARE(t.f.job(a.id).state, after);

    // Deleting the only job empties the list, and clear-all then has nothing to clear.
    t.bar().deleteAction()->trigger();
    QVERIFY(t.f->jobs().isEmpty());
    QVERIFY(!t.bar().clearAll()->isEnabled());
}

void TestWindowChrome::toolbarWithoutSelection()
{
    Window t;
    t.f->replaceJobsForTesting({job(QStringLiteral("a.bin"), JobState::running)});
    t.show();
    QCOMPARE(plain(t.bar().stateAction()), QStringLiteral("暂停"));
    QVERIFY(!t.bar().stateAction()->isEnabled());
    QVERIFY(!t.bar().deleteAction()->isEnabled());
    QVERIFY(!t.bar().inspector()->isEnabled());
    // Clear-all depends only on there being jobs, not on a selection.
    QVERIFY(t.bar().clearAll()->isEnabled());
    QCOMPARE(t.bar().clearAll()->objectName(), QStringLiteral("clearAllDownloads"));
    QCOMPARE(t.bar().inspector()->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));

    // With the inspector on, the toggle turns it off even without a selection.
    t.w.setShowingInspector(true);
    QVERIFY(t.bar().inspector()->isEnabled());
    QCOMPARE(plain(t.bar().inspector()), QStringLiteral("收起详情"));
    t.bar().inspector()->trigger();
    QVERIFY(!t.w.showingInspector());
    QCOMPARE(plain(t.bar().inspector()), QStringLiteral("显示详情"));
}

void TestWindowChrome::moreMenuFollowsQueue()
{
    Window t;
    t.show();
    // The queue toggle's text follows queuePaused after each trigger, and a second trigger undoes
    // the first.
    QCOMPARE(t.bar().queueToggle()->text(), QStringLiteral("暂停全部下载"));
    t.bar().queueToggle()->trigger();
    QVERIFY(t.f->queuePaused());
    QCOMPARE(t.bar().queueToggle()->text(), QStringLiteral("继续全部下载"));
    t.bar().queueToggle()->trigger();
    QVERIFY(!t.f->queuePaused());
    QCOMPARE(t.bar().settings()->text(), QStringLiteral("设置…"));
}

void TestWindowChrome::bannerTextsAndAction_data()
{
    QTest::addColumn<QString>("folder"); // under the fixture's folder
    // The ampersand and markup folders check that the path is shown literally, neither as a
    // mnemonic nor as rich text.
    QTest::newRow("plain") << "downloads";
    QTest::newRow("ampersand") << "R&D";
    QTest::newRow("markup") << "<h1>大</h1> &amp;";
}

void TestWindowChrome::bannerTextsAndAction()
{
    QFETCH(QString, folder);
    Window t;
    t.show();
    QVERIFY(!t.w.recoveryBanner()->isVisible());
    // The folder name is joined under the fixture's directory, so the banner must show this full
    // path.
    const QString path = t.f.dir.filePath(folder);
    MainWindow& w = restartWithLostFolder(t, path);
    QVERIFY(t.f->directoryRecoveryRequired());
    QVERIFY(t.f->originalDirectory());
    w.show();
    RecoveryBanner* banner = w.recoveryBanner();
    QTRY_VERIFY(banner->isVisible());
    QCOMPARE(banner->button()->text(), QStringLiteral("重新授权原目录"));
    QVERIFY(banner->pathLabel()->isVisible());
    QVERIFY(!banner->noteLabel()->isVisible());
    // Label and tooltip both show the path unchanged, even when it contains an ampersand or
    // markup.
    QCOMPARE(banner->pathLabel()->text(), path);
    QCOMPARE(shownToolTip(banner->pathLabel()), path);
    // A screen reader reads the path the tooltip shows, as it is.
    QCOMPARE(QAccessible::queryAccessibleInterface(banner->pathLabel())->text(QAccessible::Description), path);
    // Every widget in the window must have an accessible description matching its tooltip; any
    // mismatch is listed in the failure message.
    const QStringList unlike = descriptionsUnlikeToolTips(&w);
    QVERIFY2(unlike.isEmpty(), qPrintable(unlike.join(QStringLiteral("; "))));
    // A band of its own height over a full-size window: the job list takes the rest.
    w.resize(1120, 700);
    // The banner must not grow beyond its preferred height when the window does, so the splitter
    // holding the list gets the rest of the space.
    QTRY_VERIFY(banner->height() <= banner->sizeHint().height());
    QVERIFY(w.splitter()->height() > banner->height());
}

void TestWindowChrome::confirmationCountsEveryJobAndClearsSelection()
{
    Window t;
    QList<DownloadRow> rows;
    for (int i = 0; i < 3; ++i)
        rows << job(QStringLiteral("d%1.bin").arg(i), JobState::paused);
    for (int i = 0; i < 2; ++i)
        rows << job(QStringLiteral("w%1.bin").arg(i), JobState::paused, QStringLiteral("Work"));
    t.f->replaceJobsForTesting(rows);
    t.show();
    t.w.setQueueFilter(QStringLiteral("Work"));
    t.w.setSelectedID(rows.last().id);
    t.bar().clearAll()->trigger();
    QMessageBox* box = t.sheets().clearAllConfirmation();
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("清空全部任务及文件？"));
    QVERIFY(box->informativeText().contains(QStringLiteral("全部 5 个任务")));
    // Return never deletes: "取消" is the default.
    QCOMPARE(box->defaultButton()->text(), QStringLiteral("取消"));
    // Return triggers the default button, cancel, so the box closes and all 5 jobs remain.
    QTest::keyClick(box, Qt::Key_Return);
    QTRY_VERIFY(!t.sheets().clearAllConfirmation());
    QCOMPARE(t.f->jobs().size(), 5);

    t.bar().clearAll()->trigger();
    box = t.sheets().clearAllConfirmation();
    // The destructive button is found by its text and clicked.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QStringLiteral("永久删除全部任务及文件"))
            b->click();
    // Confirming clears the selection at once, while the jobs disappear and the clear finishes
    // only later, hence QTRY.
    QCOMPARE(t.w.selectedID(), std::nullopt);
    QTRY_VERIFY(t.f->jobs().isEmpty());
    QTRY_VERIFY(!t.f->clearingDownloads());
}

void TestWindowChrome::oneSheetAtATime()
{
    Window t;
    t.show();
    // Settings opens at once because no sheet is open.
    t.sheets().setShowingSettings(true);
    QCOMPARE(t.sheets().openKind(), std::optional(SheetKind::settings));
    // A more important request waits: the open sheet is never replaced.
    t.sheets().setShowingNewDownload(true);
    QCOMPARE(t.sheets().openKind(), std::optional(SheetKind::settings));
    QDialog* settings = t.sheets().openSheet();
    settings->reject();
    // Closing settings lets the waiting newDownload request open, and the settings flag turns off
    // with its sheet.
    QTRY_COMPARE(t.sheets().openKind(), std::optional(SheetKind::newDownload));
    QVERIFY(!t.sheets().showingSettings());
    t.sheets().openSheet()->reject();
    QTRY_COMPARE(t.sheets().openKind(), std::nullopt);
    QVERIFY(!t.sheets().showingNewDownload());

    // The inspector is a sheet below 1200: it waits behind another sheet, too.
    const DownloadRow a = job(QStringLiteral("a.bin"), JobState::paused);
    t.f->replaceJobsForTesting({a});
    t.sheets().setShowingNewDownload(true);
    // Showing details asks for the inspector sheet, which queues behind the open newDownload
    // sheet.
    t.w.showDetails(a.id);
    QCOMPARE(t.sheets().openKind(), std::optional(SheetKind::newDownload));
    t.sheets().openSheet()->reject();
    QTRY_COMPARE(t.sheets().openKind(), std::optional(SheetKind::inspector));
    // Escape on the inspector sheet turns the flag off.
    t.sheets().openSheet()->reject();
    QTRY_VERIFY(!t.w.showingInspector());
    QCOMPARE(t.sheets().openKind(), std::nullopt);
}

void TestWindowChrome::mediaSheetHeldBackForBrowserWindow()
{
    Window t;
    t.show();
    DownloadSpec spec{QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("stream"),
                      QStringLiteral("hls"), {}, {}, {}, {}};
    // The spec gets a request id of its own before it is handed in from the browser.
    spec.requestID = QUuid::createUuid();
    const QUuid id = t.f->enqueueFromBrowser(spec);
    // The browser download window is recorded as open for this job.
    QVERIFY(t.f->browserDownloadID());
    QTRY_COMPARE(t.f.engine->count(), 1);
    MediaVariant variant;
    variant.label = QStringLiteral("720p");
    variant.url = QUrl(QStringLiteral("https://example.com/v/720.m3u8"));
    t.f.engine->answerVariants(0, {variant, variant});
    QTRY_VERIFY(t.f->mediaSelection());
    // A choice exists, but while the browser window is open the main window shows no sheet for it.
    QCOMPARE(t.sheets().openKind(), std::nullopt);
    // The browser window goes away: the main window presents the choice.
    t.f->closeBrowserDownloadWindow();
    QTRY_COMPARE(t.sheets().openKind(), std::optional(SheetKind::mediaVariant));
    // Escape does not dismiss it; only an answer does.
    t.sheets().openSheet()->reject();
    t.f->chooseVariant(id, variant);
    QTRY_COMPARE(t.sheets().openKind(), std::nullopt);
}

void TestWindowChrome::startupCheckOpensFirstRun()
{
    Window t;
    // The controller is released and its support folder removed before starting again, so the new
    // start has no chosen folder.
    t.f.controller.reset();
    // A fresh support folder: no folder was ever chosen.
    QDir(t.f.support).removeRecursively();
    t.f.start();
    t.app = std::make_unique<MorvaneApp>(*t.f.controller, &t.settings);
    MainWindow& w = *t.app->window();
    w.show();
    // The start-up check finds no folder and opens the first-run sheet.
    QTRY_COMPARE(w.sheetPresenter()->openKind(), std::optional(SheetKind::firstRun));
}

void TestWindowChrome::alertMovesOntoTheRecoverySheet()
{
    Window t;
    // Losing the fixture's own download folder leaves an error message on the controller and makes
    // the start-up check open the first-run sheet.
    MainWindow& w = restartWithLostFolder(t, t.f.downloads);
    QVERIFY(t.f->errorMessage());
    w.show();
    // The alert opens first; the recovery sheet the start-up check opens then comes over it.
    QTRY_COMPARE(w.sheetPresenter()->openKind(), std::optional(SheetKind::firstRun));
    QDialog* sheet = w.sheetPresenter()->openSheet();
    QTRY_VERIFY(w.sheetPresenter()->alert()->box());
    QMessageBox* alert = w.sheetPresenter()->alert()->box();
    // The alert is moved onto the sheet that opened over it, so it stays visible and is the active
    // modal widget.
    QTRY_COMPARE(alert->parentWidget(), sheet);
    QVERIFY(alert->isVisible());
    QCOMPARE(QApplication::activeModalWidget(), alert);

}

void TestWindowChrome::alertFollowsASheetOverIt()
{
    Window t;
    t.show();
    t.f->showErrorMessage(QStringLiteral("出错了"));
    ErrorAlert& alert = *t.sheets().alert();
    QTRY_VERIFY(alert.box());
    // A guarded pointer lets the later check notice if the box was deleted while its parent
    // changed.
    QPointer<QMessageBox> box = alert.box();
    QCOMPARE(box->parentWidget(), &t.w);

    // A variant choice the controller asks for opens its sheet over the open alert ...
    const QUuid id = t.f.add(QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("hls"));
    QTRY_COMPARE(t.f.engine->count(), 1);
    const QList<MediaVariant> variants{
        MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://example.com/v/720.m3u8")), {}, {}, {}}};
    t.f.engine->answerVariants(0, variants);
    QTRY_COMPARE(t.sheets().openKind(), std::optional(SheetKind::mediaVariant));
    // The variant sheet opens over the alert, and the alert is moved onto it, staying visible and
    // modal.
    QTRY_COMPARE(box->parentWidget(), t.sheets().openSheet());
    QVERIFY(box->isVisible());
    QCOMPARE(QApplication::activeModalWidget(), box.data());

    // ... and when the choice is made elsewhere and that sheet goes, the alert stays, back on
    // the window, with its message.
    t.f->chooseVariant(id, variants[0]);
    QTRY_VERIFY(!t.sheets().openSheet());
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), &t.w);
    QVERIFY(box->isVisible());
    QCOMPARE(box->informativeText(), QStringLiteral("出错了"));
    QCOMPARE(QApplication::activeModalWidget(), box.data());
}

// QTEST_MAIN builds a full QApplication, which these widget tests need; initTestCase sets the
// Fusion style for all of them.
QTEST_MAIN(TestWindowChrome)
#include "tst_window_chrome.moc"
