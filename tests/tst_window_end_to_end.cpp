// The whole application window with the real engine and a local HTTP server: a new user's path
// from the first-run sheet through the toolbar to a cleared list, and downloads handed over by
// the browser through the real bridge into the browser-download window, variant choice included.

#include "bridge/local_bridge.h"
#include "controller/app_controller.h"
#include "controller/transfer_engine.h"
#include "engine/values/json_codec.h"
#include "support/bridge_client.h"
#include "support/end_to_end.h"
#include "support/fake_folder_grants.h"
#include "support/http_test_server.h"
#include "support/job_fixtures.h"
#include "views/browser_download_window.h"
#include "views/download_queue_view.h"
#include "views/first_run_sheet.h"
#include "views/job_list_model.h"
#include "views/main_window.h"
#include "views/media_variant_sheet.h"
#include "views/morvane_app.h"
#include "views/new_download_sheet.h"
#include "views/sheet_presenter.h"
#include "views/window_toolbar.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

extern "C" {
#include <libavformat/avformat.h>
}

using namespace tolvern;
using testsupport::HttpTestServer;
using testsupport::generatedBytes;

// Declared as a meta-type because the sheet comparisons below work on values of this optional
// type, such as sheets.openKind().
Q_DECLARE_METATYPE(std::optional<SheetKind>)

