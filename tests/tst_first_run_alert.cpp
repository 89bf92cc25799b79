// The first-run and folder-recovery sheet, the error alert and the start-up check, over real
// controllers whose folder state is set up on disk and whose folder picker is scripted.

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "support/accessibility_walk.h"
#include "support/controller_fixture.h"
#include "support/dialog_fixtures.h"
#include "support/fake_folder_grants.h"
#include "support/widget_checks.h"
#include "views/error_alert.h"
#include "views/first_run_sheet.h"
#include "views/logic/alert_rules.h"
#include "views/logic/first_run_rules.h"
#include "views/logic/startup_check.h"
#include "views/main_window.h"
#include "views/morvane_app.h"
#include "views/new_download_sheet.h"
#include "views/recovery_banner.h"
#include "views/sheet_controls.h"
#include "views/sheet_presenter.h"

#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyleFactory>
#include <QtTest>

using namespace FirstRunRules;

namespace {

// Tests the sheet shown at first start or when the stored download folder can no longer be
// reached, together with the error alert, the recovery banner and the start-up check. The pure
// rule functions, viewOf and AlertRules::alertRecoveryButton, are checked row by row from data
// tables. The widget tests build real controllers through FolderWorld, which prepares folder state
// on disk under a temporary root and scripts the folder picker, and they parent every dialog to
// one shared window. Several effects land one event-loop turn after the call that causes them, so
// those checks wait with QTRY instead of checking at once. Setup picks a fresh start, a lost grant
// whose original folder is known, or a lost grant whose original folder is unknown.
enum class Setup { fresh, pendingKnown, pendingUnknown };

// A support folder and a download folder "dl" in a temporary root, and a controller whose
// folder picker answers as the test says.
struct FolderWorld {
    QTemporaryDir root;
    // Shared with the controller built in make(). Tests script it by setting answer or respond,
    // and read requests to see whether a pick ran and which prompt and initial folder it got. A
    // click with no answer set is treated as a cancelled pick.
    std::shared_ptr<ScriptedFolderPicker> picker = std::make_shared<ScriptedFolderPicker>();
    // Collects every text the controller hands to its copy callback, in call order.
    // pairingCodeArrivesWhileOpen reads it to count copies.
    std::shared_ptr<QStringList> copied = std::make_shared<QStringList>();
    // Rebuilt by make(). The pendingKnown setup builds it twice, so the second controller starts
    // from the grant the first one stored.
    std::unique_ptr<AppController> controller;

    explicit FolderWorld(Setup setup)
    {
        // Both folders exist before any controller is built. "other" is the target when a test
        // picks a new default folder.
        QDir().mkpath(path(QStringLiteral("dl")));
        QDir().mkpath(path(QStringLiteral("other")));
        // Lost grant with a known original: the first controller stores a grant for "dl". It is
        // destroyed before "dl" is deleted, so the controller built at the end starts with a
        // stored grant whose folder is gone.
        if (setup == Setup::pendingKnown) {
            make();
            controller->authorizeDirectory(url(QStringLiteral("dl")), std::nullopt, false);
            controller.reset();
            QDir(path(QStringLiteral("dl"))).removeRecursively();
        } else if (setup == Setup::pendingUnknown) {
            // Lost grant with an unknown original: a grant is written for "dl" without a
            // chosen-folder record. The controller built next needs recovery but has no
            // originalDirectory to name.
            storeGrantWithoutChosenFolder(support(), path(QStringLiteral("dl")));
        }
        make();
    }
    QString path(const QString& name) const { return root.filePath(name); }
    QUrl url(const QString& name) const { return QUrl::fromLocalFile(path(name)); }
    QString support() const { return path(QStringLiteral("support")); }
    void make()
    {
        // The lambda captures the shared list by value rather than this, so it holds its own
        // reference to the list. It does not depend on the FolderWorld's address.
        auto copied = this->copied;
        controller = makeDialogController(support(), picker, [copied](const QString& text) { copied->append(text); });
    }
};

// One parent window, created and shown on the first call, 800 by 600. Every later call returns the
// same widget, so sheets and alerts in all tests share one visible parent.
QWidget* window()
{
    static QWidget* w = [] {
        auto* main = new QWidget;
        main->resize(800, 600);
        main->show();
        return main;
    }();
    return w;
}

} // namespace

// Registering these types lets them be held in a QVariant, which QTest data columns and the fetch
// macros need.
Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(std::optional<SheetKind>)

