/*
 * Tests the download inspector at three levels. Data-driven rows check the pure rules
 * inspectorContent returns for a job: editability, button titles, the shortened source and the
 * safe name. TaskInspector is then driven against a ControllerFixture, with jobs injected through
 * replaceJobsForTesting and commands observed through the fixture's engine and desktop fakes. The
 * browser window is exercised the same way: browserJob first registers a job as a browser
 * hand-over, then sets its state, and BrowserDownloadWindow::present shows it. The tests check its
 * header, state button, lifecycle, variant choice, error line and what screen readers are given,
 * using the accessibility walk helpers.
 */
#include "support/accessibility_walk.h"
#include "support/controller_fixture.h"
#include "views/browser_download_window.h"
#include "views/logic/inspector_rules.h"
#include "views/logic/variant_rules.h"
#include "views/media_variant_sheet.h"
#include "views/queue_name_editor.h"
#include "views/schedule_editor.h"
#include "views/sheet_controls.h"
#include "views/source_editor.h"
#include "views/task_inspector.h"

#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QtTest>

using namespace tolvern;
// Registers JobState with the meta-type system so it can be a QTest data column and be read by
// QFETCH.
Q_DECLARE_METATYPE(JobState)

namespace {

// The URL carries every part the inspector must hide, so each row built here tests the shortening:
// credentials, port, query and fragment.
DownloadRow row(JobState state, const QString& title = QStringLiteral("clip.mp4"), const QString& kind = QStringLiteral("file"))
{
    DownloadRow job = makeJob(state, QStringLiteral("https://user:pw@cdn.example.com:8443/media/clip.mp4?token=1#t"));
    job.title = title;
    job.kind = kind;
    return job;
}

// Null-safe. isVisibleTo judges visibility relative to top, even when top itself is not on screen.
bool visibleIn(QWidget* w, QWidget* top) { return w && w->isVisibleTo(top); }

// Hands a download over as the browser would, then gives its row the state the test wants.
DownloadRow browserJob(ControllerFixture& f, DownloadRow job)
{
    // The four trailing fields are left empty.
    DownloadSpec spec{job.url, job.title, job.kind, {}, {}, {}, {}};
    spec.requestID = QUuid::createUuid();
    // enqueueFromBrowser makes the controller treat this as the browser's download. The row then
    // takes that id and request id, so replaceJobsForTesting keeps the link while it sets the
    // state.
    job.id = f->enqueueFromBrowser(spec);
    job.requestID = spec.requestID;
    f->replaceJobsForTesting({job});
    return job;
}

} // namespace

class TestTaskInspector : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void content_data();
    void content();
    void names_data();
    void names();
    void emptyState();
    void sectionsFollowTheJob_data();
    void sectionsFollowTheJob();
    void buttonsCallCommands();
    void editorsKeptForSameJobRebuiltForAnother();
    void removedJobShowsEmptyState();

    void browserHeader_data();
    void browserHeader();
    void browserStateButton_data();
    void browserStateButton();
    void browserWindowLifecycle();
    void browserWindowShowsPendingChoice();
    void browserWindowShowsError();
    void browserWindowAnnouncesItsTexts();
    void browserWindowReadsTheTitleAsItIs_data();
    void browserWindowReadsTheTitleAsItIs();
    void browserVariantDetailWraps();
};

void TestTaskInspector::content_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<bool>("awaitingRefresh");
    QTest::addColumn<bool>("scheduleEditable");
    QTest::addColumn<bool>("sourceEditor");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("buttonEnabled");
    // Queued jobs can be rescheduled but offer no source editor. A completed job still shows 暂停,
    // disabled.
    QTest::newRow("queued") << JobState::queued << false << true << false << "暂停" << true;
    QTest::newRow("running") << JobState::running << false << false << false << "暂停" << true;
    QTest::newRow("paused") << JobState::paused << false << true << true << "继续" << true;
    // A paused job that is awaiting a source refresh hides the source editor, unlike a plain
    // paused one.
    QTest::newRow("paused awaiting refresh") << JobState::paused << true << true << false << "继续" << true;
    QTest::newRow("failed") << JobState::failed << false << false << true << "重试" << true;
    QTest::newRow("completed") << JobState::completed << false << false << false << "暂停" << false;
}

