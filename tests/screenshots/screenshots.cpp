// Renders, for a person to look at, into PNG files: the main window over a fixture of jobs in
// every state (table with the toolbar, compact list, inspector column and sheet, each section,
// both empty states, the recovery banner), the whole screen as the window starts on it (first
// launch, and back from a wide window left with the details on), the clear-all confirmation,
// the error alert, every dialog in its typical states and the browser-download window.
// Usage: morvane_screenshots OUT_DIR (under an X server, e.g. xvfb-run; a CJK font installed).

#include "controller/app_controller.h"
#include "engine/records/record_writer.h"
#include "media/source_refresh_recovery.h"
#include "support/controller_fixture.h"
#include "support/dialog_fixtures.h"
#include "support/fake_folder_grants.h"
#include "support/file_tree.h"
#include "support/scripted_refresher.h"
#include "views/batch_download_sheet.h"
#include "views/browser_download_window.h"
#include "views/error_alert.h"
#include "views/first_run_sheet.h"
#include "views/logic/download_section.h"
#include "views/main_window.h"
#include "views/media_refresh_sheet.h"
#include "views/media_variant_sheet.h"
#include "views/morvane_app.h"
#include "views/new_download_sheet.h"
#include "views/queue_name_editor.h"
#include "views/schedule_editor.h"
#include "views/settings_sheet.h"
#include "views/sheet_presenter.h"
#include "views/sidebar.h"
#include "views/sidebar_row.h"
#include "views/source_editor.h"
#include "views/window_toolbar.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>
#include <cstdio>

using namespace tolvern;

namespace {

QString g_out;
int g_failures = 0;

void save(const QPixmap& picture, const QString& name)
{
    const QString path = g_out + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!picture.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++g_failures;
    } else {
        std::printf("%s\n", qPrintable(path));
    }
}

void write(QWidget& widget, const QString& name) { save(widget.grab(), name); }

template <typename F>
void waitFor(F condition)
{
    if (!QTest::qWaitFor(condition, 20000))
        qFatal("timed out");
}

// Shows `widget` at the size it asks for (its own size when `keepSize`), lets layout requests
// travel up, and writes it.
void shoot(QWidget& widget, const QString& name, bool keepSize = false)
{
    widget.show();
    if (!keepSize) {
        widget.adjustSize();
        QApplication::processEvents();
        if (widget.hasHeightForWidth())
            widget.resize(widget.width(), std::max(widget.height(), widget.heightForWidth(widget.width())));
    }
    QTest::qWait(150);
    write(widget, name);
}


DownloadRow row(const QString& title, JobState state, const QString& url, const QString& kind = QStringLiteral("file"))
{
    DownloadRow r = makeJob(state, url);
    r.title = title;
    r.kind = kind;
    return r;
}