class TestFirstRunAlert : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every test runs under the Fusion style, so widget metrics such as the width used for cut
    // text do not follow the platform's default style.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    void stateTable_data();
    void stateTable();
    void firstRunHeldOpenUntilFolder();
    void recoveryChoices_data();
    void recoveryChoices();
    void bannerSetsANewDefaultWithoutTheOriginal();
    void leavingKeepsRecoveryPending();
    void pairingCodeArrivesWhileOpen();
    void cutTextShowsItsTipAsIs_data();
    void cutTextShowsItsTipAsIs();

    void alertRecoveryPrecedence_data();
    void alertRecoveryPrecedence();
    void alertButtonsFollowController_data();
    void alertButtonsFollowController();
    void alertClearsBeforeRecoveryRuns();
    void alertFollowsChangedMessage();
    void alertGoesWhenMessageCleared();
    void alertOffersRepairThatArrivesLater();
    void alertSitsOnTopmostDialog();
    void alertComesBackWhenItsDialogCloses();

    void startOpensTheSheetInItsMode_data();
    void startOpensTheSheetInItsMode();
    void startupCheck_data();
    void startupCheck();
};

void TestFirstRunAlert::stateTable_data()
{
    QTest::addColumn<bool>("recoveryFlow");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("directory");
    QTest::addColumn<bool>("token");
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("value");
    // An empty folderButton or pairing column means that control is hidden. The test derives the
    // expected shown flags from emptiness.
    QTest::addColumn<QString>("folderButton"); // empty: not shown
    QTest::addColumn<bool>("useNewDefault");
    QTest::addColumn<QString>("pairing");      // empty: not shown
    QTest::addColumn<QString>("bottom");
    QTest::addColumn<bool>("bottomEnabled");

    const QString down = QStringLiteral("arrow.down.to.line.compact");
    const QString question = QStringLiteral("folder.badge.questionmark");
    // A first run with no folder keeps the bottom button disabled. stateTable also expects
    // closable to match bottomEnabled, so the sheet cannot be dismissed.
    QTest::newRow("first run, nothing") << false << false << "" << "" << false << State::firstRun << down
                                        << "欢迎使用 Morvane" << "下载位置" << "尚未选择" << "选择下载文件夹" << false
                                        << "尚未生成" << "开始使用" << false;
    QTest::newRow("first run, folder and code") << false << false << "" << "/d/new" << true << State::firstRun << down
                                                << "欢迎使用 Morvane" << "下载位置" << "/d/new" << "选择下载文件夹"
                                                << false << "已安全保存，点击复制" << "开始使用" << true;
    QTest::newRow("pending, original known") << true << true << "/d/orig" << "" << true << State::recoveryPending
                                             << question << "原下载目录授权需要恢复" << "原下载位置" << "/d/orig"
                                             << "重新授权原目录" << false << "" << "暂不恢复，查看列表" << true;
    // With no original folder the location shows the unknown marker, the button offers a new
    // default, and useNewDefault is true. This is the only row where it is true.
    QTest::newRow("pending, original unknown") << true << true << "" << "" << false << State::recoveryPending
                                               << question << "原下载目录授权需要恢复" << "原下载位置" << "无法确认"
                                               << "选择新的默认目录" << true << "" << "暂不恢复，查看列表" << true;
    QTest::newRow("original restored") << true << false << "/d/orig" << "/d/orig" << false << State::originalRestored
                                       << question << "目录授权已恢复" << "下载位置" << "/d/orig" << "" << false << ""
                                       << "返回下载列表" << true;
    QTest::newRow("new default set") << true << false << "" << "/d/new" << false << State::newDefaultSet << question
                                     << "新的默认目录已设置" << "下载位置" << "/d/new" << "" << false << ""
                                     << "返回下载列表" << true;
    // Here the original is /d/orig and the directory is /d/new. The shown value is /d/new while
    // the state stays recoveryPending and the button still offers to re-authorise the original.
    QTest::newRow("directory wins over original") << true << true << "/d/orig" << "/d/new" << false
                                                  << State::recoveryPending << question << "原下载目录授权需要恢复"
                                                  << "原下载位置" << "/d/new" << "重新授权原目录" << false << ""
                                                  << "暂不恢复，查看列表" << true;
}