void TestTaskInspector::content()
{
    QFETCH(JobState, state);
    QFETCH(bool, awaitingRefresh);
    DownloadRow job = row(state);
    if (awaitingRefresh)
        job.awaitingSourceRefresh = true;
    const InspectorContent c = inspectorContent(job);
    QTEST(c.scheduleEditable, "scheduleEditable");
    QTEST(c.showsSourceEditor, "sourceEditor");
    QTEST(c.pauseResume.title, "button");
    QTEST(c.pauseResume.enabled, "buttonEnabled");
    // The link is never shown whole: no scheme, credentials, port, query or fragment.
    QCOMPARE(c.source, QStringLiteral("cdn.example.com/…/clip.mp4"));
}

void TestTaskInspector::names_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kindTitle");
    // An empty title falls back to a placeholder name. Each kind maps to its own type title.
    QTest::newRow("untitled") << "" << "file" << "未命名下载" << "文件";
    QTest::newRow("HLS in capitals") << "Show" << "HLS" << "Show" << "HLS 视频流";
    QTest::newRow("dash") << "talk" << "dash" << "talk" << "DASH 媒体流";
    QTest::newRow("video") << "a.mp4" << "video" << "a.mp4" << "视频";
    QTest::newRow("audio") << "a.mp3" << "audio" << "a.mp3" << "音频";
    // An empty expected name makes names() check properties of the name instead of comparing exact
    // text.
    QTest::newRow("unsafe title") << "../x/.hidden" << "file" << "" << "文件";
}

void TestTaskInspector::names()
{
    QFETCH(QString, title);
    QFETCH(QString, kind);
    QFETCH(QString, name);
    DownloadRow job = row(JobState::queued, title, kind);
    const InspectorContent c = inspectorContent(job);
    if (name.isEmpty()) {
        // Whatever the safe name is, it names one file: no folder, no hidden name.
        QVERIFY(!c.name.contains(QLatin1Char('/')));
        QVERIFY(!c.name.startsWith(QLatin1Char('.')));
    } else {
        QCOMPARE(c.name, name);
    }
    QTEST(c.kindTitle, "kindTitle");
}

// Both with no job and with an id the controller does not know, there is no form.
void TestTaskInspector::emptyState()
{
    ControllerFixture f;
    TaskInspector inspector(*f.controller);
    QVERIFY(!inspector.showsForm());
    inspector.setJobID(QUuid::createUuid());
    QVERIFY(!inspector.showsForm());
}

void TestTaskInspector::sectionsFollowTheJob_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<int>("completedSegments");
    QTest::addColumn<int>("totalSegments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("segmentsRow");
    QTest::addColumn<bool>("refreshSection");
    QTest::addColumn<bool>("problemSection");
    QTest::newRow("running, segments 3 of 10") << JobState::running << 3 << 10 << "" << true << false << false;
    // A 0-of-0 segment count hides the segments row.
    QTest::newRow("segments of 0 hidden") << JobState::running << 0 << 0 << "" << false << false << false;
    // -1 leaves the segment fields as row() made them.
    QTest::newRow("failed with error") << JobState::failed << -1 << -1 << "服务器返回 HTTP 404" << false << true << true;
    QTest::newRow("paused") << JobState::paused << -1 << -1 << "" << false << true << false;
}

