// A new user's first path through the dialogs, with the real engine and a local HTTP server:
// a fresh support folder, the first-run sheet opened by the start-up check, a folder chosen
// through the (scripted) picker, a link typed into the new-download sheet that downloads to
// an identical file, and a refused link that reaches the alert.

#include "controller/app_controller.h"
#include "support/end_to_end.h"
#include "support/fake_folder_grants.h"
#include "support/http_test_server.h"
#include "support/job_fixtures.h"
#include "views/error_alert.h"
#include "views/first_run_sheet.h"
#include "views/logic/startup_check.h"
#include "views/new_download_sheet.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::HttpTestServer;
using testsupport::generatedBytes;

class TestDialogEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { server_.stop(); }
    void firstRunThenTypedLinkDownloads();

private:
    HttpTestServer server_;
};

void TestDialogEndToEnd::initTestCase()
{
    useEndToEndEnvironment();
    QVERIFY(server_.start());
}

void TestDialogEndToEnd::firstRunThenTypedLinkDownloads()
{
    QTemporaryDir root;
    const QString support = root.filePath(QStringLiteral("support"));
    const QString downloads = root.filePath(QStringLiteral("下载"));
    QVERIFY(QDir().mkpath(downloads));
    const QByteArray body = generatedBytes(1536 * 1024 + 7, 42);
    HttpTestServer::Resource resource;
    resource.body = body;
    resource.etag = "\"first\"";
    server_.setResource(QStringLiteral("/files/first.bin"), resource);

    auto picker = std::make_shared<ScriptedFolderPicker>();
    const std::unique_ptr<AppController> launched = launchedController(support, picker);
    AppController& controller = *launched;
    QVERIFY(!controller.directory());

    // The window: its alert and the start-up check on first show.
    QWidget window;
    window.resize(900, 600);
    ErrorAlert alert(controller, &window);
    QPointer<FirstRunSheet> firstRun;
    window.show();
    scheduleStartupCheck(&window, controller, [&](bool showingOnboarding) {
        if (!showingOnboarding)
            return;
        firstRun = new FirstRunSheet(controller, controller.hasExistingDirectorySetup(), &window);
        firstRun->setAttribute(Qt::WA_DeleteOnClose);
        firstRun->setWindowModality(Qt::WindowModal);
        firstRun->open();
    });
    QVERIFY(!firstRun);
    QTRY_VERIFY(firstRun && firstRun->isVisible());
    QVERIFY(!firstRun->recoveryFlow());
    QTest::keyClick(firstRun, Qt::Key_Escape);
    QVERIFY(firstRun && firstRun->isVisible());

    picker->answer = QUrl::fromLocalFile(downloads);
    firstRun->folderButton()->click();
    QCOMPARE(controller.directory(), std::optional<QUrl>(QUrl::fromLocalFile(downloads)));
    QVERIFY(firstRun->bottomButton()->isEnabled());
    firstRun->bottomButton()->click();
    QTRY_VERIFY(!firstRun);

    // A link typed by hand.
    auto* sheet = new NewDownloadSheet(controller, &window);
    QPointer<NewDownloadSheet> open = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    sheet->urlField()->setFocus();
    QTest::keyClicks(sheet->urlField(), QStringLiteral(" ") + server_.url(QStringLiteral("/files/first.bin")).toString());
    QTest::keyClick(sheet->urlField(), Qt::Key_Return);
    QTRY_VERIFY(!open);
    QCOMPARE(controller.jobs().size(), 1);
    const QUuid id = controller.jobs().first().id;
    auto job = [&]() -> const DownloadRow& { return controller.jobs().first(); };
    QTRY_COMPARE_WITH_TIMEOUT(job().state, JobState::completed, 30000);
    QCOMPARE(job().id, id);
    QCOMPARE(readFile(downloads + QStringLiteral("/first.bin")), body);
    QVERIFY(!controller.errorMessage());
    QVERIFY(!alert.box());

    // A refused link: the sheet stays open with the link, the alert shows why, on the sheet.
    auto* second = new NewDownloadSheet(controller, &window);
    second->setAttribute(Qt::WA_DeleteOnClose);
    second->setWindowModality(Qt::WindowModal);
    second->open();
    second->urlField()->setFocus();
    QTest::keyClicks(second->urlField(), QStringLiteral("ftp://127.0.0.1/x.bin"));
    QTest::keyClick(second->urlField(), Qt::Key_Return);
    QVERIFY(second->isVisible());
    QCOMPARE(second->urlField()->text(), QStringLiteral("ftp://127.0.0.1/x.bin"));
    QVERIFY(controller.errorMessage());
    QTRY_VERIFY(alert.box());
    QCOMPARE(alert.box()->parentWidget(), second);
    QCOMPARE(alert.box()->informativeText(), *controller.errorMessage());
    QCOMPARE(controller.jobs().size(), 1);
    QTest::keyClick(alert.box(), Qt::Key_Return);
    QVERIFY(!controller.errorMessage());
    QVERIFY(second->isVisible());
    second->close();
}

QTEST_MAIN(TestDialogEndToEnd)
#include "tst_dialog_end_to_end.moc"