void TestFirstRunAlert::stateTable()
{
    QFETCH(QString, original);
    QFETCH(QString, directory);
    QFETCH(QString, folderButton);
    QFETCH(QString, pairing);
    QFETCH(bool, bottomEnabled);
    Inputs in;
    QFETCH(bool, recoveryFlow);
    QFETCH(bool, pending);
    QFETCH(bool, token);
    in.recoveryFlow = recoveryFlow;
    in.directoryRecoveryRequired = pending;
    // An empty table cell leaves the optional unset rather than holding an empty URL.
    if (!original.isEmpty())
        in.originalDirectory = QUrl::fromLocalFile(original);
    if (!directory.isEmpty())
        in.directory = QUrl::fromLocalFile(directory);
    in.directoryRecoveryMessage = QStringLiteral("恢复说明");
    in.hasPairingToken = token;

    const View v = viewOf(in);
    QTEST(v.state, "state");
    QTEST(v.symbol, "symbol");
    QTEST(v.title, "title");
    QTEST(v.locationLabel, "label");
    QTEST(v.locationValue, "value");
    // The tooltip repeats the shown location whenever either path was given. With neither, it is a
    // null string, so a placeholder such as the not-chosen text gets no tooltip.
    QCOMPARE(v.locationTooltip, original.isEmpty() && directory.isEmpty() ? QString() : v.locationValue);
    QCOMPARE(v.folderButtonShown, !folderButton.isEmpty());
    QCOMPARE(v.folderButtonTitle, folderButton);
    QTEST(v.useNewDefault, "useNewDefault");
    QCOMPARE(v.pairingShown, !pairing.isEmpty());
    QCOMPARE(v.pairingValue, pairing);
    // Copy is allowed only when the pairing row is shown and a token exists. In the first row the
    // pairing text shows but copy stays off.
    QCOMPARE(v.copyEnabled, v.pairingShown && token);
    QTEST(v.bottomTitle, "bottom");
    QCOMPARE(v.bottomEnabled, bottomEnabled);
    QCOMPARE(v.closable, bottomEnabled);
    // The recovery message is passed on only in the pending state. Other states are not checked
    // against it.
    if (v.state == State::recoveryPending)
        QCOMPARE(v.message, QStringLiteral("恢复说明"));
}

void TestFirstRunAlert::firstRunHeldOpenUntilFolder()
{
    FolderWorld world(Setup::fresh);
    AppController& c = *world.controller;
    QVERIFY(!c.hasExistingDirectorySetup());
    FirstRunSheet sheet(c, c.hasExistingDirectorySetup(), window());
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    QCOMPARE(sheet.titleLabel()->text(), QStringLiteral("欢迎使用 Morvane"));
    QCOMPARE(sheet.iconLabel()->property("symbol").toString(), QStringLiteral("arrow.down.to.line.compact"));
    QCOMPARE(sheet.locationValue()->text(), QStringLiteral("尚未选择"));
    QVERIFY(!sheet.bottomButton()->isEnabled());
    // Every interactive control must carry an accessible name, and no label may render rich text.
    QCOMPARE(unnamedInteractiveElements(&sheet), QStringList());
    QCOMPARE(richTextLabels(&sheet), QStringList());

    // Neither Escape, Return nor the window's close button leaves.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    QTest::keyClick(&sheet, Qt::Key_Return);
    // close() returning false shows the close request was refused while no folder is chosen.
    QVERIFY(!sheet.close());
    QVERIFY(sheet.isVisible());
    QCOMPARE(finished.size(), 0);

    // A cancelled picker changes nothing.
    sheet.folderButton()->click();
    QCOMPARE(world.picker->requests.size(), 1);
    QCOMPARE(world.picker->requests.first().prompt, QStringLiteral("保存到此文件夹"));
    QVERIFY(!sheet.bottomButton()->isEnabled());

    world.picker->answer = world.url(QStringLiteral("dl"));
    sheet.folderButton()->click();
    // A successful pick is stored on the controller and reflected in the sheet in the same call,
    // with no wait.
    QCOMPARE(c.directory(), std::optional<QUrl>(world.url(QStringLiteral("dl"))));
    QCOMPARE(sheet.locationValue()->text(), world.path(QStringLiteral("dl")));
    QCOMPARE(descriptionsUnlikeToolTips(&sheet), QStringList());
    QVERIFY(sheet.bottomButton()->isEnabled());
    // In first-run mode the folder button stays visible with its title unchanged after a folder is
    // chosen, so the user can choose again.
    QCOMPARE(sheet.folderButton()->text(), QStringLiteral("选择下载文件夹"));
    QVERIFY(sheet.folderButton()->isVisible());
    // With a folder chosen, Escape now closes the sheet and finished fires exactly once.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    QVERIFY(!sheet.isVisible());
    QCOMPARE(finished.size(), 1);
}

void TestFirstRunAlert::recoveryChoices_data()
{
    QTest::addColumn<bool>("originalKnown");
    QTest::newRow("original known") << true;
    QTest::newRow("original unknown") << false;
}