void TestTaskInspector::sectionsFollowTheJob()
{
    QFETCH(JobState, state);
    QFETCH(int, completedSegments);
    QFETCH(int, totalSegments);
    QFETCH(QString, error);
    ControllerFixture f;
    DownloadRow job = row(state);
    // A zero total is shown as unknown, and the speed as a dash.
    job.total = 0;
    if (totalSegments >= 0) {
        job.completedSegments = completedSegments;
        job.totalSegments = totalSegments;
    }
    if (!error.isEmpty())
        job.error = error;
    f->replaceJobsForTesting({job});
    TaskInspector inspector(*f.controller);
    inspector.setJobID(job.id);
    inspector.show();
    QVERIFY(inspector.showsForm());
    QCOMPARE(inspector.valueLabel(QStringLiteral("总大小"))->text(), QStringLiteral("未知"));
    QCOMPARE(inspector.valueLabel(QStringLiteral("速度"))->text(), QStringLiteral("—"));
    QTEST(visibleIn(inspector.valueLabel(QStringLiteral("分段进度")), &inspector), "segmentsRow");
    // Only the 3-of-10 row has a count to compare, shown as "3 / 10".
    if (completedSegments == 3)
        QCOMPARE(inspector.valueLabel(QStringLiteral("分段进度"))->text(), QStringLiteral("3 / 10"));
    QTEST(visibleIn(inspector.section(QStringLiteral("更新过期链接")), &inspector), "refreshSection");
    QTEST(visibleIn(inspector.section(QStringLiteral("需要处理")), &inspector), "problemSection");
    // The schedule section is enabled only for queued and paused jobs, matching scheduleEditable
    // in the content table.
    QCOMPARE(inspector.section(QStringLiteral("计划"))->isEnabled(),
             state == JobState::queued || state == JobState::paused);
    if (!error.isEmpty())
        QCOMPARE(inspector.valueLabel(QStringLiteral("需要处理"))->text(), error);
    // The source editor exists exactly when the refresh section is visible.
    QCOMPARE(inspector.sourceEditor() != nullptr, visibleIn(inspector.section(QStringLiteral("更新过期链接")), &inspector));
    // A screen reader reads each value itself; the title of its row is read from the form.
    for (const char* title : {"名称", "类型", "状态", "已接收", "总大小", "分段进度", "速度", "来源", "需要处理"}) {
        QLabel* value = inspector.valueLabel(QString::fromUtf8(title));
        // Rows hidden for this job are skipped, so the segments row is only read where it is
        // shown.
        if (!visibleIn(value, &inspector))
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(value);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), value->text());
    }
}

void TestTaskInspector::buttonsCallCommands()
{
    ControllerFixture f;
    DownloadRow first = row(JobState::paused);
    // Only the completed job has a file in the downloads folder, so reveal and open work only for
    // it.
    DownloadRow second = row(JobState::completed, QStringLiteral("b.bin"));
    second.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/b.bin"));
    DownloadRow third = row(JobState::paused, QStringLiteral("c.bin"));
    f->replaceJobsForTesting({first, second, third});
    TaskInspector inspector(*f.controller);
    inspector.show();

    inspector.setJobID(second.id);
    QVERIFY(!inspector.button(QStringLiteral("暂停"))->isEnabled());
    QVERIFY(inspector.button(QStringLiteral("在访达中显示"))->isEnabled());
    QVERIFY(inspector.button(QStringLiteral("打开"))->isEnabled());
    // Both buttons act through the fixture's desktop fake, which records each URL it is given.
    inspector.button(QStringLiteral("在访达中显示"))->click();
    inspector.button(QStringLiteral("打开"))->click();
    QCOMPARE(f.desktop->revealed, QList<QUrl>{*second.fileURL});
    QCOMPARE(f.desktop->opened, QList<QUrl>{*second.fileURL});

    // The third job is paused, has no file and is last in the list. Reveal and open are disabled,
    // and so is moving it lower.
    inspector.setJobID(third.id);
    QVERIFY(!inspector.button(QStringLiteral("在访达中显示"))->isEnabled());
    QVERIFY(!inspector.button(QStringLiteral("打开"))->isEnabled());
    QVERIFY(!inspector.button(QStringLiteral("降低优先级"))->isEnabled());
    QVERIFY(inspector.button(QStringLiteral("提高优先级"))->isEnabled());
    inspector.button(QStringLiteral("提高优先级"))->click();
    // It passes the job before it that can move (the completed one stays where it is).
    QCOMPARE(f->jobs().at(0).id, third.id);

    // Resuming changes the job's state, and the button that now exists is titled 暂停.
    inspector.button(QStringLiteral("继续"))->click();
    QVERIFY(f.job(third.id).state != JobState::paused);
    QVERIFY(inspector.button(QStringLiteral("暂停")));

    // Deleting the shown job leaves two jobs, and the inspector falls back to its empty state.
    inspector.button(QStringLiteral("删除"))->click();
    QCOMPARE(f->jobs().size(), 2);
    QVERIFY(!inspector.showsForm());
}

