// The settings dialog: the speed field and the save, the folder section with a recording
// picker, the pairing rows and the cache section with its clean-up confirmation (into the
// user's real Trash, too).

#include "controller/app_controller.h"
#include "controller/byte_format.h"
#include "storage/download_cache.h"
#include "support/accessibility_walk.h"
#include "support/controller_fixture.h"
#include "support/dialog_fixtures.h"
#include "support/fake_folder_grants.h"
#include "support/file_tree.h"
#include "support/recording_mover.h"
#include "views/logic/settings_rules.h"
#include "views/settings_sheet.h"
#include "views/sheet_controls.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSemaphore>
#include <QSpinBox>
#include <QStyleFactory>
#include <QtTest>
#include <atomic>

using namespace tolvern;
using namespace SettingsRules;

namespace {

// A pairing-code provider that blocks until the test lets it answer.
struct Gate {
    // The semaphore starts with no permits, so each take() blocks until the test releases one; the
    // test decides when a rotation answers.
    QSemaphore open;
    // Counted before blocking, so the test can see that a rotation was asked for while it is still
    // held. It is atomic because take() must run off the test's thread: the test releases the
    // permit only after it sees the call, which could never happen if take() blocked the test's
    // own thread.
    std::atomic<int> calls{0};
    QString code = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Counts the request, waits for one permit, then returns the stored code unchanged on every
    // call.
    QString take()
    {
        ++calls;
        open.acquire();
        return code;
    }
};

// The controller fixture with a recording folder picker, a recorded clipboard and a held
// pairing-code rotation. With `authorized` false the support folder starts empty (no folder).
struct SheetFixture : ControllerFixture {
    // These are shared pointers so the lambdas handed to the controller in restart() hold the same
    // objects. That way a restart keeps earlier picker requests, clipboard entries and rotation
    // counts.
    std::shared_ptr<ScriptedFolderPicker> picker = std::make_shared<ScriptedFolderPicker>();
    std::shared_ptr<QStringList> clipboard = std::make_shared<QStringList>();
    std::shared_ptr<Gate> rotation = std::make_shared<Gate>();

    // With `authorized` false, the controller built by the base fixture is dropped and the support
    // folder deleted. restart() then launches a controller on an empty folder.
    explicit SheetFixture(bool authorized = true) : ControllerFixture(false)
    {
        if (!authorized) {
            // The old controller goes first, so its folder is not deleted while a controller still
            // runs on it.
            controller.reset();
            QDir(support).removeRecursively();
        }
        // Called in both cases, so the controller in use always has this fixture's picker,
        // clipboard and rotation services.
        restart();
    }
    // Releases far more permits than any test here requests, so a rotation still blocked in take()
    // returns and the controller can shut down.
    ~SheetFixture() { rotation->open.release(1000); }

    // Rebuilds the controller from whatever is now on disk in the support folder. Tests call it
    // after changing that folder, so the new state is read as at a fresh launch.
    void restart()
    {
        ControllerServices s = services();
        s.folderPicker = picker;
        s.bridgePort = 0;
        // The lambda captures a copy of the shared pointer, not the fixture, so it keeps the list
        // alive for as long as the controller holds the lambda.
        auto board = clipboard;
        s.copySecret = [board](const QString& text) { board->append(text); };
        auto gate = rotation;
        s.rotatePairingKey = [gate] { return gate->take(); };
        // The reset comes before the new controller is built. Assigning make_unique directly would
        // construct the new controller while the old one still runs on the same support folder.
        controller.reset();
        controller = std::make_unique<AppController>(support, false, AppController::defaultPairingKeyProvider(),
                                                     AppController::defaultBrowserDownloadPresenter(),
                                                     AppController::defaultMediaRefresher(), s);
        // Only after launch() does the controller act on the support folder it was given.
        controller->launch();
    }
};

// Looks a widget up by object name and aborts the run with that name if it is missing. A renamed
// widget then fails with a clear message instead of a null dereference.
template <typename T>
T* child(QWidget& sheet, const char* name)
{
    T* found = sheet.findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Whether the widget would be drawn if its window were shown.
bool shown(QWidget* widget)
{
    // Asking relative to the window works before show() as well; showingStartsAScan relies on this
    // to check the hint on a sheet not yet shown.
    return widget->isVisibleTo(widget->window());
}

// Creates a folder in the support folder named after a fresh id, holding one checkpoint.json of
// `bytes` size. The tests expect scans to count it as an orphan, and its byte size as reclaimable
// (100 + 2000 gives the 2100 checked later).
QUuid makeOrphan(SheetFixture& f, int bytes)
{
    const QUuid id = QUuid::createUuid();
    makeTree(f.support + QLatin1Char('/') + idText(id), {QStringLiteral("checkpoint.json:%1").arg(bytes)});
    return id;
}

} // namespace

// Lets std::optional<QUrl> be used as a QTest data column in folderRules_data.
Q_DECLARE_METATYPE(std::optional<QUrl>)

class TestSettingsSheet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void speedRules_data();
    void speedRules();
    void speedField_data();
    void speedField();
    void speedFieldSetByAssistiveTool();
    void refusedSaveKeepsTheSheetOpen_data();
    void refusedSaveKeepsTheSheetOpen();
    void steppersClampAndReopenShowsStoredValues();

