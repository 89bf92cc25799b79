// Renders the settings dialog and the two media dialogs into PNG files for a visual check:
//   QT_QPA_PLATFORM=offscreen ./render_sheets <folder>

#include "controller/app_controller.h"
#include "engine/records/record_writer.h"
#include "media/source_refresh_recovery.h"
#include "support/controller_fixture.h"
#include "support/file_tree.h"
#include "support/scripted_refresher.h"
#include "views/media_refresh_sheet.h"
#include "views/media_variant_sheet.h"
#include "views/settings_sheet.h"

#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QStyleFactory>
#include <QTest>

using namespace tolvern;

namespace {

// Output folder for every PNG; main sets it once before any rendering.
QString g_folder;

// Processes events for up to 20 s and aborts the whole program if the condition is still false.
template <typename F>
void waitFor(F condition)
{
    if (!QTest::qWaitFor(condition, 20000))
        qFatal("timed out");
}

void save(QWidget& widget, const QString& name)
{
    widget.show();
    waitFor([&] { return widget.isVisible(); });
    // Layout requests travel up one level per turn of the event loop.
    QTest::qWait(100);
    const QString path = g_folder + QLatin1Char('/') + name + QStringLiteral(".png");
    // grab paints the widget into a pixmap; a failed save aborts the run.
    if (!widget.grab().save(path))
        qFatal("cannot write %s", qPrintable(path));
    qInfo("%s", qPrintable(path));
}

// The settings sheet's scroll content as one tall picture.
void saveContent(SettingsSheet& sheet, const QString& name)
{
    // Uses the first scroll area found in the sheet.
    auto* scroll = sheet.findChild<QScrollArea*>();
    QWidget* content = scroll->widget();
    // Sizes the content to the viewport's width and to the full height it needs at that width.
    // When heightForWidth gives no answer (zero or less), it falls back to the size hint. This way
    // the picture includes what the scroll area would hide.
    content->resize(scroll->viewport()->width(), content->heightForWidth(scroll->viewport()->width()) > 0
                                                     ? content->heightForWidth(scroll->viewport()->width())
                                                     : content->sizeHint().height());
    const QString path = g_folder + QLatin1Char('/') + name + QStringLiteral(".png");
    // Unlike save, a failed write here is not checked.
    content->grab().save(path);
    qInfo("%s", qPrintable(path));
}

void settings()
{
    ControllerFixture f;
    // Three job folders under support, with checkpoints of different sizes, give the cache scan
    // something to count.
    for (int bytes : {120000, 4500000})
        makeTree(f.support + QLatin1Char('/') + idText(QUuid::createUuid()), {QStringLiteral("checkpoint.json:%1").arg(bytes)});
    makeTree(f.support + QLatin1Char('/') + idText(QUuid::createUuid()), {QStringLiteral("checkpoint.json:300"), QStringLiteral("notes.txt:9")});
    f->updatePreferences(DownloadPreferences{3, 8, 1536});
    f->refreshDownloadCache();
    // Waits for the cache scan to finish before the sheet is built.
    waitFor([&] { return !f->cacheBusy(); });
    SettingsSheet sheet(*f.controller);
    save(sheet, QStringLiteral("settings"));
    // Showing the sheet starts another scan; the content picture waits for that one too.
    waitFor([&] { return !f->cacheBusy(); });
    QCoreApplication::processEvents();
    saveContent(sheet, QStringLiteral("settings-content"));
    // With RENDER_DEBUG set, prints the geometry and size hints of each group box and its labels.
    if (qEnvironmentVariableIsSet("RENDER_DEBUG"))
        for (QGroupBox* box : sheet.findChildren<QGroupBox*>()) {
            qInfo() << box->title() << box->geometry() << box->heightForWidth(box->width()) << box->sizeHint();
            for (QLabel* l : box->findChildren<QLabel*>())
                qInfo() << "  " << l->text().left(10) << l->geometry() << l->heightForWidth(l->width()) << l->sizeHint();
        }

    {
        // Shown again: a scan runs at once.
        SettingsSheet busy(*f.controller);
        busy.show();
        // Grabbed straight after show, while the scan started by showing is still running.
        saveContent(busy, QStringLiteral("settings-busy-content"));
        waitFor([&] { return !f->cacheBusy(); });
    }

    // A job folder needing a grant, and a refused save.
    const QString job = f.dir.filePath(QStringLiteral("a-rather-long-folder-name/with/several/levels/of/nesting/for/the/job"));
    // The folder exists for the grant and is then removed and made again at the same path.
    QDir().mkpath(job);
    f->authorizeDirectory(QUrl::fromLocalFile(job), std::nullopt, false);
    f->authorizeDirectory(QUrl::fromLocalFile(f.downloads), std::nullopt, false);
    QDir().rmdir(job);
    QDir().mkpath(job);
    // Any exception from the lookup is swallowed so the rendering goes on.
    try {
        f->authorizedDirectory(QUrl::fromLocalFile(job));
    } catch (...) {
    }
    // The first save goes through; the settings file is then replaced by a folder of the same name
    // so the second save is refused.
    sheet.savePreferences();
    QFile::remove(f->settingsFile());
    QDir().mkpath(f->settingsFile() + QStringLiteral("/blocked"));
    sheet.show();
    sheet.savePreferences();
    save(sheet, QStringLiteral("settings-refused"));
    if (qEnvironmentVariableIsSet("RENDER_DEBUG"))
        for (ElidedLabel* l : sheet.findChildren<ElidedLabel*>())
            qInfo() << l->text().left(12) << l->geometry() << l->minimumHeight() << l->heightForWidth(l->width())
                    << l->parentWidget()->geometry() << l->parentWidget()->minimumSizeHint();
    saveContent(sheet, QStringLiteral("settings-refused-content"));
}

void variants()
{
    ControllerFixture f;
    // One HLS job with a long mixed-script title. The fake engine then answers with four variants:
    // some lack bandwidth, codecs or language, and two share the 720p label.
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
    // The variant sheet is drawn once the controller holds a selection request; the queue is
    // paused first.
    waitFor([&] { return f->mediaSelection().has_value(); });
    f->pauseQueue();
    MediaVariantSheet sheet(*f.controller);
    save(sheet, QStringLiteral("variants"));
}

void refresh()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    QList<DownloadRow> old;
    // Two paused HLS jobs from the same source page: one with a title long enough to need
    // truncation and bytes received, one with none.
    for (auto [title, received] : {std::pair{QStringLiteral("第一集：一个很长很长的标题，足以占满两行并且需要在末尾截断，看看效果如何，是否还能读；再加上一些文字让它超过两行，这样才会出现省略号"), 123456789LL},
                                   std::pair{QStringLiteral("第二集 & 花絮"), 0LL}}) {
        DownloadRow row = makeJob(JobState::paused, QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=old"));
        row.kind = QStringLiteral("hls");
        row.title = title;
        row.sourceURL = QStringLiteral("https://video.example.com/watch?v=1");
        row.awaitingSelection = false;
        row.received = received;
        row.requestID = QUuid::createUuid();
        // Each job gets a folder in support holding a media checkpoint.
        makeTree(f.support + QLatin1Char('/') + idText(row.id), {kMediaCheckpointFile + QStringLiteral(":20")});
        old << row;
    }
    // The controller is dropped before the records file is written, and a new one is started
    // after, so the jobs arrive as saved records.
    f.controller.reset();
    writeJobRecords(JobArchive{old, {}}.encode(), f.support + QLatin1Char('/') + kJobsFile);
    f.start();
    f->launch();
    f->pauseQueue();
    // A new job from the same source page, used below as the candidate for restoring the first old
    // job.
    const QUuid candidate = f->enqueue(DownloadSpec{QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=new"),
                                                    QStringLiteral("第一集（新链接）"), QStringLiteral("hls"),
                                                    QStringLiteral("https://video.example.com/watch?v=1"), {}, {},
                                                    QUuid::createUuid()});
    MediaRefreshSheet sheet(*f.controller);
    save(sheet, QStringLiteral("refresh"));
    // The ScriptedRefresher holds this restore until release, so the sheet can be drawn while
    // busy.
    f->restoreMediaDownload(old[0].id, candidate);
    waitFor([&] { return sheet.view()->busy(); });
    save(sheet, QStringLiteral("refresh-busy"));
    // Ends the held refresh with an error, then waits until no source is refreshing before the
    // fixture goes away.
    refresher->release(std::nullopt, std::make_exception_ptr(std::runtime_error("stop")));
    waitFor([&] { return f->refreshingSources().isEmpty(); });
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Fusion, so the pictures do not depend on the platform's default style.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The first argument names the output folder; without one, the current folder is used.
    g_folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(g_folder);
    settings();
    variants();
    refresh();
    return 0;
}