void TestTaskInspector::editorsKeptForSameJobRebuiltForAnother()
{
    ControllerFixture f;
    DownloadRow a = row(JobState::paused);
    DownloadRow b = row(JobState::paused, QStringLiteral("b.bin"));
    f->replaceJobsForTesting({a, b});
    TaskInspector inspector(*f.controller);
    inspector.show();
    inspector.setJobID(a.id);
    // QPointer becomes null when the editor is deleted, which shows whether it was rebuilt.
    QPointer<QueueNameEditor> queue = inspector.queueEditor();
    QPointer<SourceEditor> source = inspector.sourceEditor();
    queue->field()->setText(QStringLiteral("typed"));
    source->field()->setText(QStringLiteral("https://example.com/new"));

    // Progress of the same job redraws in place: what the user typed stays.
    DownloadRow changed = a;
    changed.received = 10;
    // Same id with new progress: the editors must survive the refresh.
    f->replaceJobsForTesting({changed, b});
    QCOMPARE(inspector.queueEditor(), queue.data());
    QCOMPARE(queue->field()->text(), QStringLiteral("typed"));
    QCOMPARE(source->field()->text(), QStringLiteral("https://example.com/new"));

    inspector.setJobID(b.id);
    // Switching to another job deletes both editors and builds new ones bound to b's id.
    QVERIFY(queue.isNull());
    QVERIFY(source.isNull());
    QCOMPARE(inspector.queueEditor()->jobId(), b.id);
    QCOMPARE(inspector.scheduleEditor()->jobId(), b.id);
    // The new source editor starts empty.
    QVERIFY(inspector.sourceEditor()->field()->text().isEmpty());
}

void TestTaskInspector::removedJobShowsEmptyState()
{
    ControllerFixture f;
    DownloadRow a = row(JobState::paused);
    f->replaceJobsForTesting({a});
    TaskInspector inspector(*f.controller);
    inspector.setJobID(a.id);
    QVERIFY(inspector.showsForm());
    // Removing the job from the list empties the form and drops its editors.
    f->replaceJobsForTesting({});
    QVERIFY(!inspector.showsForm());
    QVERIFY(!inspector.queueEditor());
}

void TestTaskInspector::browserHeader_data()
{
    // value is on a 0 to 10000 scale. Two of four segments gives 5000, 2.5 GiB of 5 GiB gives
    // 5000, and 300 of 200 is capped at 10000. With neither a total nor segments, the text "下载中"
    // shows instead of a bar.
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("segments");
    QTest::addColumn<bool>("bar");
    QTest::addColumn<int>("value");
    QTest::newRow("no total, no segments") << qint64(5) << qint64(0) << -1 << false << 0;
    QTest::newRow("by segments") << qint64(0) << qint64(0) << 4 << true << 5000;
    // 5 << 30 bytes is beyond a 32-bit int, so the ratio must be computed in 64 bits.
    QTest::newRow("5 GiB total") << (qint64(5) << 29) << (qint64(5) << 30) << -1 << true << 5000;
    QTest::newRow("more than the total") << qint64(300) << qint64(200) << -1 << true << 10000;
}

void TestTaskInspector::browserHeader()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, segments);
    QFETCH(bool, bar);
    ControllerFixture f;
    DownloadRow job = row(JobState::running);
    job.received = received;
    job.total = total;
    // Half the segments are done: 4 gives 2 of 4.
    if (segments > 0) {
        job.completedSegments = segments / 2;
        job.totalSegments = segments;
    }
    job = browserJob(f, job);
    // present shows the window for the controller's current browser download.
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QCOMPARE(window->content(), BrowserDownloadWindow::Content::job);
    QCOMPARE(window->titleLabel()->text(), job.title);
    // Exactly one of the bar and the text is shown.
    QCOMPARE(window->progressBar()->isVisibleTo(window), bar);
    QCOMPARE(window->progressText()->isVisibleTo(window), !bar);
    if (bar)
        QTEST(window->progressBar()->value(), "value");
    else
        QCOMPARE(window->progressText()->text(), QStringLiteral("下载中"));
    window->close();
    // Closing destroys the window, so the QPointer becomes null.
    QTRY_VERIFY(window.isNull());
}