void TestFirstRunAlert::recoveryChoices()
{
    QFETCH(bool, originalKnown);
    FolderWorld world(originalKnown ? Setup::pendingKnown : Setup::pendingUnknown);
    AppController& c = *world.controller;
    // Both lost-grant setups count as an existing setup, so the sheet opens in recovery mode.
    QVERIFY(c.hasExistingDirectorySetup());
    QVERIFY(c.directoryRecoveryRequired());
    QCOMPARE(c.originalDirectory().has_value(), originalKnown);

    FirstRunSheet sheet(c, c.hasExistingDirectorySetup(), window());
    sheet.open();
    QCOMPARE(sheet.titleLabel()->text(), QStringLiteral("原下载目录授权需要恢复"));
    QCOMPARE(sheet.messageLabel()->text(), c.directoryRecoveryMessage());
    QCOMPARE(sheet.locationCaption()->text(), QStringLiteral("原下载位置"));
    QCOMPARE(sheet.locationValue()->text(),
             originalKnown ? world.path(QStringLiteral("dl")) : QStringLiteral("无法确认"));
    QCOMPARE(sheet.folderButton()->text(), originalKnown ? QStringLiteral("重新授权原目录")
                                                         : QStringLiteral("选择新的默认目录"));
    QVERIFY(sheet.pairingValue()->isHidden());
    QVERIFY(sheet.copyButton()->isHidden());
    QVERIFY(sheet.bottomButton()->isEnabled());

    // The known setup deleted "dl". It is recreated so that re-authorising the original folder can
    // succeed.
    if (originalKnown)
        QDir().mkpath(world.path(QStringLiteral("dl")));
    world.picker->answer = world.url(originalKnown ? QStringLiteral("dl") : QStringLiteral("other"));
    sheet.folderButton()->click();
    QCOMPARE(world.picker->requests.size(), 1);
    // The picker prompt depends on the choice: re-authorising the original, or setting a new
    // default for new jobs.
    QCOMPARE(world.picker->requests.first().prompt,
             originalKnown ? QStringLiteral("重新授权原目录") : QStringLiteral("设为新任务默认目录"));
    QVERIFY(!c.directoryRecoveryRequired());
    QCOMPARE(sheet.titleLabel()->text(), originalKnown ? QStringLiteral("目录授权已恢复")
                                                       : QStringLiteral("新的默认目录已设置"));
    // After a successful recovery the sheet switches to its finished state. The folder button
    // hides, the caption drops the "original" wording, and Return leaves through the bottom
    // button.
    QVERIFY(sheet.folderButton()->isHidden());
    QCOMPARE(sheet.locationCaption()->text(), QStringLiteral("下载位置"));
    QCOMPARE(sheet.locationValue()->text(),
             world.path(originalKnown ? QStringLiteral("dl") : QStringLiteral("other")));
    QCOMPARE(sheet.bottomButton()->text(), QStringLiteral("返回下载列表"));
    QTest::keyClick(&sheet, Qt::Key_Return);
    QVERIFY(!sheet.isVisible());
}

// The window's banner when the original folder cannot be named: its button sets a new default
// folder for new jobs and ends the recovery.
void TestFirstRunAlert::bannerSetsANewDefaultWithoutTheOriginal()
{
    FolderWorld world(Setup::pendingUnknown);
    AppController& c = *world.controller;
    // launch() runs the controller's start-up work. The test then expects recovery to be still
    // required before the banner is built.
    c.launch();
    QVERIFY(c.directoryRecoveryRequired());
    RecoveryBanner banner(c, window());
    QVERIFY(banner.isVisible());
    world.picker->answer = world.url(QStringLiteral("other"));
    QAccessibleInterface* button = findAccessible(&banner, QStringLiteral("选择新的默认目录"), QAccessible::Button);
    QVERIFY(button);
    // The button is pressed through its accessibility action, the path a screen reader uses,
    // rather than a mouse click.
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The pick runs after the press returns, so the request count is awaited rather than checked
    // at once.
    QTRY_COMPARE(world.picker->requests.size(), 1);
    QCOMPARE(world.picker->requests.first().prompt, QStringLiteral("设为新任务默认目录"));
    QVERIFY(!c.directoryRecoveryRequired());
    QCOMPARE(c.directory(), std::optional<QUrl>(world.url(QStringLiteral("other"))));
    QVERIFY(!banner.isVisible());
    // Setting a new default here ends the recovery without leaving an error message behind.
    QVERIFY(!c.errorMessage());
}

void TestFirstRunAlert::leavingKeepsRecoveryPending()
{
    FolderWorld world(Setup::pendingKnown);
    FirstRunSheet sheet(*world.controller, true, window());
    sheet.open();
    QCOMPARE(sheet.bottomButton()->text(), QStringLiteral("暂不恢复，查看列表"));
    // The bottom button in recovery mode leaves without opening the picker. The controller still
    // reports recovery required afterwards.
    sheet.bottomButton()->click();
    QVERIFY(!sheet.isVisible());
    QVERIFY(world.controller->directoryRecoveryRequired());
    QVERIFY(world.picker->requests.isEmpty());

    FirstRunSheet again(*world.controller, true, window());
    again.open();
    // A second sheet over the same pending state closes on Escape, because in recovery mode the
    // bottom action is enabled and the sheet is closable.
    QTest::keyClick(&again, Qt::Key_Escape);
    QVERIFY(!again.isVisible());
}