    void folderRules_data();
    void folderRules();
    void folderButtons_data();
    void folderButtons();

    void pairingRows();
    void destructiveButtonsAndCacheDigits();

    void cacheRules_data();
    void cacheRules();
    void showingStartsAScan();
    void cleanupSendsTheCapturedIds();
    void cleanupMovesToTheUsersTrash();
};

void TestSettingsSheet::initTestCase()
{
    // A fixed style keeps widget geometry and palettes the same on every platform. The
    // button-order and colour checks depend on both.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The expected field text depends on this locale. For example, a stored 20480 KB/s shows as
    // "20,480", and typed "102,400" is read as 102400.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
}

// Each row pairs a KB/s value with the bytes per second it becomes, where -1 means refused, and
// with the status line. The status prints the number as given, even for refused values.
void TestSettingsSheet::speedRules_data()
{
    QTest::addColumn<qint64>("kbps");
    QTest::addColumn<qint64>("bytes"); // -1: refused
    QTest::addColumn<QString>("status");
    QTest::newRow("no limit") << qint64(0) << qint64(0) << "当前不限速";
    QTest::newRow("1 KB/s") << qint64(1) << qint64(1024) << "所有下载共用 1 KB/s 上限";
    // 102400 KB/s is the largest accepted value: 102400 × 1024 = 104857600 bytes per second.
    QTest::newRow("largest") << qint64(102400) << qint64(104857600) << "所有下载共用 102400 KB/s 上限";
    QTest::newRow("one above") << qint64(102401) << qint64(-1) << "所有下载共用 102401 KB/s 上限";
    QTest::newRow("negative") << qint64(-1) << qint64(-1) << "所有下载共用 -1 KB/s 上限";
    // The lowest qint64 must be refused like -1, while the status still prints it digit for digit.
    QTest::newRow("lowest 64-bit") << std::numeric_limits<qint64>::min() << qint64(-1)
                                   << QStringLiteral("所有下载共用 %1 KB/s 上限").arg(std::numeric_limits<qint64>::min());
}

void TestSettingsSheet::speedRules()
{
    QFETCH(qint64, kbps);
    QFETCH(qint64, bytes);
    QFETCH(QString, status);
    QCOMPARE(speedLimitBytes(kbps), bytes < 0 ? std::nullopt : std::optional<qint64>(bytes));
    QCOMPARE(speedStatus(kbps), status);
    // Converting stored bytes back to KB/s rounds down. 1536 / 1024 = 1.5 gives 1, and 1023 gives
    // 0, which reads as no limit.
    QCOMPARE(speedLimitKBps(1536), qint64(1));
    QCOMPARE(speedLimitKBps(1023), qint64(0));
}

void TestSettingsSheet::speedField_data()
{
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QString>("typed"); // null: the field is left as shown
    QTest::addColumn<QString>("shown");
    QTest::addColumn<qint64>("saved"); // -1: refused, nothing saved
    QTest::addColumn<QString>("status");
    // The field shows the stored limit in KB/s, so 2048 bytes shows as "2". Typing "0" then saves
    // 0, which means no limit.
    QTest::newRow("0 is no limit") << qint64(2048) << "0" << "2" << qint64(0) << "当前不限速";
    QTest::newRow("1 KB/s") << qint64(0) << "1" << "0" << qint64(1024) << "所有下载共用 1 KB/s 上限";
    QTest::newRow("largest, grouped") << qint64(0) << "102,400" << "0" << qint64(104857600)
                                      << "所有下载共用 102400 KB/s 上限";
    QTest::newRow("one above the largest") << qint64(0) << "102401" << "0" << qint64(-1)
                                           << "所有下载共用 102401 KB/s 上限";
    QTest::newRow("negative") << qint64(0) << "-1" << "0" << qint64(-1) << "所有下载共用 -1 KB/s 上限";
    // The status follows the last text that was an integer; text that is not one is refused.
    QTest::newRow("not a number") << qint64(4096) << "12a" << "4" << qint64(-1) << "所有下载共用 12 KB/s 上限";
    QTest::newRow("empty") << qint64(4096) << "" << "4" << qint64(-1) << "所有下载共用 4 KB/s 上限";
    // Twenty nines cannot be stored in a qint64. The status stops at eighteen nines, the longest
    // prefix typed so far that is still below the qint64 maximum of 9223372036854775807 (nineteen
    // nines is above it).
    QTest::newRow("beyond 64 bits") << qint64(0) << "99999999999999999999" << "0" << qint64(-1)
                                    << "所有下载共用 999999999999999999 KB/s 上限";
    // Saving without editing still rounds the stored value: 1536 shows as "1" and is saved as
    // 1024.
    QTest::newRow("stored 1536 untouched") << qint64(1536) << QString() << "1" << qint64(1024)
                                           << "所有下载共用 1 KB/s 上限";
    QTest::newRow("grouped display") << qint64(20480 * 1024) << QString() << "20,480" << qint64(20480 * 1024)
                                     << "所有下载共用 20480 KB/s 上限";
}