void TestTaskInspector::browserStateButton_data()
{
    QTest::addColumn<JobState>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("reveal");
    QTest::addColumn<JobState>("after");
    // after is the state once the button is clicked with the queue paused. The completed job's
    // button is disabled, so a click leaves it completed. Only the completed job can be revealed.
    QTest::newRow("failed") << JobState::failed << "重试" << true << false << JobState::queued;
    QTest::newRow("paused") << JobState::paused << "继续" << true << false << JobState::queued;
    QTest::newRow("queued") << JobState::queued << "暂停" << true << false << JobState::paused;
    QTest::newRow("running") << JobState::running << "暂停" << true << false << JobState::paused;
    QTest::newRow("completed") << JobState::completed << "暂停" << false << true << JobState::completed;
}

void TestTaskInspector::browserStateButton()
{
    QFETCH(JobState, state);
    QFETCH(JobState, after);
    ControllerFixture f;
    f->pauseQueue(); // nothing starts, so a resumed job stays queued
    DownloadRow job = row(state);
    if (state == JobState::completed)
        job.fileURL = QUrl::fromLocalFile(f.downloads + QStringLiteral("/clip.mp4"));
    job = browserJob(f, job);
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QTEST(window->stateButton()->text(), "title");
    QTEST(window->stateButton()->isEnabled(), "enabled");
    QTEST(window->revealButton()->isEnabled(), "reveal");
    // click() on a disabled button does nothing, which the completed row relies on.
    window->stateButton()->click();
    QCOMPARE(f.job(job.id).state, after);
    if (state == JobState::completed) {
        window->revealButton()->click();
        QCOMPARE(f.desktop->revealed, QList<QUrl>{*job.fileURL});
    }
    window->close();
}

void TestTaskInspector::browserWindowLifecycle()
{
    ControllerFixture f;
    DownloadRow job = browserJob(f, row(JobState::paused));
    QPointer<BrowserDownloadWindow> first = BrowserDownloadWindow::present(*f.controller);
    QCOMPARE(f->browserDownloadWindow(), first.data());
    // 550×660 is the window's first size.
    QCOMPARE(first->size(), QSize(550, 660));
    first->resize(700, 600);

    // A second hand-over reuses the window as it is.
    DownloadRow other = row(JobState::paused, QStringLiteral("other.bin"));
    // The second row gets its own id so the two jobs stay distinct.
    other.id = QUuid::createUuid();
    f->replaceJobsForTesting({job, other});
    QCOMPARE(BrowserDownloadWindow::present(*f.controller), first.data());
    QCOMPARE(first->size(), QSize(700, 600));

    // The job goes away: only the inspector's empty state remains.
    f->replaceJobsForTesting({other});
    // The window still shows job content, but its inspector is empty and the state button is
    // hidden.
    QCOMPARE(first->content(), BrowserDownloadWindow::Content::job);
    QVERIFY(!first->stateButton()->isVisibleTo(first));
    QVERIFY(!first->inspector()->showsForm());

    // Clearing forgets the window: it stays open, empty, until the user closes it.
    f->closeBrowserDownloadWindow();
    QVERIFY(!f->browserDownloadWindow());
    QVERIFY(!f->browserDownloadID());
    QCOMPARE(first->content(), BrowserDownloadWindow::Content::empty);
    QVERIFY(first->isVisible());

    // The next hand-over opens a fresh window at the first size.
    browserJob(f, row(JobState::paused));
    QPointer<BrowserDownloadWindow> second = BrowserDownloadWindow::present(*f.controller);
    QVERIFY(second != first);
    QCOMPARE(second->size(), QSize(550, 660));
    // Closing the old window does not touch the new one.
    first->close();
    QTRY_VERIFY(first.isNull());
    QCOMPARE(f->browserDownloadWindow(), second.data());
    second->close();
    QVERIFY(!f->browserDownloadWindow() || f->browserDownloadWindow() != second.data() || second.isNull());
    // The browser download id is cleared once its window has closed.
    QVERIFY(!f->browserDownloadID());
}