QList<DownloadRow> fixture(const QString& downloads)
{
    const qint64 mb = 1000 * 1000;
    QList<DownloadRow> rows;

    DownloadRow segments = row(QStringLiteral("发布会直播回放.mp4"), JobState::running,
                               QStringLiteral("https://media.example.com/live/2026/master.m3u8?token=abc"), QStringLiteral("hls"));
    segments.completedSegments = 120;
    segments.totalSegments = 340;
    segments.speed = 3.2 * mb;
    segments.received = 410 * mb;
    rows << segments;

    DownloadRow big = row(QStringLiteral("debian-12.8.0-amd64-DVD-1.iso"), JobState::running,
                          QStringLiteral("https://cdimage.example.org/debian-cd/12.8.0/amd64/iso-dvd/debian-12.8.0-amd64-DVD-1.iso"));
    big.received = 2400 * mb;
    big.total = 3900 * mb;
    big.speed = 12.4 * mb;
    rows << big;

    DownloadRow merging = row(QStringLiteral("产品演示 & 发布.mp4"), JobState::running,
                              QStringLiteral("https://video.example.com/v/42/manifest.mpd"), QStringLiteral("dash"));
    merging.phase = TransferPhase::merging;
    merging.completedSegments = 88;
    merging.totalSegments = 88;
    rows << merging;

    DownloadRow byHand = row(QStringLiteral("设计稿合集.zip"), JobState::paused, QStringLiteral("https://files.example.com/share/design.zip"));
    byHand.received = 450 * mb;
    byHand.total = 1000 * mb;
    byHand.manuallyPaused = true;
    byHand.queueName = QStringLiteral("工作");
    rows << byHand;

    DownloadRow network = row(QStringLiteral("2026 年第三季度报告.pdf"), JobState::paused,
                              QStringLiteral("https://reports.example.com/q3/report.pdf"));
    network.received = 3 * mb;
    network.total = 8 * mb;
    network.autoResume = true;
    network.queueName = QStringLiteral("工作");
    rows << network;

    DownloadRow scheduled = row(QStringLiteral("nightly-backup.tar.gz"), JobState::queued,
                                QStringLiteral("https://backup.example.net/nightly/backup.tar.gz"));
    scheduled.scheduledAt = Date::now().adding(3600);
    scheduled.queueName = QStringLiteral("夜间");
    scheduled.repeatRule = QStringLiteral("daily");
    rows << scheduled;

    DownloadRow variant = row(QStringLiteral("纪录片 第一集"), JobState::paused, QStringLiteral("https://tv.example.com/ep1/index.m3u8"),
                              QStringLiteral("hls"));
    variant.awaitingSelection = true;
    variant.autoResume = true;
    rows << variant;

    DownloadRow queued = row(QString(), JobState::queued, QStringLiteral("https://user:secret@mirror.example.com:8443/pub/tools/setup%E2%80%AEgpj.exe?sig=1"));
    queued.queueName = QStringLiteral("夜间");
    rows << queued;

    DownloadRow failed = row(QStringLiteral("podcast-episode-42.mp3"), JobState::failed,
                             QStringLiteral("https://podcasts.example.com/ep42.mp3"), QStringLiteral("audio"));
    failed.received = 12 * mb;
    failed.total = 54 * mb;
    failed.error = QStringLiteral("服务器返回 403：访问被拒绝");
    rows << failed;

    DownloadRow photo = row(QStringLiteral("holiday-photo.jpg"), JobState::completed, QStringLiteral("https://img.example.com/p/holiday-photo.jpg"));
    photo.received = photo.total = 4200000;
    photo.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/holiday-photo.jpg"));
    rows << photo;

    DownloadRow setup = row(QStringLiteral("Morvane-Setup.deb"), JobState::completed, QStringLiteral("https://dl.example.com/Morvane-Setup.deb"));
    setup.received = setup.total = 58 * mb;
    setup.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/Morvane-Setup.deb"));
    rows << setup;

    DownloadRow notes = row(QStringLiteral("release-notes.txt"), JobState::completed, QStringLiteral("https://dl.example.com/notes.txt"));
    notes.received = notes.total = 12000;
    notes.fileURL = QUrl::fromLocalFile(downloads + QStringLiteral("/release-notes.txt"));
    rows << notes;
    return rows;
}

// Shows the application's window and waits until the screen has it.
void showAndWait(MorvaneApp& shell)
{
    shell.show();
    if (!QTest::qWaitForWindowExposed(shell.window()))
        std::fprintf(stderr, "the window was not exposed\n");
}