void TestSettingsSheet::speedField()
{
    QFETCH(qint64, stored);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(qint64, saved);
    QFETCH(QString, status);
    SheetFixture f;
    // The check expects a false result from a successful update. The middle values 2 and 5 stay
    // fixed in every row, so only the speed limit varies.
    QVERIFY(!f->updatePreferences(DownloadPreferences{2, 5, stored}));
    // The file's bytes are kept so a refused save can be shown to leave the settings file byte for
    // byte unchanged.
    const QByteArray settingsBefore = readFile(f->settingsFile());

    SettingsSheet sheet(*f.controller);
    sheet.show();
    auto* field = child<QLineEdit>(sheet, "speedLimit");
    QCOMPARE(field->text(), shown);
    // A null `typed` leaves the field as shown. Otherwise the text is cleared and typed key by
    // key, so the status follows each intermediate text.
    if (!typed.isNull()) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, typed);
    }
    QCOMPARE(child<QLabel>(sheet, "speedStatus")->text(), status);
    // Return in the field presses "保存", the default button.
    QTest::keyClick(field, Qt::Key_Return);

    // On refusal the sheet stays open and shows the refusal both in saveError() and in the warning
    // label's text and accessible name. The stored preferences, the settings file and the
    // controller's error message must all stay untouched.
    if (saved < 0) {
        QVERIFY(sheet.isVisible());
        QCOMPARE(sheet.saveError(), std::optional<QString>(speedLimitRefusal()));
        auto* warning = child<WarningLabel>(sheet, "saveError");
        QVERIFY(warning->isVisible());
        QCOMPARE(warning->text(), speedLimitRefusal());
        QCOMPARE(warning->accessibleName(), speedLimitRefusal());
        QCOMPARE(f->preferences(), (DownloadPreferences{2, 5, stored}));
        QCOMPARE(readFile(f->settingsFile()), settingsBefore);
        QVERIFY(!f->errorMessage());
    } else {
        // On acceptance the sheet closes accepted, and the limiter already runs at the new rate in
        // bytes per second.
        QVERIFY(!sheet.isVisible());
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
        QCOMPARE(f->preferences(), (DownloadPreferences{2, 5, saved}));
        QCOMPARE(f->limiter().bytesPerSecond(), saved);
    }
}

// A screen reader or other assistive tool sets the whole text at once, not key by key.
void TestSettingsSheet::speedFieldSetByAssistiveTool()
{
    SheetFixture f;
    QVERIFY(!f->updatePreferences(DownloadPreferences{2, 5, 0}));
    SettingsSheet sheet(*f.controller);
    sheet.show();
    auto* field = child<QLineEdit>(sheet, "speedLimit");
    // A screen reader edits through the editable-text interface. Replacing the whole range in one
    // call sets the text without any key events.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(field);
    QVERIFY(iface && iface->editableTextInterface());
    auto setText = [&](const QString& text) {
        iface->editableTextInterface()->replaceText(0, field->text().size(), text);
        QCOMPARE(field->text(), text);
    };
    setText(QStringLiteral("12a"));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(sheet.saveError(), std::optional<QString>(speedLimitRefusal()));
    // The refusal is also given as the field's accessible description, so an assistive tool can
    // read why the save failed.
    QCOMPARE(field->accessibleDescription(), speedLimitRefusal());
    setText(QStringLiteral("200"));
    QCOMPARE(child<QLabel>(sheet, "speedStatus")->text(), QStringLiteral("所有下载共用 200 KB/s 上限"));
    // Once the text is a valid integer again, the description is cleared before any new save.
    QCOMPARE(field->accessibleDescription(), QString());
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(!sheet.isVisible());
    QCOMPARE(f->preferences(), (DownloadPreferences{2, 5, 200 * 1024}));
}

void TestSettingsSheet::refusedSaveKeepsTheSheetOpen_data()
{
    QTest::addColumn<bool>("escape"); // how the user leaves: Escape or the window's close button
    QTest::newRow("Escape") << true;
    QTest::newRow("close button") << false;
}