void TestTaskInspector::browserWindowShowsPendingChoice()
{
    ControllerFixture f;
    DownloadSpec spec{QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("stream"),
                      QStringLiteral("hls"), {}, {}, {}, {}};
    spec.requestID = QUuid::createUuid();
    const QUuid id = f->enqueueFromBrowser(spec);
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QCOMPARE(window->content(), BrowserDownloadWindow::Content::job);
    QTRY_COMPARE(f.engine->count(), 1);
    MediaVariant variant;
    variant.label = QStringLiteral("720p");
    variant.url = QUrl(QStringLiteral("https://example.com/v/720.m3u8"));
    // Engine request 0 is answered with two variants. That puts a media selection on the
    // controller, and the window switches to the choice.
    f.engine->answerVariants(0, {variant, variant});
    QTRY_VERIFY(f->mediaSelection());
    QCOMPARE(window->content(), BrowserDownloadWindow::Content::variantChoice);
    // The window is taller than the choice: the texts stay at their own height.
    auto* title = window->variantView()->findChild<QWidget*>(QStringLiteral("choiceTitle"));
    QVERIFY(title);
    // Layout settles after show, so the check is retried until the title no longer stretches past
    // its size hint.
    QTRY_VERIFY(title->height() <= title->sizeHint().height());
    // Choosing returns the window to job content, with the inspector on the same job.
    f->chooseVariant(id, variant);
    QCOMPARE(window->content(), BrowserDownloadWindow::Content::job);
    QCOMPARE(window->inspector()->jobID(), std::optional(id));
    window->close();
}

void TestTaskInspector::browserWindowShowsError()
{
    ControllerFixture f;
    browserJob(f, row(JobState::failed));
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QVERIFY(!window->errorLabel()->isVisibleTo(window));
    // The error line follows the controller's error message: it shows that text and hides again
    // once the message is cleared.
    f->showErrorMessage(QStringLiteral("下载设置保存失败：磁盘已满"));
    QVERIFY(window->errorLabel()->isVisibleTo(window));
    QCOMPARE(window->errorLabel()->text(), *f->errorMessage());
    f->clearErrorMessage();
    QVERIFY(!window->errorLabel()->isVisibleTo(window));
    window->close();
}

// A long title takes two lines, the second ending in "…", and is announced whole; the title
// and the error message are announced by their texts.
void TestTaskInspector::browserWindowAnnouncesItsTexts()
{
    ControllerFixture f;
    // Repeated twelve times, the title is far too long for two lines, so it must be cut.
    const QString title = QStringLiteral("网页上的一段很长很长的视频标题").repeated(12);
    browserJob(f, row(JobState::running, title));
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(findAccessible(window, title));
    // Neither the title nor the error is announced under a generic label.
    QVERIFY(!findAccessible(window, QStringLiteral("标题")));
    const QString message = QStringLiteral("下载设置保存失败：磁盘已满");
    f->showErrorMessage(message);
    QVERIFY(findAccessible(window, message));
    QVERIFY(!findAccessible(window, QStringLiteral("错误信息")));

    ElidedLabel* label = window->titleLabel();
    // 0x2026 is the ellipsis that marks the cut.
    QTRY_VERIFY(label->shownText().endsWith(QChar(0x2026)));
    const int line = QFontMetrics(label->font()).lineSpacing();
    // The height is two lines, with 2 pixels of slack below, and less than three lines. The actual
    // height is printed on failure.
    QVERIFY2(label->height() >= 2 * line - 2 && label->height() < 3 * line, qPrintable(QString::number(label->height())));
    // Never shorter than the label asks for at its width, so the second line is not cropped.
    QVERIFY(label->height() >= label->heightForWidth(label->width()));
    window->close();
}

void TestTaskInspector::browserWindowReadsTheTitleAsItIs_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("cut");
    // Markup and entities in the title must reach the reader as typed. The short title is not cut;
    // the repeated one is.
    QTest::newRow("markup") << QStringLiteral("<b>x</b> & y") << false;
    QTest::newRow("markup, cut") << QStringLiteral("<b>x</b> & y &amp; <i>网页标题</i>;").repeated(12) << true;
}