namespace {

// The code the second test's controller is built to return and that each handOver request carries.
// The same constant is used on both sides, so the bridge accepts the requests.
const QString kCode = QString(64, QLatin1Char('7'));

// Comparing digests instead of bodies of several MiB keeps the failure message short when the
// files differ.
QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// A fixed ETag and a byte rate per resource. The rate slows the first test's transfers enough that
// a job can be selected and paused part-way.
HttpTestServer::Resource throttled(const QByteArray& body, qint64 rate)
{
    HttpTestServer::Resource r;
    r.body = body;
    r.etag = "\"window\"";
    r.bytesPerSecond = rate;
    return r;
}

// Action texts write a literal ampersand as "&&"; undoing that gives the label a user sees, for
// comparing with a plain string.
QString plain(const QAction* a) { return QString(a->text()).replace(QStringLiteral("&&"), QStringLiteral("&")); }

// The files below `folder`, however deep.
int fileCount(const QString& folder)
{
    int count = 0;
    // QDir::Hidden counts dot-files too, and Subdirectories walks nested folders, so any data left
    // anywhere under the folder makes the count non-zero.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// Clicks the job's row in whichever list the window shows.
bool clickRow(MainWindow& w, const QUuid& id)
{
    DownloadQueueView* queue = w.queueView();
    // The window shows either a table or a list page, and the rows must be clicked in the view
    // that is on screen.
    QAbstractItemView* view = queue->page() == DownloadQueueView::Page::table
        ? static_cast<QAbstractItemView*>(queue->tableView())
        : static_cast<QAbstractItemView*>(queue->listView());
    QAbstractItemModel* model = view->model();
    // Clicks rows in order and stops at the first one whose click makes `id` the window's
    // selection. It returns false if no row does. Each click changes the selection along the way.
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
        if (w.selectedID() == id)
            return true;
    }
    return false;
}

// The number of streams libavformat finds in `path`; -1 when it cannot read it.
int probedStreams(const QString& path)
{
    AVFormatContext* ic = nullptr;
    // A negative return means the file could not be opened. In that case `ic` is not valid, so
    // there is nothing to close.
    if (avformat_open_input(&ic, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return -1;
    int streams = -1;
    // The stream count is kept only once stream info is found. Otherwise -1 stays, and the context
    // is still closed.
    if (avformat_find_stream_info(ic, nullptr) >= 0)
        streams = int(ic->nb_streams);
    avformat_close_input(&ic);
    return streams;
}

// The controller's row for `id` (an empty row once it is gone).
DownloadRow jobOf(const AppController& controller, const QUuid& id)
{
    // A linear search over the current jobs. A removed job yields a default-constructed row, so
    // polling its state or received count keeps working after it is gone.
    for (const DownloadRow& j : controller.jobs())
        if (j.id == id)
            return j;
    return {};
}

} // namespace

// Both tests share one HTTP server, started once and stopped at the end. Each test registers its
// own resource paths (/window/… and /browser/…), so their URLs do not collide.
class TestWindowEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { server_.stop(); }
    void newUserFromFirstRunToClearAll();
    void browserHandOverShowsItsOwnWindow();

private:
    HttpTestServer server_;
};

void TestWindowEndToEnd::initTestCase()
{
    // A failure in initTestCase stops QtTest from running any test function, so neither test runs
    // without the server.
    useEndToEndEnvironment();
    QVERIFY(server_.start());
}

void TestWindowEndToEnd::newUserFromFirstRunToClearAll()
{
    QTemporaryDir root;
    const QString support = root.filePath(QStringLiteral("support"));
    // A non-ASCII folder name, so the path comparison further down also checks that such paths
    // survive the whole flow.
    const QString downloads = root.filePath(QStringLiteral("下载"));
    QVERIFY(QDir().mkpath(downloads));
    // 2 MiB + 11 and 3 MiB bodies with different seeds, so the two files cannot match each other
    // by accident.
    const QByteArray firstBody = generatedBytes(2 * 1024 * 1024 + 11, 61);
    const QByteArray secondBody = generatedBytes(3 * 1024 * 1024, 62);
    // At 512 KiB/s the first body takes about 4 s and the second about 12 s at 256 KiB/s. This
    // leaves time to select and pause each one mid-download.
    server_.setResource(QStringLiteral("/window/first.bin"), throttled(firstBody, 512 * 1024));
    server_.setResource(QStringLiteral("/window/second.bin"), throttled(secondBody, 256 * 1024));

    // The scripted picker returns whatever `answer` holds when the folder button is clicked, so
    // the answer is set before that click.
    auto picker = std::make_shared<ScriptedFolderPicker>();
    const std::unique_ptr<AppController> launched = launchedController(support, picker);
    AppController& controller = *launched;
    // Precondition for the first-run sheet: a freshly launched controller has no download folder.
    QVERIFY(!controller.directory());

    QSettings settings(root.filePath(QStringLiteral("window.ini")), QSettings::IniFormat);
    auto app = std::make_unique<MorvaneApp>(controller, &settings);
    MainWindow& w = *app->window();
    w.jobModel()->setMergeInterval(0);
    SheetPresenter& sheets = *w.sheetPresenter();
    WindowToolbar& bar = *w.windowToolbar();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    // The first-run sheet opens by itself; a folder is chosen and the sheet is left.
    QTRY_COMPARE_WITH_TIMEOUT(sheets.openKind(), std::optional(SheetKind::firstRun), 10000);
    QPointer<FirstRunSheet> firstRun = qobject_cast<FirstRunSheet*>(sheets.openSheet());
    QVERIFY(firstRun);
    picker->answer = QUrl::fromLocalFile(downloads);
    firstRun->folderButton()->click();
    QCOMPARE(controller.directory(), std::optional<QUrl>(QUrl::fromLocalFile(downloads)));
    // The sheet's bottom button is enabled only once a folder has been chosen. It is checked
    // before it is clicked to leave.
    QVERIFY(firstRun->bottomButton()->isEnabled());
    firstRun->bottomButton()->click();
    QTRY_COMPARE(sheets.openKind(), std::nullopt);
    // The QPointer becomes null only when the sheet object is destroyed, so this waits for
    // deletion rather than just hiding.
    QTRY_VERIFY(!firstRun);

    // "新建下载" opens the sheet; a typed link is added.
    auto addLink = [&](const QString& path) -> std::optional<QUuid> {
        const int before = int(controller.jobs().size());
        QAction* add = bar.newDownload();
        if (!add->isEnabled())
            return std::nullopt;
        add->trigger();
        // qWaitFor returns false on timeout, which turns into a nullopt result.
        if (!QTest::qWaitFor([&] { return sheets.openKind() == std::optional(SheetKind::newDownload); }, 10000))
            return std::nullopt;
        QPointer<NewDownloadSheet> sheet = qobject_cast<NewDownloadSheet*>(sheets.openSheet());
        if (!sheet)
            return std::nullopt;
        // The link is typed with key clicks into the focused field, the way a user enters it,
        // rather than set directly.
        sheet->urlField()->setFocus();
        QTest::keyClicks(sheet->urlField(), server_.url(path).toString());
        sheet->addButton()->click();
        // Waits both for the sheet object to be destroyed and for the presenter to report no open
        // sheet.
        if (!QTest::qWaitFor([&] { return !sheet && !sheets.openKind(); }, 10000))
            return std::nullopt;
        // Exactly one job must have been added. The new job is then found by its URL, since the
        // sheet does not hand back its id.
        if (controller.jobs().size() != before + 1)
            return std::nullopt;
        for (const DownloadRow& j : controller.jobs())
            if (j.url == server_.url(path).toString())
                return j.id;
        return std::nullopt;
    };
    auto job = [&](const QUuid& id) { return jobOf(controller, id); };

    QCOMPARE(plain(bar.newDownload()), QStringLiteral("新建下载"));
    const std::optional<QUuid> first = addLink(QStringLiteral("/window/first.bin"));
    QVERIFY(first);
    QCOMPARE(controller.jobs().size(), 1);
    // At 512 KiB/s, 128 KiB arrive after about a quarter second. The state must still be running,
    // well before the 4 s the whole body needs.
    QTRY_VERIFY_WITH_TIMEOUT(job(*first).received > 128 * 1024, 20000);
    QCOMPARE(job(*first).state, JobState::running);

    // Selected in the list, paused and continued from the toolbar.
    QTRY_VERIFY(w.queueView()->page() != DownloadQueueView::Page::empty);
    QVERIFY(clickRow(w, *first));
    QCOMPARE(plain(bar.stateAction()), QStringLiteral("暂停"));
    QVERIFY(bar.stateAction()->isEnabled());
    bar.stateAction()->trigger();
    // The state turns to paused at once on the trigger, while the worker stops later; hence the
    // separate wait for hasWorker.
    QCOMPARE(job(*first).state, JobState::paused);
    QTRY_VERIFY_WITH_TIMEOUT(!controller.hasWorker(*first), 10000);
    QVERIFY(job(*first).received < firstBody.size());
    // The toolbar label changes after the state, so it is polled.
    QTRY_COMPARE(plain(bar.stateAction()), QStringLiteral("继续"));
    bar.stateAction()->trigger();
    // Right after continuing, the job may be queued or already running; either is accepted.
    QVERIFY(job(*first).state == JobState::queued || job(*first).state == JobState::running);
    QTRY_COMPARE_WITH_TIMEOUT(job(*first).state, JobState::completed, 30000);
    // fileURL is set once the job has completed. The file is named after the URL's last path
    // segment and placed in the chosen folder.
    const QString firstFile = job(*first).fileURL->toLocalFile();
    QCOMPARE(firstFile, downloads + QStringLiteral("/first.bin"));
    QCOMPARE(sha256(readFile(firstFile)), sha256(firstBody));

    // A second link, paused part-way: its job folder holds the partial data.
    const std::optional<QUuid> second = addLink(QStringLiteral("/window/second.bin"));
    QVERIFY(second);
    // 64 KiB at 256 KiB/s is about a quarter second in, far from the 12 s the full body needs.
    QTRY_VERIFY_WITH_TIMEOUT(job(*second).received > 64 * 1024, 20000);
    QVERIFY(clickRow(w, *second));
    QCOMPARE(plain(bar.stateAction()), QStringLiteral("暂停"));
    bar.stateAction()->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!controller.hasWorker(*second), 10000);
    QCOMPARE(job(*second).state, JobState::paused);
    QVERIFY(job(*second).received < secondBody.size());
    // The folders are read before clearing, since afterwards the jobs are gone and their folders
    // can no longer be looked up.
    const QString firstFolder = controller.jobFolder(*first);
    const QString secondFolder = controller.jobFolder(*second);
    QVERIFY(fileCount(secondFolder) > 0);