void TestSettingsSheet::refusedSaveKeepsTheSheetOpen()
{
    QFETCH(bool, escape);
    SheetFixture f;
    // The settings file cannot be written: every save fails.
    QFile::remove(f->settingsFile());
    QVERIFY(QDir().mkpath(f->settingsFile() + QStringLiteral("/blocked")));
    // An alert that shows and clears the message at once.
    QObject::connect(f.controller.get(), &AppController::errorMessageChanged, f.controller.get(), [&] {
        if (f->errorMessage())
            f->clearErrorMessage();
    });

    SettingsSheet sheet(*f.controller);
    sheet.show();
    // A changed value is needed so the save actually tries to write.
    child<QSpinBox>(sheet, "maxConcurrentTasks")->setValue(7);
    QTest::mouseClick(child<QPushButton>(sheet, "save"), Qt::LeftButton);
    QVERIFY(sheet.isVisible());
    QVERIFY(sheet.saveError());
    QVERIFY(sheet.saveError()->startsWith(QStringLiteral("下载设置保存失败：")));
    QVERIFY(!f->errorMessage()); // the alert took it; the sheet knows anyway
    QVERIFY(shown(child<WarningLabel>(sheet, "saveError")));
    // A second save fails the same way and still leaves the sheet open.
    QTest::mouseClick(child<QPushButton>(sheet, "save"), Qt::LeftButton);
    QVERIFY(sheet.isVisible());
    // The fixture never stored preferences, so the defaults remaining proves nothing was saved.
    QCOMPARE(f->preferences(), DownloadPreferences());

    // The user is never trapped: leaving drops the edits.
    if (escape)
        QTest::keyClick(&sheet, Qt::Key_Escape);
    else
        QVERIFY(sheet.close());
    QVERIFY(!sheet.isVisible());
    QCOMPARE(sheet.result(), int(QDialog::Rejected));
    QCOMPARE(f->preferences(), DownloadPreferences());
    // Shown again, it starts without the refusal.
    sheet.show();
    QVERIFY(!sheet.saveError());
    QVERIFY(!shown(child<WarningLabel>(sheet, "saveError")));
    QCOMPARE(child<QSpinBox>(sheet, "maxConcurrentTasks")->value(), DownloadPreferences().maxConcurrentTasks);
}

void TestSettingsSheet::steppersClampAndReopenShowsStoredValues()
{
    SheetFixture f;
    // Stored as 5 tasks, 10 connections and 3 KB/s (3 × 1024 bytes), so the reopened field must
    // show "3".
    QVERIFY(!f->updatePreferences(DownloadPreferences{5, 10, 3 * 1024}));
    {
        SettingsSheet sheet(*f.controller);
        sheet.show();
        auto* tasks = child<QSpinBox>(sheet, "maxConcurrentTasks");
        auto* connections = child<QSpinBox>(sheet, "connectionsPerTask");
        QCOMPARE(tasks->value(), 5);
        QVERIFY(sheet.findChildren<QLabel*>().size() > 0);
        // Five Up presses from 5 end at 8, so this stepper stops at 8. Twelve Down presses then
        // stop at 1.
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(tasks, Qt::Key_Up);
        QCOMPARE(tasks->value(), 8);
        QCOMPARE(sheet.preferences().maxConcurrentTasks, 8);
        for (int i = 0; i < 12; ++i)
            QTest::keyClick(tasks, Qt::Key_Down);
        QCOMPARE(tasks->value(), 1);
        // Values set directly are clamped too: 40 becomes 32 and 0 becomes 1.
        connections->setValue(40);
        QCOMPARE(connections->value(), 32);
        connections->setValue(0);
        QCOMPARE(connections->value(), 1);
        // The row title carries the current stepper value, so after the presses a label must read
        // with 1.
        bool labelled = false;
        for (QLabel* label : sheet.findChildren<QLabel*>())
            labelled |= label->text() == QStringLiteral("同时下载任务：1");
        QVERIFY(labelled);
        // This edit and the stepper changes are dropped by Escape; reopening must show the stored
        // 5, 10 and "3" again.
        child<QLineEdit>(sheet, "speedLimit")->setText(QStringLiteral("9"));
        QTest::keyClick(&sheet, Qt::Key_Escape);
        QVERIFY(!sheet.isVisible());
        // Shown again, the same sheet starts from the controller's values.
        sheet.show();
        QCOMPARE(tasks->value(), 5);
        QCOMPARE(connections->value(), 10);
        QCOMPARE(child<QLineEdit>(sheet, "speedLimit")->text(), QStringLiteral("3"));
    }
    // Nothing edited in the closed sheet was saved, and a new sheet reads the same stored values.
    QCOMPARE(f->preferences(), (DownloadPreferences{5, 10, 3 * 1024}));
    SettingsSheet again(*f.controller);
    again.show();
    QCOMPARE(child<QSpinBox>(again, "maxConcurrentTasks")->value(), 5);
}

// A chosen folder is shown before the original one. The recovery flag alone decides the recovery
// message. Only recovery with no known original switches the button to choosing a new default.
void TestSettingsSheet::folderRules_data()
{
    using Url = std::optional<QUrl>;
    QTest::addColumn<Url>("directory");
    QTest::addColumn<Url>("original");
    QTest::addColumn<bool>("recovery");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("useNewDefault");
    const Url a = QUrl::fromLocalFile(QStringLiteral("/srv/a")), b = QUrl::fromLocalFile(QStringLiteral("/srv/b"));
    QTest::newRow("nothing chosen") << Url() << Url() << false << "无法确认原目录" << "选择文件夹" << false;
    QTest::newRow("folder set") << a << Url() << false << "/srv/a" << "选择文件夹" << false;
    QTest::newRow("folder before original") << a << b << false << "/srv/a" << "选择文件夹" << false;
    QTest::newRow("recovery, original known") << Url() << b << true << "/srv/b" << "重新授权原目录" << false;
    QTest::newRow("recovery, original unknown") << Url() << Url() << true << "无法确认原目录" << "选择新的默认目录"
                                                << true;
}