// The main window over the fixture: the toolbar with a selection, compact, the inspector as a
// column and as a sheet, each section, the confirmation and the alert, both empty states.
void mainWindow()
{
    ControllerFixture f(true);
    f->toggleQueue(QStringLiteral("夜间"));
    QTemporaryDir settingsDir;
    QSettings settings(settingsDir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat);
    MorvaneApp shell(*f.controller, &settings);
    MainWindow& w = *shell.window();
    const QList<DownloadRow> rows = fixture(f.downloads);
    f->replaceJobsForTesting(rows);
    showAndWait(shell);
    w.sidebar()->typesGroup()->setExpanded(true);
    w.sidebar()->queuesGroup()->setExpanded(true);

    auto settle = [&] { QTest::qWait(300); };
    auto sized = [&](int width, int height) {
        const QSize extra = w.size() - w.splitter()->size();
        w.resize(QSize(width, height) + extra);
        settle();
    };
    auto shot = [&](const QString& name) {
        settle();
        write(w, name);
    };

    sized(1120, 700);
    w.setSelectedID(rows[1].id);
    shot(QStringLiteral("table-1120x700"));
    sized(760, 520);
    shot(QStringLiteral("compact-760x520"));
    // A selected row in a state colour: every text in the highlighted-text colour.
    for (const DownloadRow& r : rows)
        if (r.state == JobState::completed) {
            w.setSelectedID(r.id);
            break;
        }
    shot(QStringLiteral("compact-selected-completed-760x520"));

    sized(1280, 800);
    w.showDetails(rows[0].id);
    shot(QStringLiteral("inspector-column-segments-1280x800"));
    w.showDetails(rows[8].id);
    shot(QStringLiteral("inspector-column-failed-1280x800"));
    sized(1120, 700);
    if (InspectorSheet* sheet = w.inspectorSheet()) {
        settle();
        write(*sheet, QStringLiteral("inspector-sheet-1120x700"));
    } else {
        std::fprintf(stderr, "no inspector sheet at 1120 px\n");
        ++g_failures;
    }
    w.setShowingInspector(false);
    settle();

    // The "更多" menu, the clear-all confirmation and the error alert.
    if (QMenu* more = w.windowToolbar()->moreButton()->menu()) {
        more->popup(w.mapToGlobal(QPoint(w.width() - 200, 40)));
        settle();
        write(*more, QStringLiteral("toolbar-more-menu"));
        more->hide();
    }
    w.sheetPresenter()->confirmClearAll();
    if (QMessageBox* box = w.sheetPresenter()->clearAllConfirmation()) {
        settle();
        write(*box, QStringLiteral("clear-all-confirmation"));
        box->reject();
    }
    f->showErrorMessage(QStringLiteral("链接不是有效的 http 或 https 地址：ftp://example.com/files/archive-with-a-long-name.zip"));
    waitFor([&] { return w.sheetPresenter()->alert()->box() != nullptr; });
    settle();
    write(*w.sheetPresenter()->alert()->box(), QStringLiteral("error-alert"));
    f->clearErrorMessage();
    settle();

    for (const DownloadSection& s : DownloadSection::allCases()) {
        w.setSection(s);
        shot(QStringLiteral("section-") + s.rawValue());
    }
    w.setSection(DownloadSection::all);
    w.setQueueFilter(QStringLiteral("夜间"));
    shot(QStringLiteral("queue-paused"));
    // The longest queue name a narrow window can be filtered by: the title ends in "…".
    sized(760, 520);
    w.setQueueFilter(QStringLiteral("一个很长很长的队列名称用来检查窄窗口里的导航标题会不会被截断到字形中间为止"));
    shot(QStringLiteral("title-long-queue-760x520"));
    sized(1120, 700);
    w.setQueueFilter(std::nullopt);

    w.setSearchText(QStringLiteral("没有这个任务"));
    shot(QStringLiteral("empty-no-match"));
    w.setSearchText(QString());
    f->replaceJobsForTesting({});
    shot(QStringLiteral("empty-no-jobs"));
    sized(760, 520);
    shot(QStringLiteral("empty-no-jobs-760x520"));
}

// The whole screen, named with its size.
void saveScreen(const QString& name)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen->size();
    save(screen->grabWindow(0), QStringLiteral("%1-screen-%2x%3").arg(name).arg(size.width()).arg(size.height()));
}

// The window as it starts on this screen: at its first size, then again after it was left
// 1400 × 900 with the details on (on a small screen they come back as a sheet, inside it).
void startOnThisScreen()
{
    ControllerFixture f(true);
    const QList<DownloadRow> rows = fixture(f.downloads);
    f->replaceJobsForTesting(rows);
    QTemporaryDir settingsDir;
    QSettings settings(settingsDir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat);
    {
        MorvaneApp shell(*f.controller, &settings);
        MainWindow& w = *shell.window();
        showAndWait(shell);
        QTest::qWait(300);
        saveScreen(QStringLiteral("start-first-launch"));
        w.move(40, 30);
        w.resize(1400, 900);
        QTest::qWait(300);
        // Keeps the window's geometry with the flag.
        w.showDetails(rows[1].id);
        QTest::qWait(100);
    }
    MorvaneApp shell(*f.controller, &settings);
    MainWindow& w = *shell.window();
    showAndWait(shell);
    waitFor([&] { return w.inspectorColumn()->isVisible() || (w.inspectorSheet() && w.inspectorSheet()->isVisible()); });
    QTest::qWait(300);
    saveScreen(QStringLiteral("start-kept-details"));
}