    // "一键清空", confirmed: no job, no job folder, no file left.
    QVERIFY(bar.clearAll()->isEnabled());
    bar.clearAll()->trigger();
    // The confirmation box is found through the presenter, and its destructive button by its exact
    // text.
    QMessageBox* box = sheets.clearAllConfirmation();
    QVERIFY(box);
    QAbstractButton* confirm = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QStringLiteral("永久删除全部任务及文件"))
            confirm = b;
    QVERIFY(confirm);
    confirm->click();
    // The job list empties before the clearing flag drops, so both are waited for before the
    // folders and files are checked.
    QTRY_VERIFY_WITH_TIMEOUT(controller.jobs().isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!controller.clearingDownloads(), 20000);
    QCOMPARE(w.selectedID(), std::nullopt);
    QTRY_COMPARE(w.queueView()->page(), DownloadQueueView::Page::empty);
    QVERIFY(!QFileInfo::exists(firstFolder));
    QVERIFY(!QFileInfo::exists(secondFolder));
    QVERIFY(!QFileInfo::exists(firstFile));
    // A count of zero also covers the completed first.bin, not only the partial data.
    QCOMPARE(fileCount(downloads), 0);
    // With no jobs left, the clear-all action is disabled.
    QVERIFY(!bar.clearAll()->isEnabled());
    QVERIFY(!controller.errorMessage());
}