void TestFirstRunAlert::pairingCodeArrivesWhileOpen()
{
    FolderWorld world(Setup::fresh);
    FirstRunSheet sheet(*world.controller, false, window());
    sheet.open();
    QCOMPARE(sheet.pairingValue()->text(), QStringLiteral("尚未生成"));
    QVERIFY(!sheet.copyButton()->isEnabled());
    // The key is produced by this generator. The sheet's text changes only after the controller
    // reports it, so the check waits.
    world.controller->accessPairingKey([] { return QStringLiteral("secret-code"); });
    QTRY_COMPARE(sheet.pairingValue()->text(), QStringLiteral("已安全保存，点击复制"));
    QVERIFY(sheet.copyButton()->isEnabled());
    sheet.copyButton()->click();
    // Both the copy button and a click on the pairing value copy the code, so the callback
    // receives it twice.
    sheet.pairingValue()->click();
    QCOMPARE(*world.copied, QStringList({QStringLiteral("secret-code"), QStringLiteral("secret-code")}));
    // The code itself is never shown.
    for (QWidget* w : sheet.findChildren<QWidget*>()) {
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            QVERIFY(!b->text().contains(QStringLiteral("secret")));
        if (auto* l = qobject_cast<QLabel*>(w))
            QVERIFY(!l->text().contains(QStringLiteral("secret")));
    }
}

void TestFirstRunAlert::cutTextShowsItsTipAsIs_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");
    // The heads carry markup and entities so that any rich-text reading would change what is
    // shown. The test expects the characters to appear literally.
    QTest::newRow("path, cut in the middle")
        << int(Qt::ElideMiddle) << "/home/user/<h1>R&D &amp;" << "/tail-end";
    // An empty tail means the cut falls at the end, so the shown text must end with the ellipsis.
    QTest::newRow("page title, cut at the end")
        << int(Qt::ElideRight) << "<font color=red size=6>大标题  &lt;b&gt;" << "";
}

void TestFirstRunAlert::cutTextShowsItsTipAsIs()
{
    QFETCH(int, mode);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    // Lines beyond the first two are not covered by this test.
    ElidedLabel label(2, Qt::TextElideMode(mode));
    label.resize(200, label.sizeHint().height());
    label.show();
    // 300 filler characters make the text much wider than the 200-pixel label, which forces a cut.
    // For the first row the head stays at the start, "/tail-end" at the end, and an ellipsis
    // (U+2026) replaces the middle.
    const QString text = head + QString(300, QLatin1Char('x')) + tail;
    label.setText(text);
    const QString shown = label.shownText();
    QVERIFY(shown.size() < text.size());
    QVERIFY(shown.startsWith(head));
    QVERIFY(shown.endsWith(tail.isEmpty() ? QString(QChar(0x2026)) : tail));
    QVERIFY(shown.contains(QChar(0x2026)));
    // The tooltip carries the whole uncut text, markup included, exactly as given.
    QCOMPARE(shownToolTip(&label), text);
    // A screen reader reads the whole text as the tooltip shows it.
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&label);
    QCOMPARE(element->text(QAccessible::Description), text);
    // Text that fits is shown whole. The tooltip and the accessible description are then both
    // emptied, so no stale full text remains.
    label.setText(QStringLiteral("/short"));
    QCOMPARE(label.shownText(), QStringLiteral("/short"));
    QCOMPARE(shownToolTip(&label), QString());
    QCOMPARE(element->text(QAccessible::Description), QString());
}

void TestFirstRunAlert::alertRecoveryPrecedence_data()
{
    QTest::addColumn<bool>("task");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("original");
    QTest::addColumn<QString>("title"); // empty: no recovery button
    QTest::addColumn<bool>("recoversTask");
    QTest::addColumn<bool>("useNewDefault");
    QTest::newRow("nothing") << false << false << false << "" << false << false;
    QTest::newRow("nothing, original known") << false << false << true << "" << false << false;
    QTest::newRow("pending, original unknown") << false << true << false << "选择新的默认目录" << false << true;
    QTest::newRow("pending, original known") << false << true << true << "重新授权原目录" << false << false;
    // A failing job folder takes precedence over a pending default-folder recovery. The button
    // re-authorises the job folder and carries its URL even though the original is unknown.
    QTest::newRow("job folder first") << true << true << false << "重新授权原目录" << true << false;
    // A job folder needs no pending recovery to get the button.
    QTest::newRow("job folder alone") << true << false << false << "重新授权原目录" << true << false;
}