// The window of a controller whose download folder went away: the recovery banner.
void recoveryBanner()
{
    ControllerFixture f(true);
    f->replaceJobsForTesting(fixture(f.downloads).mid(0, 4));
    f.controller.reset();
    QDir(f.downloads).removeRecursively();
    f.start();
    QTemporaryDir settingsDir;
    QSettings settings(settingsDir.filePath(QStringLiteral("w.ini")), QSettings::IniFormat);
    MorvaneApp shell(*f.controller, &settings);
    MainWindow& w = *shell.window();
    showAndWait(shell);
    const QSize started = w.size();
    const QSize extra = w.size() - w.splitter()->size();
    w.resize(QSize(1120, 700) + extra);
    QTest::qWait(300);
    write(w, QStringLiteral("recovery-banner-1120x700"));
    // The start-up check opens the recovery sheet over the alert shown first: the alert moves
    // onto the sheet, above it. The screen shows every window as it is stacked, the main window
    // as it started on this screen.
    w.resize(started);
    waitFor([&] {
        ErrorAlert* alert = w.sheetPresenter()->alert();
        return w.sheetPresenter()->openSheet() && alert->box()
            && alert->box()->parentWidget() == w.sheetPresenter()->openSheet();
    });
    QTest::qWait(300);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    save(screen.copy(w.frameGeometry()), QStringLiteral("recovery-sheet-alert"));
}

// First run: empty, with a folder chosen and a pairing code read, and the recovery of a lost
// folder before and after it is chosen again.
void firstRun(QWidget& window)
{
    QTemporaryDir root;
    const QString downloads = root.filePath(QStringLiteral("下载/一个相当长的文件夹名称/用来检查两行中间省略的路径显示效果/最后一层"));
    QDir().mkpath(downloads);
    auto picker = std::make_shared<ScriptedFolderPicker>();
    auto c = makeDialogController(root.filePath(QStringLiteral("support")), picker);
    {
        FirstRunSheet empty(*c, false, &window);
        shoot(empty, QStringLiteral("first-run-empty"));
    }
    picker->answer = QUrl::fromLocalFile(downloads);
    c->chooseDirectory(std::nullopt, false);
    c->accessPairingKey([] { return QStringLiteral("code"); });
    waitFor([&] { return !c->pairingToken().isEmpty(); });
    {
        FirstRunSheet filled(*c, false, &window);
        shoot(filled, QStringLiteral("first-run-filled"));
    }
    c.reset();
    QDir(downloads).removeRecursively();
    c = makeDialogController(root.filePath(QStringLiteral("support")), picker);
    FirstRunSheet pending(*c, c->hasExistingDirectorySetup(), &window);
    shoot(pending, QStringLiteral("first-run-recovery-pending"));
    QDir().mkpath(downloads);
    picker->answer = QUrl::fromLocalFile(downloads);
    c->chooseDirectory(std::nullopt, false);
    shoot(pending, QStringLiteral("first-run-recovery-restored"));
}