void TestSettingsSheet::folderRules()
{
    QFETCH(std::optional<QUrl>, directory);
    QFETCH(std::optional<QUrl>, original);
    QFETCH(bool, recovery);
    QFETCH(QString, location);
    QFETCH(QString, button);
    QFETCH(bool, useNewDefault);
    // folderSection is computed from the three inputs alone, with no controller involved.
    const FolderSection section = folderSection(directory, original, recovery);
    QCOMPARE(section.location, location);
    QCOMPARE(section.buttonTitle, button);
    QCOMPARE(section.useNewDefault, useNewDefault);
    QCOMPARE(section.showsRecoveryMessage, recovery);
}

// "lost" deletes the downloads folder. "task" leaves a job's folder needing a new grant. "unknown"
// and "none" start from an empty support folder. The prompt column tells the picker's uses apart.
void TestSettingsSheet::folderButtons_data()
{
    QTest::addColumn<QString>("state"); // none, lost, task
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("prompt");   // the picker's prompt tells the arguments apart
    QTest::addColumn<QString>("initial");  // the folder the picker opens in
    QTest::newRow("no folder, no recovery") << "none" << "无法确认原目录" << "选择文件夹" << "保存到此文件夹" << "";
    QTest::newRow("folder lost, original known") << "lost" << "downloads" << "重新授权原目录" << "重新授权原目录"
                                                 << "downloads";
    QTest::newRow("a job's folder needs a grant") << "task" << "downloads" << "选择文件夹" << "重新授权原目录"
                                                  << "job";
    QTest::newRow("folder lost, original unknown") << "unknown" << "无法确认原目录" << "选择新的默认目录"
                                                   << "设为新任务默认目录" << "";
}

void TestSettingsSheet::folderButtons()
{
    QFETCH(QString, state);
    QFETCH(QString, location);
    QFETCH(QString, button);
    QFETCH(QString, prompt);
    QFETCH(QString, initial);
    // The recovery message is expected only for the two states in which the controller needs
    // recovery.
    const bool lost = state == QLatin1String("lost") || state == QLatin1String("unknown");
    // Only "none" and "unknown" start without a folder.
    SheetFixture f(state != QLatin1String("none") && state != QLatin1String("unknown"));
    const QString job = f.dir.filePath(QStringLiteral("job"));
    // An empty name stays empty, so a row with no initial folder compares against
    // value_or(QString()).
    auto path = [&](const QString& name) { return name.isEmpty() ? name : f.dir.filePath(name); };
    if (state == QLatin1String("unknown")) {
        // Stores a grant but no chosen folder, then relaunches. The checks that follow show
        // recovery is required and no original directory is known.
        storeGrantWithoutChosenFolder(f.support, f.downloads);
        f.restart();
        QVERIFY(f->directoryRecoveryRequired());
        QVERIFY(!f->originalDirectory());
    } else if (state == QLatin1String("lost")) {
        // With the granted downloads folder gone, a relaunch leaves the controller requiring
        // recovery.
        QVERIFY(QDir(f.downloads).removeRecursively());
        f.restart();
        QVERIFY(f->directoryRecoveryRequired());
    } else if (state == QLatin1String("task")) {
        // The job's folder was granted once; a new folder now stands at its path.
        QVERIFY(QDir().mkpath(job));
        // Both folders are granted. The job folder is then replaced by a new one at the same path.
        // The access attempt below is caught whatever it throws, and what it leaves behind is
        // checked: a task recovery pointing at the job's folder.
        f->authorizeDirectory(QUrl::fromLocalFile(job), std::nullopt, false);
        f->authorizeDirectory(QUrl::fromLocalFile(f.downloads), std::nullopt, false);
        QVERIFY(QDir().rmdir(job));
        QVERIFY(QDir().mkpath(job));
        try {
            f->authorizedDirectory(QUrl::fromLocalFile(job));
        } catch (...) {
        }
        QCOMPARE(f->taskDirectoryRecovery(), std::optional<QUrl>(QUrl::fromLocalFile(job)));
    }

    SettingsSheet sheet(*f.controller);
    sheet.show();
    // "downloads" in the table stands for the fixture's downloads path, which differs on every
    // run.
    QCOMPARE(child<ElidedLabel>(sheet, "location")->text(), location == QLatin1String("downloads") ? f.downloads : location);
    auto* folderButton = child<QPushButton>(sheet, "folderButton");
    QCOMPARE(folderButton->text(), button);
    QCOMPARE(folderButton->accessibleName(), button);
    QCOMPARE(shown(child<QLabel>(sheet, "recoveryMessage")), lost);
    if (lost)
        QCOMPARE(child<QLabel>(sheet, "recoveryMessage")->text(), f->directoryRecoveryMessage());
    auto* repair = child<QPushButton>(sheet, "taskFolderButton");
    QCOMPARE(shown(repair), state == QLatin1String("task"));
    QCOMPARE(descriptionsUnlikeToolTips(&sheet), QStringList());

    // In the task state the separate task button opens the picker, otherwise the folder button.
    // Exactly one picker request must result.
    QTest::mouseClick(state == QLatin1String("task") ? repair : folderButton, Qt::LeftButton);
    QCOMPARE(f.picker->requests.size(), 1);
    QCOMPARE(f.picker->requests[0].prompt, prompt);
    // No initial folder compares as an empty string, matching path("").
    QCOMPARE(f.picker->requests[0].initialFolder.value_or(QString()),
             initial == QLatin1String("downloads") ? f.downloads : path(initial));
    if (state == QLatin1String("task")) {
        QVERIFY(child<ElidedLabel>(sheet, "taskRecoveryPath")->text().endsWith(job));
        QVERIFY(child<ElidedLabel>(sheet, "taskRecoveryPath")->text().startsWith(QStringLiteral("任务目录需要恢复：")));
        // Granting the folder clears the row.
        f.picker->answer = QUrl::fromLocalFile(job);
        QTest::mouseClick(repair, Qt::LeftButton);
        QVERIFY(!f->taskDirectoryRecovery());
        QVERIFY(!shown(repair));
    }
}