void TestFirstRunAlert::alertRecoveryPrecedence()
{
    QFETCH(bool, task);
    QFETCH(bool, pending);
    QFETCH(bool, original);
    QFETCH(QString, title);
    QFETCH(bool, recoversTask);
    const QUrl job = QUrl::fromLocalFile(QStringLiteral("/d/job"));
    // Arguments are the failing job folder, whether default-folder recovery is pending, and the
    // known original folder.
    const auto button = AlertRules::alertRecoveryButton(task ? std::optional<QUrl>(job) : std::nullopt, pending,
                                                        original ? std::optional<QUrl>(QUrl::fromLocalFile(QStringLiteral("/d/o")))
                                                                 : std::nullopt);
    QCOMPARE(button.has_value(), !title.isEmpty());
    if (!button)
        return;
    QCOMPARE(button->title, title);
    QCOMPARE(button->recovering, recoversTask ? std::optional<QUrl>(job) : std::nullopt);
    QTEST(button->useNewDefault, "useNewDefault");
}

void TestFirstRunAlert::alertButtonsFollowController_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("no recovery") << int(Setup::fresh) << QStringList{QStringLiteral("好")};
    QTest::newRow("recovery, original known") << int(Setup::pendingKnown)
                                              << QStringList{QStringLiteral("重新授权原目录"), QStringLiteral("好")};
    QTest::newRow("recovery, original unknown") << int(Setup::pendingUnknown)
                                                << QStringList{QStringLiteral("选择新的默认目录"), QStringLiteral("好")};
}

void TestFirstRunAlert::alertButtonsFollowController()
{
    QFETCH(int, setup);
    QFETCH(QStringList, buttons);
    // The integer column is cast back to Setup, which picks the on-disk state before the
    // controller is built.
    FolderWorld world{Setup(setup)};
    AppController& c = *world.controller;
    // The message contains markup and an ampersand. The alert must show it as plain informative
    // text, as the comparison below requires.
    c.showErrorMessage(QStringLiteral("<b>出错</b> & 细节"));
    ErrorAlert alert(c, window());
    QVERIFY(!alert.box()); // one event-loop turn later
    QTRY_VERIFY(alert.box());
    QMessageBox* box = alert.box();
    QVERIFY(box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("下载需要处理"));
    QCOMPARE(box->informativeText(), QStringLiteral("<b>出错</b> & 细节"));
    QCOMPARE(richTextLabels(box), QStringList());
    QCOMPARE(unnamedInteractiveElements(box), QStringList());
    QCOMPARE(descriptionsUnlikeToolTips(box), QStringList());
    QStringList shown;
    // A recovery button, when present, is listed before the OK button. This matches the expected
    // order in the table.
    if (alert.recoveryButton())
        shown << alert.recoveryButton()->accessibleName();
    shown << alert.okButton()->accessibleName();
    QCOMPARE(box->buttons().size(), buttons.size());
    QCOMPARE(shown, buttons);
    // OK is the default button. Escape also answers OK, which clears the message and closes the
    // alert without any folder pick.
    QCOMPARE(box->defaultButton(), alert.okButton());
    // Escape answers "好", which clears the message.
    QTest::keyClick(box, Qt::Key_Escape);
    QVERIFY(!c.errorMessage());
    QVERIFY(!alert.box());
    QVERIFY(world.picker->requests.isEmpty());
}