// New download empty and filled; batch empty, with counts, after an add and after a refusal;
// the inspector's editors grouped as it shows them.
void downloadSheets(QWidget& window)
{
    ControllerFixture f;
    {
        NewDownloadSheet empty(*f.controller, &window);
        shoot(empty, QStringLiteral("new-download-empty"));
        NewDownloadSheet filled(*f.controller, &window);
        filled.urlField()->setText(QStringLiteral("https://media.example.com/videos/2026/launch-keynote/master.m3u8?token=abc"));
        filled.titleField()->setText(QStringLiteral("发布会 & 演示"));
        filled.queueField()->setText(QStringLiteral("夜间"));
        filled.kindPicker()->setCurrentIndex(3);
        filled.scheduleSwitch()->setChecked(true);
        filled.repeatPicker()->setCurrentIndex(2);
        shoot(filled, QStringLiteral("new-download-filled"));
    }
    {
        BatchDownloadSheet empty(*f.controller, std::nullopt, QStringLiteral("默认"));
        shoot(empty, QStringLiteral("batch-empty"));
        BatchDownloadSheet counts(*f.controller, std::nullopt, QStringLiteral("默认"));
        counts.editor()->setPlainText(QStringLiteral("https://example.com/a.zip\nhttps://example.com/a.zip\nftp://example.com/b.zip\n"
                                                     "https://example.com/c.iso"));
        shoot(counts, QStringLiteral("batch-filled"));
        BatchDownloadSheet added(*f.controller, std::nullopt, QStringLiteral("默认"));
        added.editor()->setPlainText(QStringLiteral("https://example.com/d.zip\nhttps://example.com/d.zip"));
        added.addBatch();
        shoot(added, QStringLiteral("batch-added"));
        BatchDownloadSheet failed(*f.controller, std::nullopt, QStringLiteral("   "));
        failed.editor()->setPlainText(QStringLiteral("https://example.com/e.zip"));
        failed.addBatch();
        shoot(failed, QStringLiteral("batch-refused"));
    }
    {
        DownloadRow media = makeJob(JobState::paused, QStringLiteral("https://cdn.example.com/v/index.m3u8"));
        media.kind = QStringLiteral("hls");
        media.queueName = QStringLiteral("夜间");
        media.scheduledAt = f.now().adding(3600);
        media.repeatRule = QStringLiteral("weekly");
        DownloadRow file = makeJob(JobState::failed);
        f->replaceJobsForTesting({media, file});
        QWidget panel;
        panel.setFixedWidth(300);
        auto* layout = new QVBoxLayout(&panel);
        auto section = [&](const QString& title, QWidget* editor) {
            auto* box = new QGroupBox(title, &panel);
            auto* inner = new QVBoxLayout(box);
            inner->addWidget(editor);
            layout->addWidget(box);
        };
        section(QStringLiteral("队列"), new QueueNameEditor(media.id, *f.controller));
        section(QStringLiteral("计划"), new ScheduleEditor(media.id, *f.controller, nullptr, [&] { return f.now(); }));
        section(QStringLiteral("更新过期链接"), new SourceEditor(media.id, *f.controller));
        section(QStringLiteral("更新过期链接"), new SourceEditor(file.id, *f.controller));
        shoot(panel, QStringLiteral("inspector-editors"));
    }
}

// The settings sheet's scroll content as one tall picture.
void shootContent(SettingsSheet& sheet, const QString& name)
{
    auto* scroll = sheet.findChild<QScrollArea*>();
    QWidget* content = scroll->widget();
    const int width = scroll->viewport()->width();
    const int height = content->heightForWidth(width);
    content->resize(width, height > 0 ? height : content->sizeHint().height());
    write(*content, name);
}