void TestSettingsSheet::pairingRows()
{
    SheetFixture f;
    SettingsSheet sheet(*f.controller);
    sheet.show();
    auto* state = child<QLabel>(sheet, "pairingState");
    auto* copy = child<QPushButton>(sheet, "copyPairing");
    auto* reset = child<QPushButton>(sheet, "resetPairing");
    // No code exists yet, so copying is disabled while resetting is allowed.
    QCOMPARE(state->text(), QStringLiteral("尚未生成"));
    QVERIFY(!copy->isEnabled());
    QVERIFY(reset->isEnabled());

    // Two quick clicks start only one rotation, as the count of 1 below shows. While it is held,
    // the bridge status shows the reading state.
    QTest::mouseClick(reset, Qt::LeftButton);
    QTest::mouseClick(reset, Qt::LeftButton);
    QCOMPARE(child<QLabel>(sheet, "bridgeStatus")->text(), QStringLiteral("正在读取钥匙串配对码"));
    // Waits until the rotation has reached take(); only then does releasing one permit let it
    // return the code.
    QTRY_COMPARE(f.rotation->calls.load(), 1);
    f.rotation->open.release();
    QTRY_COMPARE(state->text(), QStringLiteral("已安全保存"));
    QVERIFY(copy->isEnabled());
    QCOMPARE(f.rotation->calls.load(), 1);
    QTest::mouseClick(copy, Qt::LeftButton);
    // Copying hands the exact code to the copy service and to nothing else.
    QCOMPARE(*f.clipboard, QStringList{f.rotation->code});
    // The code itself is never on screen.
    for (QLabel* label : sheet.findChildren<QLabel*>())
        QVERIFY(!label->text().contains(f.rotation->code));
    // A screen reader reads the values themselves; their row titles are their labels.
    for (const char* name : {"bridgeStatus", "pairingState", "cacheTotal", "cacheReclaimable", "cacheProtected"}) {
        auto* value = child<QLabel>(sheet, name);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(value);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), value->text());
    }
}

void TestSettingsSheet::destructiveButtonsAndCacheDigits()
{
    SheetFixture f;
    // One orphan gives the cache something reclaimable, so the trash button can be enabled once
    // the scan ends.
    makeOrphan(f, 100);
    SettingsSheet sheet(*f.controller);
    sheet.show();
    QTRY_VERIFY(!f->cacheBusy());
    // The destructive buttons use the red tint only for active text; their disabled text is not
    // red, and copying is never red.
    const QColor red = tintColor(StateTint::red, QPalette());
    for (const char* name : {"resetPairing", "trashCache"}) {
        const QPalette palette = child<QPushButton>(sheet, name)->palette();
        QCOMPARE(palette.color(QPalette::Active, QPalette::ButtonText), red);
        QVERIFY(palette.color(QPalette::Disabled, QPalette::ButtonText) != red);
    }
    QVERIFY(child<QPushButton>(sheet, "copyPairing")->palette().color(QPalette::Active, QPalette::ButtonText) != red);
    // The cache sizes use fixed-pitch fonts, so digits line up from row to row.
    for (const char* name : {"cacheTotal", "cacheReclaimable", "cacheProtected"})
        QVERIFY(QFontInfo(child<QLabel>(sheet, name)->font()).fixedPitch());
}