// A web page's title is read with its own characters: as the name, and, when it is cut, as the
// description, which is exactly what its tooltip shows (no escaped tags, no wrapping markup).
void TestTaskInspector::browserWindowReadsTheTitleAsItIs()
{
    QFETCH(QString, title);
    QFETCH(bool, cut);
    ControllerFixture f;
    browserJob(f, row(JobState::running, title));
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_COMPARE(window->titleLabel()->shownText().endsWith(QChar(0x2026)), cut);
    // Finding the element by the raw title proves the name was not escaped or wrapped.
    QAccessibleInterface* heading = findAccessible(window, title);
    QVERIFY(heading);
    // The tooltip and the description appear only when the title is cut, and then equal the raw
    // title.
    QCOMPARE(shownToolTipOf(heading), cut ? title : QString());
    QCOMPARE(heading->text(QAccessible::Description), cut ? title : QString());
    // Lists every element whose description differs from its tooltip. The list is printed on
    // failure.
    const QStringList unlike = descriptionsUnlikeToolTips(window);
    QVERIFY2(unlike.isEmpty(), qPrintable(unlike.join(QStringLiteral("; "))));
    window->close();
}

// A variant's detail line with a long codec list wraps to as many lines as it needs: nothing is
// cut at the list's right edge and nothing is left out.
void TestTaskInspector::browserVariantDetailWraps()
{
    ControllerFixture f;
    DownloadSpec spec{QStringLiteral("https://example.com/v/index.m3u8"), QStringLiteral("stream"),
                      QStringLiteral("hls"), {}, {}, {}, {}};
    spec.requestID = QUuid::createUuid();
    f->enqueueFromBrowser(spec);
    QPointer<BrowserDownloadWindow> window = BrowserDownloadWindow::present(*f.controller);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_COMPARE(f.engine->count(), 1);
    MediaVariant variant;
    variant.label = QStringLiteral("1080p");
    variant.url = QUrl(QStringLiteral("https://example.com/v/1080.m3u8"));
    // No break opportunity between the codecs: wider than the list on its own.
    variant.codecs = QStringLiteral("opus,flac,alac,vorbis,ac-3,ec-3,mp4a,avc1,hvc1,hev1,dvhe,dvh1,av01,vp09,").repeated(3);
    // A known bandwidth. The detail line still ends with the unknown-total text.
    variant.bandwidth = 2500000;
    f.engine->answerVariants(0, {variant});
    QTRY_COMPARE(window->content(), BrowserDownloadWindow::Content::variantChoice);
    // A single variant still opens the choice view with one row.
    QTRY_COMPARE(window->variantView()->findChildren<TwoLineButton*>().size(), 1);
    const QList<TwoLineButton*> rows = window->variantView()->findChildren<TwoLineButton*>();
    QWidget* detail = rows[0]->detailLabel();
    QWidget* viewport = window->variantView()->findChild<QScrollArea*>()->viewport();
    QTRY_VERIFY(detail->isVisible() && detail->width() > 0);
    // The label's right edge, mapped into the viewport, must not pass the viewport's width.
    const int right = detail->mapTo(viewport, QPoint(detail->width(), 0)).x();
    QVERIFY2(right <= viewport->width(), qPrintable(QStringLiteral("%1 > %2").arg(right).arg(viewport->width())));
    auto* wrapped = qobject_cast<ElidedLabel*>(detail);
    QVERIFY(wrapped);
    // The shown text equals the full detail line, so nothing was cut off.
    QCOMPARE(wrapped->shownText(), VariantRules::variantDetail(variant));
    QVERIFY(wrapped->shownText().endsWith(QStringLiteral("总大小未知")));
    // Every character has room: broken anywhere at the label's width, the whole line fits.
    QTextLayout layout(VariantRules::variantDetail(variant), detail->font());
    QTextOption anywhere;
    anywhere.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(anywhere);
    layout.beginLayout();
    qreal needed = 0;
    int lines = 0;
    // lines counts every valid line. Each one is laid out at the label's width, and its height is
    // added to needed.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine(), ++lines) {
        line.setLineWidth(detail->width());
        needed += line.height();
    }
    layout.endLayout();
    QVERIFY(lines > 3);
    // qFloor lets a fractional sum compare with the integer widget height.
    QVERIFY2(detail->height() >= qFloor(needed), qPrintable(QStringLiteral("%1 < %2").arg(detail->height()).arg(needed)));
    window->close();
}

// Builds a full application, because these tests create widgets.
QTEST_MAIN(TestTaskInspector)
#include "tst_task_inspector.moc"