// Settings with cache folders, while a scan runs, and with a job folder needing a grant and a
// refused save.
void settings()
{
    ControllerFixture f;
    for (int bytes : {120000, 4500000})
        makeTree(f.support + QLatin1Char('/') + idText(QUuid::createUuid()), {QStringLiteral("checkpoint.json:%1").arg(bytes)});
    makeTree(f.support + QLatin1Char('/') + idText(QUuid::createUuid()), {QStringLiteral("checkpoint.json:300"), QStringLiteral("notes.txt:9")});
    f->updatePreferences(DownloadPreferences{3, 8, 1536});
    f->refreshDownloadCache();
    waitFor([&] { return !f->cacheBusy(); });
    SettingsSheet sheet(*f.controller);
    shoot(sheet, QStringLiteral("settings"), true);
    waitFor([&] { return !f->cacheBusy(); });
    QCoreApplication::processEvents();
    shootContent(sheet, QStringLiteral("settings-content"));
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("trashCache")), Qt::LeftButton);
    if (QMessageBox* box = sheet.cleanupConfirmation()) {
        QTest::qWait(150);
        write(*box, QStringLiteral("settings-cleanup-confirmation"));
        box->reject();
    }
    {
        // Shown again: a scan runs at once.
        SettingsSheet busy(*f.controller);
        busy.show();
        shootContent(busy, QStringLiteral("settings-busy-content"));
        waitFor([&] { return !f->cacheBusy(); });
    }
    const QString job = f.dir.filePath(QStringLiteral("a-rather-long-folder-name/with/several/levels/of/nesting/for/the/job"));
    QDir().mkpath(job);
    f->authorizeDirectory(QUrl::fromLocalFile(job), std::nullopt, false);
    f->authorizeDirectory(QUrl::fromLocalFile(f.downloads), std::nullopt, false);
    QDir().rmdir(job);
    QDir().mkpath(job);
    try {
        f->authorizedDirectory(QUrl::fromLocalFile(job));
    } catch (...) {
    }
    sheet.savePreferences();
    QFile::remove(f->settingsFile());
    QDir().mkpath(f->settingsFile() + QStringLiteral("/blocked"));
    sheet.savePreferences();
    shoot(sheet, QStringLiteral("settings-refused"), true);
    shootContent(sheet, QStringLiteral("settings-refused-content"));
}

// Four variants of a stream with a long title.
void variants()
{
    ControllerFixture f;
    f->enqueueBatch({DownloadSpec{QStringLiteral("https://example.com/v/index.m3u8"),
                                  QStringLiteral("一段相当长的视频标题 & 副标题：用于检查两行截断是否正常工作，以及文字是否被裁切或重叠的情况"),
                                  QStringLiteral("hls"), {}, {}, {}, {}}},
                    std::nullopt, kDefaultQueueName, std::nullopt);
    waitFor([&] { return f.engine->count() == 1; });
    f.engine->answerVariants(
        0, {MediaVariant{QStringLiteral("1080p & HDR"), QUrl(QStringLiteral("https://example.com/v/1080.m3u8")), 5000000,
                         QStringLiteral("avc1.640028,mp4a.40.2"), QStringLiteral("English")},
            MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://example.com/v/720.m3u8")), 2500000, {}, {}},
            MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://example.com/v/720b.m3u8")), {},
                         QStringLiteral("hvc1.1.6.L93.B0,mp4a.40.2,ec-3"), QStringLiteral("普通话（中国大陆）")},
            MediaVariant{QStringLiteral("480p"), QUrl(QStringLiteral("https://example.com/v/480.m3u8")), 999, {}, {}}});
    waitFor([&] { return f->mediaSelection().has_value(); });
    f->pauseQueue();
    MediaVariantSheet sheet(*f.controller);
    shoot(sheet, QStringLiteral("media-variants"), true);
}

// Two restorable jobs for a new link, then while one is being restored.
void linkRefresh()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    QList<DownloadRow> old;
    for (auto [title, received] : {std::pair{QStringLiteral("第一集：一个很长很长的标题，足以占满两行并且需要在末尾截断，看看效果如何，是否还能读；再加上一些文字让它超过两行，这样才会出现省略号"), 123456789LL},
                                   std::pair{QStringLiteral("第二集 & 花絮"), 0LL}}) {
        DownloadRow row = makeJob(JobState::paused, QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=old"));
        row.kind = QStringLiteral("hls");
        row.title = title;
        row.sourceURL = QStringLiteral("https://video.example.com/watch?v=1");
        row.awaitingSelection = false;
        row.received = received;
        row.requestID = QUuid::createUuid();
        makeTree(f.support + QLatin1Char('/') + idText(row.id), {kMediaCheckpointFile + QStringLiteral(":20")});
        old << row;
    }
    f.controller.reset();
    writeJobRecords(JobArchive{old, {}}.encode(), f.support + QLatin1Char('/') + kJobsFile);
    f.start();
    f->launch();
    f->pauseQueue();
    const QUuid candidate = f->enqueue(DownloadSpec{QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=new"),
                                                    QStringLiteral("第一集（新链接）"), QStringLiteral("hls"),
                                                    QStringLiteral("https://video.example.com/watch?v=1"), {}, {},
                                                    QUuid::createUuid()});
    MediaRefreshSheet sheet(*f.controller);
    shoot(sheet, QStringLiteral("media-link-refresh"), true);
    f->restoreMediaDownload(old[0].id, candidate);
    waitFor([&] { return sheet.view()->busy(); });
    shoot(sheet, QStringLiteral("media-link-refresh-busy"), true);
    refresher->release(std::nullopt, std::make_exception_ptr(std::runtime_error("stop")));
    waitFor([&] { return f->refreshingSources().isEmpty(); });
}