// Trash needs a snapshot, orphans and no scan running. Refresh is disabled only while busy. The
// hint shows only with no snapshot, no scan and no error.
void TestSettingsSheet::cacheRules_data()
{
    QTest::addColumn<bool>("snapshot");
    QTest::addColumn<int>("orphans");
    QTest::addColumn<int>("retained");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("statistics");
    QTest::addColumn<bool>("hint");
    QTest::addColumn<bool>("noOrphanNote");
    QTest::addColumn<bool>("retainedNote");
    QTest::addColumn<bool>("refresh");
    QTest::addColumn<bool>("trash");
    //                                 snap  orph ret busy  err    stats  hint   none   kept   refr   trash
    QTest::newRow("nothing yet") << false << 0 << 0 << false << false << false << true << false << false << true << false;
    QTest::newRow("first scan") << false << 0 << 0 << true << false << false << false << false << false << false << false;
    QTest::newRow("scan failed") << false << 0 << 0 << false << true << false << false << false << false << true << false;
    QTest::newRow("no orphans") << true << 0 << 0 << false << false << true << false << true << false << true << false;
    QTest::newRow("two orphans") << true << 2 << 0 << false << false << true << false << false << false << true << true;
    QTest::newRow("orphans, busy") << true << 2 << 0 << true << false << true << false << false << false << false << false;
    QTest::newRow("none while busy") << true << 0 << 0 << true << false << true << false << false << false << false << false;
    QTest::newRow("retained folder") << true << 0 << 1 << false << false << true << false << true << true << true << false;
}

void TestSettingsSheet::cacheRules()
{
    QFETCH(bool, snapshot);
    QFETCH(int, orphans);
    QFETCH(int, retained);
    QFETCH(bool, busy);
    QFETCH(bool, error);
    QFETCH(bool, statistics);
    QFETCH(bool, hint);
    QFETCH(bool, noOrphanNote);
    QFETCH(bool, retainedNote);
    QFETCH(bool, refresh);
    QFETCH(bool, trash);
    DownloadCacheSnapshot s;
    s.totalBytes = 12345678;
    s.reclaimableBytes = 2500;
    s.protectedBytes = 999;
    s.retainedBytes = 1500000;
    s.retainedDirectoryCount = retained;
    for (int i = 0; i < orphans; ++i)
        s.orphanIDs.insert(QUuid::createUuid());
    // A null snapshot stands for no scan result yet.
    const CacheDisplay d = cacheDisplay(snapshot ? &s : nullptr, busy, error);
    QCOMPARE(d.showsStatistics, statistics);
    QCOMPARE(d.showsHint, hint);
    QCOMPARE(d.showsNoOrphanNote, noOrphanNote);
    QCOMPARE(d.retainedNote.has_value(), retainedNote);
    QCOMPARE(d.showsProgress, busy);
    QCOMPARE(d.refreshEnabled, refresh);
    QCOMPARE(d.trashEnabled, trash);
    if (statistics) {
        // Each size is checked as formatted by formatByteCount from the snapshot's byte count.
        QCOMPARE(d.totalBytes, formatByteCount(12345678));
        QCOMPARE(d.reclaimableBytes, formatByteCount(2500));
        QCOMPARE(d.protectedBytes, formatByteCount(999));
    }
    if (retainedNote)
        QCOMPARE(*d.retainedNote, QStringLiteral("另保留 1 个含未知内容或无法读取的目录；其中已知缓存 ")
                                      + formatByteCount(1500000) + QStringLiteral("。"));
}

void TestSettingsSheet::showingStartsAScan()
{
    SheetFixture f;
    makeOrphan(f, 40);
    SettingsSheet sheet(*f.controller);
    // Before showing, with no snapshot yet, the hint is visible.
    QVERIFY(shown(child<QLabel>(sheet, "cacheHint")));
    sheet.show();
    // The scan runs in the background; the sheet shows it as busy at once.
    QVERIFY(f->cacheBusy());
    QVERIFY(shown(child<QWidget>(sheet, "cacheProgress")));
    QVERIFY(!child<QPushButton>(sheet, "refreshCache")->isEnabled());
    QVERIFY(!child<QPushButton>(sheet, "trashCache")->isEnabled());
    QVERIFY(!shown(child<QLabel>(sheet, "cacheHint")));
    QVERIFY(!shown(child<QLabel>(sheet, "cacheTotal")));
    QTRY_VERIFY(!f->cacheBusy());
    QVERIFY(shown(child<QLabel>(sheet, "cacheTotal")));
    // The reclaimable size is the single orphan's 40 bytes. Since an orphan exists, the no-orphan
    // note stays hidden.
    QCOMPARE(child<QLabel>(sheet, "cacheReclaimable")->text(), formatByteCount(40));
    QVERIFY(!shown(child<QWidget>(sheet, "cacheProgress")));
    QVERIFY(child<QPushButton>(sheet, "refreshCache")->isEnabled());
    QVERIFY(child<QPushButton>(sheet, "trashCache")->isEnabled());
    QVERIFY(!shown(child<QLabel>(sheet, "noOrphanNote")));
}