void TestFirstRunAlert::alertClearsBeforeRecoveryRuns()
{
    FolderWorld world(Setup::pendingKnown);
    AppController& c = *world.controller;
    // The pendingKnown setup leaves the failed restore's error message on the controller.
    QVERIFY(c.errorMessage()); // the failed restore
    ErrorAlert alert(c, window());
    QTRY_VERIFY(alert.box());
    // Seeded with a non-empty value, so a nullopt afterwards proves the respond callback ran and
    // saw no message.
    std::optional<QString> messageWhenPicking = QStringLiteral("unset");
    // The picker returns a plain file: the authorisation fails with a new message.
    QFile file(world.path(QStringLiteral("plain")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    world.picker->respond = [&](const FolderPickRequest&) {
        messageWhenPicking = c.errorMessage();
        return std::optional<QUrl>(world.url(QStringLiteral("plain")));
    };
    alert.recoveryButton()->click();
    // The click clears the message at once, but the pick itself is queued and has not run yet.
    QVERIFY(!c.errorMessage());
    QVERIFY(world.picker->requests.isEmpty()); // queued, not run inside the click
    QTRY_COMPARE(world.picker->requests.size(), 1);
    QCOMPARE(world.picker->requests.first().prompt, QStringLiteral("重新授权原目录"));
    // The message was already cleared when the picker was asked. A failure from the pick is
    // therefore not wiped by the earlier clear.
    QVERIFY(!messageWhenPicking);
    // The failure of the choice is not lost: the alert comes back with it.
    QVERIFY(c.errorMessage());
    // The new failure message brings the alert back with that text.
    QTRY_VERIFY(alert.box());
    QCOMPARE(alert.box()->informativeText(), *c.errorMessage());
}

void TestFirstRunAlert::alertFollowsChangedMessage()
{
    ControllerFixture f;
    f->showErrorMessage(QStringLiteral("第一条"));
    ErrorAlert alert(*f.controller, window());
    QTRY_VERIFY(alert.box());
    QMessageBox* box = alert.box();
    f->showErrorMessage(QStringLiteral("第二条"));
    // A message change while the alert is open updates the same box in place rather than opening
    // another.
    QCOMPARE(alert.box(), box);
    QCOMPARE(box->informativeText(), QStringLiteral("第二条"));
    alert.okButton()->click();
    QVERIFY(!f->errorMessage());
    // A message that arrives after the close opens the alert anew.
    f->showErrorMessage(QStringLiteral("第三条"));
    QTRY_VERIFY(alert.box());
    QVERIFY(alert.box() != box || alert.box()->informativeText() == QStringLiteral("第三条"));
    QCOMPARE(alert.box()->informativeText(), QStringLiteral("第三条"));
}

void TestFirstRunAlert::alertGoesWhenMessageCleared()
{
    ControllerFixture f;
    f->showErrorMessage(QStringLiteral("消息"));
    ErrorAlert alert(*f.controller, window());
    QTRY_VERIFY(alert.box());
    // A QPointer becomes null once the box is destroyed. The box may be destroyed later than the
    // alert drops it, hence the wait.
    QPointer<QMessageBox> box = alert.box();
    f->clearErrorMessage();
    QVERIFY(!alert.box());
    QTRY_VERIFY(!box);
    // A message set and cleared within one turn never shows.
    f->showErrorMessage(QStringLiteral("短暂"));
    f->clearErrorMessage();
    // Two turns give any queued show step time to run. The test still expects no alert, because
    // the message was cleared before it could show.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!alert.box());
}

void TestFirstRunAlert::alertOffersRepairThatArrivesLater()
{
    FolderWorld world(Setup::fresh);
    AppController& c = *world.controller;
    c.authorizeDirectory(world.url(QStringLiteral("dl")), std::nullopt, false);
    c.showErrorMessage(QStringLiteral("无关的消息"));
    ErrorAlert alert(c, window());
    QTRY_VERIFY(alert.box());
    QVERIFY(!alert.recoveryButton());
    QCOMPARE(alert.box()->buttons().size(), 1);

    // The job folder's grant goes stale while the alert is open; its message replaces the shown one.
    QVERIFY(QDir().rename(world.path(QStringLiteral("dl")), world.path(QStringLiteral("dl-old"))));
    QVERIFY(QDir().mkdir(world.path(QStringLiteral("dl"))));
    try {
        c.authorizedDirectory(world.url(QStringLiteral("dl")));
        QFAIL("the stale grant was accepted");
    } catch (const std::exception& e) {
        c.showErrorMessage(tolvern::describe(e));
    }
    // Showing the failure also records the job folder for recovery. The open alert gains a
    // recovery button, two buttons in all, and shows the new message.
    QVERIFY(c.taskDirectoryRecovery());
    QVERIFY(alert.recoveryButton());
    QCOMPARE(alert.recoveryButton()->text(), QStringLiteral("重新授权原目录"));
    QCOMPARE(alert.box()->buttons().size(), 2);
    QCOMPARE(alert.box()->informativeText(), *c.errorMessage());

    world.picker->answer = world.url(QStringLiteral("dl"));
    alert.recoveryButton()->click();
    QTRY_COMPARE(world.picker->requests.size(), 1);
    // The picker opens at the job folder's path, and a successful pick ends the job folder
    // recovery.
    QCOMPARE(world.picker->requests.first().initialFolder, std::optional<QString>(world.path(QStringLiteral("dl"))));
    QVERIFY(!c.taskDirectoryRecovery());
}

void TestFirstRunAlert::alertSitsOnTopmostDialog()
{
    ControllerFixture f;
    ErrorAlert alert(*f.controller, window());
    auto* sheet = new NewDownloadSheet(*f.controller, window());
    // Deleted on close, so the sheet->close() at the end also frees it.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    QCOMPARE(ErrorAlert::topmostDialog(window()), sheet);
    sheet->urlField()->setText(QStringLiteral("ftp://example.com/x.bin"));
    // The test expects adding this URL to produce an error message. It comes from the sheet's own
    // action rather than from showErrorMessage.
    sheet->addButton()->click();
    QTRY_VERIFY(alert.box());
    // The alert is parented to the topmost dialog, the open sheet, and the sheet stays visible
    // under it.
    QCOMPARE(alert.box()->parentWidget(), sheet);
    QVERIFY(sheet->isVisible());
    QVERIFY(!alert.box()->informativeText().isEmpty());
    alert.okButton()->click();
    sheet->close();
}

void TestFirstRunAlert::alertComesBackWhenItsDialogCloses()
{
    ControllerFixture f;
    ErrorAlert alert(*f.controller, window());
    auto* sheet = new NewDownloadSheet(*f.controller, window());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    f->showErrorMessage(QStringLiteral("未读"));
    QTRY_VERIFY(alert.box());
    QCOMPARE(alert.box()->parentWidget(), sheet);
    // Deleting the sheet destroys the alert box it parented. The message is not cleared, so the
    // alert reopens, this time over the main window with the same unread text.
    delete sheet;
    QVERIFY(f->errorMessage());
    QTRY_VERIFY(alert.box());
    QCOMPARE(alert.box()->parentWidget(), window());
    QCOMPARE(alert.box()->informativeText(), QStringLiteral("未读"));
    alert.okButton()->click();
}

void TestFirstRunAlert::startOpensTheSheetInItsMode_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<bool>("recoveryFlow");
    QTest::addColumn<QString>("title");
    QTest::newRow("first start") << int(Setup::fresh) << false << "欢迎使用 Morvane";
    QTest::newRow("failed restore") << int(Setup::pendingKnown) << true << "原下载目录授权需要恢复";
}

// The application's start opens the sheet over its window, as a first run or as a recovery.
void TestFirstRunAlert::startOpensTheSheetInItsMode()
{
    QFETCH(int, setup);
    QFETCH(bool, recoveryFlow);
    QFETCH(QString, title);
    FolderWorld world{Setup(setup)};
    // Window settings go to an INI file inside the temporary root rather than the user's settings
    // store.
    QSettings settings(world.path(QStringLiteral("window.ini")), QSettings::IniFormat);
    MorvaneApp app(*world.controller, &settings);
    app.show();
    SheetPresenter& sheets = *app.window()->sheetPresenter();
    // The sheet opens after start-up has run, so the presenter's open kind is awaited.
    QTRY_COMPARE(sheets.openKind(), std::optional<SheetKind>(SheetKind::firstRun));
    auto* sheet = qobject_cast<FirstRunSheet*>(sheets.openSheet());
    QVERIFY(sheet);
    // Visibility of the title is checked only after the sheet's window is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(sheet));
    QCOMPARE(sheet->titleLabel()->text(), title);
    QVERIFY(sheet->titleLabel()->isVisible());
    QCOMPARE(sheet->recoveryFlow(), recoveryFlow);
}

void TestFirstRunAlert::startupCheck_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<bool>("withFolder");
    QTest::addColumn<bool>("shows");
    QTest::addColumn<bool>("recoveryFlow");
    QTest::newRow("first start") << int(Setup::fresh) << false << true << false;
    QTest::newRow("failed restore") << int(Setup::pendingKnown) << false << true << true;
    // Fresh start, then "dl" is authorised and the controller rebuilt. The new controller starts
    // with a working stored folder, so no sheet is shown, yet it reports an existing setup.
    QTest::newRow("restored folder") << int(Setup::fresh) << true << false << true;
}