void TestWindowEndToEnd::browserHandOverShowsItsOwnWindow()
{
    QTemporaryDir root;
    const QString support = root.filePath(QStringLiteral("support"));
    const QString downloads = root.filePath(QStringLiteral("downloads"));
    QVERIFY(QDir().mkpath(downloads));
    const QByteArray body = generatedBytes(700 * 1024 + 5, 63);
    // The file resource for the browser test, served with rate 0.
    server_.setResource(QStringLiteral("/browser/clip.bin"), throttled(body, 0));
    // QFINDTESTDATA yields an empty string when the folder is not found, which would leave no
    // playlist to serve.
    const QString fixtures = QFINDTESTDATA("fixtures/media/master");
    QVERIFY(!fixtures.isEmpty());
    // Each fixture file is served under /browser/stream/ with its own name and no ETag or rate
    // set.
    for (const QString& name : QDir(fixtures).entryList(QDir::Files)) {
        HttpTestServer::Resource r;
        r.body = readFile(fixtures + QLatin1Char('/') + name);
        server_.setResource(QStringLiteral("/browser/stream/") + name, r);
    }

    ControllerServices services = testServices();
    services.engine = makeEngineTransfers();
    // Port 0 here; the bridge's actual port is read back once its status reports ready, so the
    // test needs no fixed port.
    services.bridgePort = 0;
    // The code callback returns kCode. The presenter callback opens the browser-download window
    // for the controller.
    auto controller = std::make_unique<AppController>(
        support, true, [] { return kCode; }, [](AppController& c) { BrowserDownloadWindow::present(c); },
        AppController::defaultMediaRefresher(), services);
    // The folder is authorized before launch, so no first-run sheet opens; the nullopt check after
    // the window is shown relies on this.
    authorizeFolder(*controller, downloads);
    controller->launch();
    // The bridge's port is only read after this status text appears.
    QTRY_COMPARE_WITH_TIMEOUT(controller->bridgeStatus(), QStringLiteral("浏览器连接已就绪"), 10000);
    const quint16 port = controller->bridge()->port();

    QSettings settings(root.filePath(QStringLiteral("window.ini")), QSettings::IniFormat);
    auto app = std::make_unique<MorvaneApp>(*controller, &settings);
    MainWindow& w = *app->window();
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    SheetPresenter& sheets = *w.sheetPresenter();
    QCOMPARE(sheets.openKind(), std::nullopt);
    auto job = [&](const QUuid& id) { return jobOf(*controller, id); };
    std::optional<SheetKind> everOpened;
    // Records any sheet that opens, even briefly. A sheet that opens and closes between checks
    // would be missed by openKind() alone.
    QObject::connect(&sheets, &SheetPresenter::sheetChanged, &sheets, [&] {
        if (sheets.openKind())
            everOpened = sheets.openKind();
    });

    // A file: the browser-download window opens on its job.
    const QUrl clip = server_.url(QStringLiteral("/browser/clip.bin"));
    // A fresh request id for each handOver. On failure, the bridge's raw answer becomes the
    // message.
    const QByteArray fileAnswer = exchange(port, handOver(kCode, QUuid::createUuid(), clip.toString()));
    const std::optional<QUuid> fileID = acceptedID(fileAnswer);
    QVERIFY2(fileID, fileAnswer.constData());
    // The window is created when the presenter callback runs, so the test waits for it to exist.
    QTRY_VERIFY(controller->browserDownloadWindow());
    QPointer<BrowserDownloadWindow> window = qobject_cast<BrowserDownloadWindow*>(controller->browserDownloadWindow());
    QVERIFY(window);
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(controller->browserDownloadID(), fileID);
    QTRY_COMPARE(window->content(), BrowserDownloadWindow::Content::job);
    // The window's title is the job's title.
    QCOMPARE(window->titleLabel()->text(), job(*fileID).title);
    QTRY_COMPARE_WITH_TIMEOUT(job(*fileID).state, JobState::completed, 30000);
    QCOMPARE(sha256(readFile(job(*fileID).fileURL->toLocalFile())), sha256(body));

    // An HLS master playlist: the variant choice takes the same window, not a main-window sheet.
    const QUrl master = server_.url(QStringLiteral("/browser/stream/master.m3u8"));
    // The same handOver, marked "hls", so the controller resolves variants before downloading.
    const QByteArray streamAnswer
        = exchange(port, handOver(kCode, QUuid::createUuid(), master.toString(), QStringLiteral("hls")));
    const std::optional<QUuid> streamID = acceptedID(streamAnswer);
    QVERIFY2(streamID, streamAnswer.constData());
    // mediaSelection is set once the variant choice is pending, and it names the stream's job.
    QTRY_VERIFY_WITH_TIMEOUT(controller->mediaSelection(), 20000);
    QCOMPARE(controller->mediaSelection()->id, *streamID);
    // The variant choice reuses the window that showed the file job instead of creating a second
    // one.
    QCOMPARE(controller->browserDownloadWindow(), window.data());
    QTRY_COMPARE(window->content(), BrowserDownloadWindow::Content::variantChoice);
    QVERIFY(window->isVisible());
    // The page turns at once; its rows follow one turn of the event loop later.
    QTRY_COMPARE(window->variantView()->shownChoice(), streamID);
    const QList<TwoLineButton*> rows = window->variantView()->rows();
    QVERIFY(rows.size() >= 2);
    // One more turn of the event loop, so any sheet the presenter would open in response has had
    // its chance before the two checks below.
    QCoreApplication::processEvents();
    QCOMPARE(sheets.openKind(), std::nullopt);
    QCOMPARE(everOpened, std::nullopt);

    // A row picked in the window: the stream becomes one .mp4 that libavformat reads.
    const QString label = rows.last()->titleLabel()->text();
    QTest::mouseClick(rows.last(), Qt::LeftButton);
    QTRY_VERIFY(!controller->mediaSelection());
    QTRY_COMPARE(window->content(), BrowserDownloadWindow::Content::job);
    QTRY_COMPARE_WITH_TIMEOUT(job(*streamID).state, JobState::completed, 30000);
    const QString file = job(*streamID).fileURL->toLocalFile();
    QVERIFY2(file.endsWith(QStringLiteral(".mp4")), qPrintable(file));
    // One .mp4 in the folder: the stream was written as a single file, not as segments.
    QCOMPARE(QDir(downloads).entryList({QStringLiteral("*.mp4")}, QDir::Files).size(), 1);
    QVERIFY2(probedStreams(file) >= 1, qPrintable(label));
    QCOMPARE(sheets.openKind(), std::nullopt);
    QCOMPARE(everOpened, std::nullopt);

    // Teardown goes window first, then the app, then the controller both were built on.
    delete window.data();
    app.reset();
    controller.reset();
}

QTEST_MAIN(TestWindowEndToEnd)
#include "tst_window_end_to_end.moc"