void TestSettingsSheet::cleanupSendsTheCapturedIds()
{
    SheetFixture f;
    // Two orphans of 100 and 2000 bytes give the 2 folders and 2100 bytes the confirmation
    // reports.
    const QUuid a = makeOrphan(f, 100), b = makeOrphan(f, 2000);
    RecordingMover mover;
    SettingsSheet sheet(*f.controller);
    // The recording mover replaces the sheet's own, so the test sees which folders would be moved,
    // and in what order.
    sheet.setTrashMover(mover.mover());
    sheet.show();
    QTRY_VERIFY(!f->cacheBusy());
    auto* trash = child<QPushButton>(sheet, "trashCache");

    // "取消" moves nothing.
    QTest::mouseClick(trash, Qt::LeftButton);
    // The QPointer turns null once the box is deleted, which is how the test sees it close.
    QPointer<QMessageBox> box = sheet.cleanupConfirmation();
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("将孤立缓存移到废纸篓？"));
    QCOMPARE(box->informativeText(), cleanupConfirmationText(2, 2100));
    QVERIFY(box->informativeText().contains(QStringLiteral("将再次检查 2 个目录（缓存大小 ") + formatByteCount(2100)));
    // "取消" stands first, and is the default.
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QList<QAbstractButton*> order = box->buttons();
    // Sorting by global x checks the order the buttons appear on screen rather than the list order
    // buttons() returns.
    std::sort(order.begin(), order.end(),
              [](QAbstractButton* a, QAbstractButton* b) { return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x(); });
    QStringList texts;
    for (QAbstractButton* button : order)
        texts << button->text();
    QCOMPARE(texts, (QStringList{QStringLiteral("取消"), QStringLiteral("移到废纸篓")}));
    QCOMPARE(box->defaultButton()->text(), QStringLiteral("取消"));
    // Return presses "取消", the default: nothing is moved.
    QTest::keyClick(box, Qt::Key_Return);
    // The box is deleted after it closes, so the test polls until the pointer is null.
    QTRY_VERIFY(!box);
    QVERIFY(!f->cacheBusy());
    QVERIFY(mover.names().isEmpty());

    // Confirming sends the ids captured when the confirmation opened, though a third orphan
    // appeared meanwhile.
    QTest::mouseClick(trash, Qt::LeftButton);
    box = sheet.cleanupConfirmation();
    QVERIFY(box);
    // The candidates and their 2100 bytes are captured when the confirmation opens.
    QCOMPARE(sheet.cacheCleanupCandidates(), (QSet<QUuid>{a, b}));
    QCOMPARE(sheet.cacheCleanupSize(), qint64(2100));
    // A third orphan of 7 bytes appears and a rescan counts three, yet confirming must send only a
    // and b.
    const QUuid c = makeOrphan(f, 7);
    f->refreshDownloadCache();
    QTRY_VERIFY(!f->cacheBusy());
    QCOMPARE(f->cacheSnapshot()->orphanIDs.size(), 3);
    QPushButton* confirm = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("移到废纸篓"))
            confirm = qobject_cast<QPushButton*>(button);
    QVERIFY(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton);
    // Confirming starts the move at once; the test then waits for it to finish.
    QVERIFY(f->cacheBusy());
    QTRY_VERIFY(!f->cacheBusy());
    // Moved in ascending name order.
    QStringList expected{idText(a), idText(b)};
    expected.sort();
    QCOMPARE(mover.names(), expected);
    // The rescan after moving leaves only the orphan made after the confirmation opened, and a
    // message row is shown.
    QCOMPARE(f->cacheSnapshot()->orphanIDs, QSet<QUuid>{c});
    QVERIFY(shown(child<QLabel>(sheet, "cacheMessage")));
}

// The sheet's own mover, confirmed by the user: each orphan lands in the freedesktop Trash with
// its record, where it can be restored from.
void TestSettingsSheet::cleanupMovesToTheUsersTrash()
{
    // Gives the test the paths where trashed folders and their info records are stored.
    TrashHome trash;
    SheetFixture f;
    const QUuid a = makeOrphan(f, 100), b = makeOrphan(f, 20);
    SettingsSheet sheet(*f.controller);
    sheet.show();
    QTRY_VERIFY(!f->cacheBusy());
    QTest::mouseClick(child<QPushButton>(sheet, "trashCache"), Qt::LeftButton);
    QPointer<QMessageBox> box = sheet.cleanupConfirmation();
    QVERIFY(box);
    QVERIFY(QTest::qWaitForWindowExposed(box));
    // Pressing through the accessible action interface confirms the box the way a screen reader
    // would.
    QAccessibleInterface* confirm = findAccessible(box, QStringLiteral("移到废纸篓"), QAccessible::Button);
    QVERIFY(confirm);
    confirm->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The move starts as the confirmation closes.
    QTRY_VERIFY(!box);
    QTRY_VERIFY(!f->cacheBusy());
    QVERIFY(!f->errorMessage());
    for (const QUuid& id : {a, b}) {
        // Each folder has left the support folder, arrives in the trash with its checkpoint.json,
        // and gets an info record with a Path= entry that names it.
        QVERIFY(!QFileInfo::exists(f.support + QLatin1Char('/') + idText(id)));
        QVERIFY2(QFileInfo(trash.trashedFile(idText(id)) + QStringLiteral("/checkpoint.json")).isFile(), qPrintable(idText(id)));
        const QByteArray info = readFile(trash.trashInfo(idText(id)));
        QVERIFY2(info.contains("Path=") && info.contains(QFile::encodeName(idText(id))), info.constData());
    }
}

// Builds the test's main function, which starts the application the widgets need.
QTEST_MAIN(TestSettingsSheet)
#include "tst_settings_sheet.moc"