// The browser-download window: a running stream with segments, then a stream whose variant
// is still to be chosen.
void browserWindow()
{
    {
        ControllerFixture f;
        DownloadSpec spec{QStringLiteral("https://media.example.com/live/2026/master.m3u8"), QStringLiteral("发布会直播回放 & 问答环节.mp4"),
                          QStringLiteral("hls"), {}, {}, {}, {}};
        spec.requestID = QUuid::createUuid();
        DownloadRow job = makeJob(JobState::running, spec.url);
        job.id = f->enqueueFromBrowser(spec);
        job.requestID = spec.requestID;
        job.title = spec.title;
        job.kind = spec.kind;
        job.completedSegments = 120;
        job.totalSegments = 340;
        job.received = 410 * 1000 * 1000;
        job.speed = 3.2 * 1000 * 1000;
        f->replaceJobsForTesting({job});
        QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
        shoot(*window, QStringLiteral("browser-download-running"), true);
        // A title too long for two lines ends the second in "…".
        job.title = QStringLiteral("发布会直播回放 & 问答环节：年度新品、产品路线图、三位合作伙伴的深度访谈、现场观众提问与工程团队答疑的完整录像（含中英双语字幕、幕后花絮与加长版彩蛋片段，以及会后媒体群访与嘉宾签售环节的完整记录）.mp4");
        f->replaceJobsForTesting({job});
        shoot(*window, QStringLiteral("browser-download-long-title"), true);
        window->close();
        QTest::qWait(50);
    }
    {
        ControllerFixture f;
        DownloadSpec spec{QStringLiteral("https://tv.example.com/ep1/index.m3u8"), QStringLiteral("纪录片 第一集：海洋深处的秘密"),
                          QStringLiteral("hls"), {}, {}, {}, {}};
        spec.requestID = QUuid::createUuid();
        f->enqueueFromBrowser(spec);
        QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
        waitFor([&] { return f.engine->count() == 1; });
        f.engine->answerVariants(
            0, {MediaVariant{QStringLiteral("1080p"), QUrl(QStringLiteral("https://tv.example.com/ep1/1080.m3u8")), 5000000,
                             QStringLiteral("avc1.640028,mp4a.40.2"), QStringLiteral("普通话")},
                MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://tv.example.com/ep1/720.m3u8")), 2500000, {}, {}},
                MediaVariant{QStringLiteral("480p"), QUrl(QStringLiteral("https://tv.example.com/ep1/480.m3u8")), 900000, {}, {}},
                MediaVariant{QStringLiteral("4K 多音轨"), QUrl(QStringLiteral("https://tv.example.com/ep1/2160.m3u8")), 16000000,
                             QStringLiteral("opus,flac,alac,vorbis,ac-3,ec-3,mp4a,avc1,hvc1,hev1,dvhe,dvh1,av01,vp09"),
                             QStringLiteral("粤语")}});
        waitFor([&] { return f->mediaSelection().has_value(); });
        shoot(*window, QStringLiteral("browser-download-variant-choice"), true);
        window->close();
        QTest::qWait(50);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: morvane_screenshots OUT_DIR\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);

    startOnThisScreen();
    mainWindow();
    recoveryBanner();
    {
        QWidget window;
        window.resize(1120, 700);
        window.show();
        firstRun(window);
        downloadSheets(window);
    }
    settings();
    variants();
    linkRefresh();
    browserWindow();
    return g_failures == 0 ? 0 : 1;
}