void TestFirstRunAlert::startupCheck()
{
    QFETCH(int, setup);
    QFETCH(bool, withFolder);
    FolderWorld world{Setup(setup)};
    if (withFolder) {
        world.controller->authorizeDirectory(world.url(QStringLiteral("dl")), std::nullopt, false);
        // The rebuilt controller starts from the grant stored by the previous one, as a restart
        // would.
        world.make();
    }
    QObject context;
    std::optional<bool> showing;
    scheduleStartupCheck(&context, *world.controller, [&](bool show) { showing = show; });
    // The check is scheduled, not run, so the callback has not fired when scheduleStartupCheck
    // returns.
    QVERIFY(!showing);
    QTRY_VERIFY(showing);
    QTEST(*showing, "shows");
    QTEST(world.controller->hasExistingDirectorySetup(), "recoveryFlow");

    // Nothing runs once the context is gone.
    std::optional<bool> late;
    {
        // The context object is destroyed before the event loop runs. The queued check must then
        // never call its callback.
        QObject gone;
        scheduleStartupCheck(&gone, *world.controller, [&](bool show) { late = show; });
    }
    QCoreApplication::processEvents();
    QVERIFY(!late);
}

// QTEST_MAIN creates the application object and runs each private slot as a test. When the widgets
// module is linked it builds a QApplication, which these widget tests need.
QTEST_MAIN(TestFirstRunAlert)
#include "tst_first_run_alert.moc"
