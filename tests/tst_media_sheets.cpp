// The two media dialogs the controller drives: the variant choice and the link-refresh
// decision. Both follow the controller's value, answer only for the job they show and cannot
// be dismissed except through their own buttons; a browser's send asks in its own window.

#include "controller/app_controller.h"
#include "controller/byte_format.h"
#include "engine/records/record_writer.h"
#include "engine/values/errors.h"
#include "media/source_refresh_recovery.h"
#include "support/accessibility_walk.h"
#include "support/controller_fixture.h"
#include "support/scripted_refresher.h"
#include "views/browser_download_window.h"
#include "views/logic/refresh_sheet_rules.h"
#include "views/logic/variant_rules.h"
#include "views/main_window.h"
#include "views/media_refresh_sheet.h"
#include "views/media_variant_sheet.h"
#include "views/morvane_app.h"
#include "views/sheet_presenter.h"

#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QtTest>

using namespace tolvern;

namespace {

using Bandwidth = std::optional<qint64>;
using Text = std::optional<QString>;

// Three variants for one job. The second and third share the label "720p" and differ only in link,
// so a click can be checked to pick by row position and not by label. The first has every field
// set; the third has no bandwidth, codecs or audio name.
QList<MediaVariant> threeVariants()
{
    return {MediaVariant{QStringLiteral("1080p"), QUrl(QStringLiteral("https://example.com/v/1080.m3u8")), 5000000,
                         QStringLiteral("avc1.640028,mp4a.40.2"), QStringLiteral("English")},
            MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://example.com/v/720a.m3u8")), 2500000, {}, {}},
            MediaVariant{QStringLiteral("720p"), QUrl(QStringLiteral("https://example.com/v/720b.m3u8")), {}, {}, {}}};
}

// A distinct manifest link for each index, so each add in choices makes its own job.
QString hlsLink(int i)
{
    return QStringLiteral("https://example.com/v%1/index.m3u8").arg(i);
}

// Adds HLS jobs and answers their inspections, so the first choice is shown and the others
// wait, in this order.
QList<QUuid> choices(ControllerFixture& f, int count)
{
    QList<QUuid> ids;
    for (int i = 0; i < count; ++i) {
        ids << f.add(hlsLink(i), QStringLiteral("hls"));
        // answerVariants addresses the engine's requests by index, so this waits until request i
        // exists. On a timeout an empty list is returned, which callers catch by checking its
        // size.
        if (!QTest::qWaitFor([&] { return f.engine->count() == i + 1; }))
            return {};
        f.engine->answerVariants(i, threeVariants());
        // Waiting until inspection ends before adding the next link keeps the jobs waiting for a
        // choice in the order they were added.
        if (!QTest::qWaitFor([&] { return !f->isInspecting(ids.last()); }))
            return {};
    }
    return ids;
}

// Used as a presence test: null once the controller no longer lists the job.
const DownloadRow* listed(ControllerFixture& f, const QUuid& id)
{
    for (const DownloadRow& job : f->jobs())
        if (job.id == id)
            return &job;
    return nullptr;
}

// ---- link refresh set-up: paused media jobs with checkpoints, and a new send of their source

const QString kPage = QStringLiteral("https://video.example.com/watch?v=1");

DownloadRow oldMediaJob(const QString& title, qint64 received)
{
    // A paused media job whose variant was already chosen, stopped by hand, with `received` of
    // `total` 10000 bytes on record. Each one carries kPage as its source, the page that newSend
    // also names.
    DownloadRow row = makeJob(JobState::paused, QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=old"));
    row.kind = QStringLiteral("hls");
    row.title = title;
    row.sourceURL = kPage;
    row.variantURL = QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=old"));
    row.awaitingSelection = false;
    row.manuallyPaused = true;
    row.received = received;
    row.total = 10000;
    row.requestID = QUuid::createUuid();
    return row;
}

// The signature sets the tail of the link, so a second send for the same page can carry a
// different link; the request ID is new on every call.
DownloadSpec newSend(const QString& signature = QStringLiteral("new"))
{
    return DownloadSpec{QStringLiteral("https://cdn.example.com/v/index.m3u8?sig=") + signature,
                        QStringLiteral("clip"),
                        QStringLiteral("hls"),
                        kPage,
                        std::nullopt,
                        QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("https://video.example.com/")}},
                        QUuid::createUuid()};
}

// Old jobs on disk with their checkpoints and a controller started on them.
void seedOldJobs(ControllerFixture& f, const QList<DownloadRow>& old)
{
    // The controller is dropped before its files are written; f.start and launch then build a new
    // one that reads them.
    f.controller.reset();
    for (const DownloadRow& row : old) {
        // Checkpoint folders are named by the job ID in upper case without braces.
        QDir().mkpath(f.support + QLatin1Char('/') + row.id.toString(QUuid::WithoutBraces).toUpper());
        // A minimal checkpoint: the old manifest link and no tracks.
        writeFile(f.support + QLatin1Char('/') + row.id.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('/')
                      + kMediaCheckpointFile,
                  R"({"manifestURL":"https://cdn.example.com/v/index.m3u8?sig=old","tracks":[]})");
    }
    // Records are written in list order; restoreListInJobOrder expects the sheet to list the jobs
    // in that order.
    writeJobRecords(JobArchive{old, {}}.encode(), f.support + QLatin1Char('/') + kJobsFile);
    f.start();
    f->launch();
}

// The old jobs, and the candidate the new send makes.
QUuid seedCandidate(ControllerFixture& f, const QList<DownloadRow>& old)
{
    seedOldJobs(f, old);
    return f->enqueue(newSend());
}

// The shown button under `root` that restores the old job called `title`, as a screen reader
// finds it ("恢复：<title>，已下载 …").
QAccessibleInterface* restoreButton(QWidget* root, const QString& title)
{
    for (QAccessibleInterface* element : accessibleElements(root))
        if (element->role() == QAccessible::Button && !element->state().invisible
            && spokenName(element).startsWith(QStringLiteral("恢复：") + title + QStringLiteral("，")))
            return element;
    return nullptr;
}

// Triggers the accessible press action, the way a screen reader does, instead of a mouse click; it
// needs the element to have an action interface.
void press(QAccessibleInterface* button) { button->actionInterface()->doAction(QAccessibleActionInterface::pressAction()); }

} // namespace

// QTest data columns need a registered metatype, and these optionals are used as columns.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestMediaSheets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void variantDetail_data();
    void variantDetail();
    void rowClickQueuesThatVariant_data();
    void rowClickQueuesThatVariant();
    void cancelEscapeAndClose_data();
    void cancelEscapeAndClose();
    void waitingChoiceReplacesTheContent();
    void staleRowClickIsIgnored();
    void openedWithoutAValueCloses();

    void cancelGuard_data();
    void cancelGuard();
    void restoreListInJobOrder();
    void restoreBusyThenOutcome_data();
    void restoreBusyThenOutcome();
    void newDownloadAndCancelSend_data();
    void newDownloadAndCancelSend();
    void staleCancelSendKeepsAnOrdinaryJob();
    void restoreActsOnTheCandidateShownNow();
    void everyRestoreButtonRestoresItsOwnJob_data();
    void everyRestoreButtonRestoresItsOwnJob();
    void linkRefreshShownWhereTheSendArrived_data();
    void linkRefreshShownWhereTheSendArrived();
};

void TestMediaSheets::initTestCase()
{
    // A fixed style, so the widgets look and behave the same on every platform.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

void TestMediaSheets::variantDetail_data()
{
    // The expected details show the rules. Parts are joined by " · " and "总大小未知" always comes
    // last. Codecs appear only when non-empty. The audio part is always present: "未标注" when there
    // is no name, but an empty name stays empty. Bitrate appears only when it is positive, in kbps
    // with the remainder dropped: 2500000 gives 2500, and 999 gives 0, not 1.
    QTest::addColumn<Text>("codecs");
    QTest::addColumn<Text>("audio");
    QTest::addColumn<Bandwidth>("bandwidth");
    QTest::addColumn<QString>("detail");
    QTest::newRow("codecs, no audio name, 2.5 Mbit/s")
        << Text(QStringLiteral("avc1,mp4a")) << Text() << Bandwidth(2500000)
        << "编码：avc1,mp4a · 音轨：未标注 · 码率：2500 kbps · 总大小未知";
    QTest::newRow("999 bit/s is 0 kbps") << Text() << Text(QStringLiteral("中文")) << Bandwidth(999)
                                         << "音轨：中文 · 码率：0 kbps · 总大小未知";
    QTest::newRow("zero bandwidth left out") << Text() << Text() << Bandwidth(0) << "音轨：未标注 · 总大小未知";
    QTest::newRow("no bandwidth") << Text() << Text() << Bandwidth() << "音轨：未标注 · 总大小未知";
    QTest::newRow("negative bandwidth") << Text() << Text() << Bandwidth(-5) << "音轨：未标注 · 总大小未知";
    QTest::newRow("empty codecs left out") << Text(QString()) << Text() << Bandwidth() << "音轨：未标注 · 总大小未知";
    QTest::newRow("empty audio name") << Text() << Text(QString()) << Bandwidth() << "音轨： · 总大小未知";
}

void TestMediaSheets::variantDetail()
{
    QFETCH(Text, codecs);
    QFETCH(Text, audio);
    QFETCH(Bandwidth, bandwidth);
    QFETCH(QString, detail);
    const MediaVariant v{QStringLiteral("720p"), QUrl(QStringLiteral("https://x/720.m3u8")), bandwidth, codecs, audio};
    QCOMPARE(VariantRules::variantDetail(v), detail);
    // The accessible name is "选择 ", then the label, then "，", then the same detail text.
    QCOMPARE(VariantRules::variantAccessibleName(v), QStringLiteral("选择 720p，") + detail);
}

void TestMediaSheets::rowClickQueuesThatVariant_data()
{
    QTest::addColumn<int>("row");
    QTest::newRow("first") << 0;
    QTest::newRow("second of two equal labels") << 1;
    QTest::newRow("third of two equal labels") << 2;
}

void TestMediaSheets::rowClickQueuesThatVariant()
{
    QFETCH(int, row);
    ControllerFixture f;
    const QList<QUuid> ids = choices(f, 1);
    QCOMPARE(ids.size(), 1);
    // The queue is paused so the test can check the chosen job's state before anything starts it.
    f->pauseQueue(); // the chosen job stays queued
    MediaVariantSheet sheet(*f.controller);
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    QCOMPARE(sheet.view()->shownChoice(), std::optional<QUuid>(ids[0]));
    const QList<TwoLineButton*> rows = sheet.view()->rows();
    QCOMPARE(rows.size(), 3);
    for (int i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i]->titleLabel()->text(), threeVariants()[i].label);
        QCOMPARE(rows[i]->detailLabel()->text(), VariantRules::variantDetail(threeVariants()[i]));
        QCOMPARE(rows[i]->accessibleName(), VariantRules::variantAccessibleName(threeVariants()[i]));
    }
    // Rows 1 and 2 both show "720p", so checking the link below proves that the click used the
    // row's position.
    QTest::mouseClick(rows[row], Qt::LeftButton);
    QCOMPARE(f.job(ids[0]).state, JobState::queued);
    QCOMPARE(f.job(ids[0]).variantURL, std::optional<QUrl>(threeVariants()[row].url));
    QCOMPARE(f.job(ids[0]).awaitingSelection, std::optional<bool>(false));
    // The sheet finishes once, after the controller has no choice left to show.
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(!sheet.isVisible());
}

void TestMediaSheets::cancelEscapeAndClose_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("removes");
    // The 取消 button and Escape, on the sheet or on a focused row, remove the job and clear the
    // pending choice. The close button is refused and Return does nothing, so the job keeps
    // waiting for its choice.
    QTest::newRow("取消") << "button" << true;
    QTest::newRow("Escape") << "escape" << true;
    QTest::newRow("Escape on a row") << "escapeOnRow" << true;
    QTest::newRow("close button") << "close" << false;
    QTest::newRow("Return") << "return" << false;
}

void TestMediaSheets::cancelEscapeAndClose()
{
    QFETCH(QString, how);
    QFETCH(bool, removes);
    ControllerFixture f;
    const QList<QUuid> ids = choices(f, 1);
    QCOMPARE(ids.size(), 1);
    f->pauseQueue();
    MediaVariantSheet sheet(*f.controller);
    sheet.open();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    if (how == QLatin1String("button"))
        QTest::mouseClick(sheet.view()->cancelButton(), Qt::LeftButton);
    else if (how == QLatin1String("escape"))
        QTest::keyClick(&sheet, Qt::Key_Escape);
    else if (how == QLatin1String("escapeOnRow")) {
        // Focus is moved to the row so the key reaches it as a keyboard user's would.
        sheet.view()->rows()[1]->setFocus();
        QTest::keyClick(sheet.view()->rows()[1], Qt::Key_Escape);
    } else if (how == QLatin1String("close"))
        QVERIFY(!sheet.close());
    else
        QTest::keyClick(&sheet, Qt::Key_Return);
    // Lets the sheet react to the controller's change before the checks.
    QCoreApplication::processEvents();
    QCOMPARE(!listed(f, ids[0]), removes);
    QCOMPARE(f->mediaSelection().has_value(), !removes);
    QTRY_COMPARE(sheet.isVisible(), !removes);
    if (!removes)
        QCOMPARE(f.job(ids[0]).awaitingSelection, std::optional<bool>(true));
}

void TestMediaSheets::waitingChoiceReplacesTheContent()
{
    ControllerFixture f;
    const QList<QUuid> ids = choices(f, 2);
    QCOMPARE(ids.size(), 2);
    f->pauseQueue();
    QCOMPARE(f->mediaSelection()->id, ids[0]);
    MediaVariantSheet sheet(*f.controller);
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    // Answering the first choice should leave the same sheet open on the second choice, without
    // emitting finished.
    QTest::mouseClick(sheet.view()->rows()[0], Qt::LeftButton);
    QTRY_COMPARE(sheet.view()->shownChoice(), std::optional<QUuid>(ids[1]));
    QCOMPARE(finished.count(), 0);
    QVERIFY(sheet.isVisible());
    QCOMPARE(sheet.view()->rows().size(), 3);
    // "取消" now answers the second choice.
    QTest::mouseClick(sheet.view()->cancelButton(), Qt::LeftButton);
    QVERIFY(!listed(f, ids[1]));
    // The first job keeps the variant chosen for it before the sheet moved on.
    QCOMPARE(f.job(ids[0]).variantURL, std::optional<QUrl>(threeVariants()[0].url));
    QTRY_COMPARE(finished.count(), 1);
}

void TestMediaSheets::staleRowClickIsIgnored()
{
    ControllerFixture f;
    const QList<QUuid> ids = choices(f, 2);
    QCOMPARE(ids.size(), 2);
    f->pauseQueue();
    MediaVariantSheet sheet(*f.controller);
    sheet.open();
    // QPointer keeps the old row reachable and shows when it has been deleted.
    QPointer<TwoLineButton> old = sheet.view()->rows()[2];
    // The first choice is answered elsewhere (the browser's window); a click on the rows
    // still drawn for it arrives before this sheet redraws ...
    f->chooseVariant(ids[0], threeVariants()[1]);
    QCOMPARE(f->mediaSelection()->id, ids[1]);
    QVERIFY(old);
    old->click();
    // ... or after it redrew, before the old rows are gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QCOMPARE(sheet.view()->shownChoice(), std::optional<QUuid>(ids[1]));
    QVERIFY(old);
    old->click();
    // Both stale clicks are ignored: the second job still waits with no variant, and the first
    // keeps variant 1, not the clicked variant 2.
    QCOMPARE(f->mediaSelection()->id, ids[1]);
    QCOMPARE(f.job(ids[1]).awaitingSelection, std::optional<bool>(true));
    QVERIFY(!f.job(ids[1]).variantURL);
    QCOMPARE(f.job(ids[0]).variantURL, std::optional<QUrl>(threeVariants()[1].url));
    // The old row is destroyed once deferred deletes run.
    QTRY_VERIFY(!old);
}

void TestMediaSheets::openedWithoutAValueCloses()
{
    ControllerFixture f;
    MediaVariantSheet variants(*f.controller);
    MediaRefreshSheet refresh(*f.controller);
    // With no choice and no candidate pending, each sheet closes itself on opening.
    variants.open();
    refresh.open();
    QTRY_VERIFY(!variants.isVisible());
    QTRY_VERIFY(!refresh.isVisible());
}

void TestMediaSheets::cancelGuard_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("awaiting");
    QTest::addColumn<bool>("refreshing");
    QTest::addColumn<bool>("removes");
    // Cancelling a send is allowed only for a job that still exists, still waits for a link
    // refresh and has no refresh running; a null row gives false.
    QTest::newRow("waiting candidate") << true << true << false << true;
    QTest::newRow("refresh running") << true << true << true << false;
    QTest::newRow("now an ordinary job") << true << false << false << false;
    QTest::newRow("gone") << false << false << false << false;
}

void TestMediaSheets::cancelGuard()
{
    QFETCH(bool, exists);
    QFETCH(bool, awaiting);
    QFETCH(bool, refreshing);
    QFETCH(bool, removes);
    DownloadRow row = makeJob(JobState::paused);
    if (awaiting)
        row.awaitingSourceRefresh = true;
    QSet<QUuid> running;
    if (refreshing)
        running.insert(row.id);
    QCOMPARE(RefreshSheetRules::mayCancelSend(exists ? &row : nullptr, running), removes);
}

void TestMediaSheets::restoreListInJobOrder()
{
    ControllerFixture f;
    const DownloadRow first = oldMediaJob(QStringLiteral("第一集 & 预告"), 5000);
    const DownloadRow second = oldMediaJob(QStringLiteral("第二集"), 0);
    const QUuid candidate = seedCandidate(f, {first, second});
    // The new send for the same page is held as a refresh candidate and is not started.
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));

    MediaRefreshSheet sheet(*f.controller);
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    MediaRefreshView* view = sheet.view();
    QCOMPARE(view->shownCandidate(), std::optional<QUuid>(candidate));
    QVERIFY(!view->busy());
    // One restore button per old job, in record order; the detail is "已下载 " followed by that job's
    // received bytes, so 0 gives "0 字节".
    QCOMPARE(view->targets().size(), 2);
    QCOMPARE(view->targets()[0]->titleLabel()->text(), QStringLiteral("恢复：第一集 & 预告"));
    QCOMPARE(view->targets()[0]->detailLabel()->text(), QStringLiteral("已下载 ") + formatByteCount(5000));
    QCOMPARE(view->targets()[1]->titleLabel()->text(), QStringLiteral("恢复：第二集"));
    QCOMPARE(view->targets()[1]->detailLabel()->text(), QStringLiteral("已下载 ") + formatByteCount(0));
    QCOMPARE(formatByteCount(0), QStringLiteral("0 字节"));

    // The list is drawn anew from the controller: the old jobs gone, it is empty, and the
    // buttons still work.
    f->remove(first.id);
    f->remove(second.id);
    QTRY_VERIFY(view->targets().isEmpty());
    QVERIFY(view->newDownloadButton()->isEnabled());
    QTest::mouseClick(view->newDownloadButton(), Qt::LeftButton);
    // A new download turns the candidate into an ordinary job and finishes the sheet.
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(false));
    QTRY_COMPARE(finished.count(), 1);
}

void TestMediaSheets::restoreBusyThenOutcome_data()
{
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
}

void TestMediaSheets::restoreBusyThenOutcome()
{
    QFETCH(bool, succeeds);
    ControllerFixture f;
    // The scripted refresher holds each refresh until the test releases it, so the busy state can
    // be inspected.
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = oldMediaJob(QStringLiteral("clip.mp4"), 5000);
    const QUuid candidate = seedCandidate(f, {old});

    MediaRefreshSheet sheet(*f.controller);
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    MediaRefreshView* view = sheet.view();
    QCOMPARE(view->targets().size(), 1);
    QTest::mouseClick(view->targets()[0], Qt::LeftButton);
    // Pressing a restore button marks both the old job and the candidate as refreshing.
    QCOMPARE(f->refreshingSources(), (QSet<QUuid>{old.id, candidate}));
    QTRY_VERIFY(view->busy());
    // While busy, the sheet shows a progress indicator and disables both buttons.
    QVERIFY(view->findChild<QWidget*>(QStringLiteral("refreshProgress"))->isVisible());
    QVERIFY(!view->cancelButton()->isEnabled());
    QVERIFY(!view->newDownloadButton()->isEnabled());
    // Neither Escape nor the buttons do anything while it runs.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    // Called directly, not only through the disabled button, so the view itself must refuse while
    // the refresh runs.
    view->cancelSend();
    QVERIFY(listed(f, candidate));
    QVERIFY(sheet.isVisible());
    // Exactly one refresh call is made for one press.
    QTRY_COMPARE(refresher->count(), 1);

    if (succeeds) {
        refresher->release(QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new")));
        QTRY_VERIFY(f->refreshingSources().isEmpty());
        // On success the candidate is gone, the sheet finishes and no error is set.
        QVERIFY(!listed(f, candidate));
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!f->errorMessage());
    } else {
        // On failure the error message is set, the candidate stays, and the sheet becomes usable
        // again with its restore button and cancel button enabled.
        refresher->release(std::nullopt, std::make_exception_ptr(DownloadError::sourceMismatch()));
        QTRY_VERIFY(f->refreshingSources().isEmpty());
        QTRY_VERIFY(!view->busy());
        QVERIFY(f->errorMessage());
        QVERIFY(listed(f, candidate));
        QCOMPARE(view->targets().size(), 1);
        QVERIFY(view->targets()[0]->isEnabled());
        QVERIFY(view->cancelButton()->isEnabled());
        QVERIFY(sheet.isVisible());
        QCOMPARE(finished.count(), 0);
    }
}

void TestMediaSheets::newDownloadAndCancelSend_data()
{
    QTest::addColumn<QString>("how");
    // 新建独立下载 keeps the job as an ordinary download; 取消此次发送 and Escape remove it; the close button
    // is refused and the job keeps waiting. Every way except close finishes the sheet once.
    QTest::newRow("新建独立下载") << "new";
    QTest::newRow("取消此次发送") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close button") << "close";
}

void TestMediaSheets::newDownloadAndCancelSend()
{
    QFETCH(QString, how);
    ControllerFixture f;
    const QUuid candidate = seedCandidate(f, {oldMediaJob(QStringLiteral("clip.mp4"), 10)});
    f->pauseQueue();
    MediaRefreshSheet sheet(*f.controller);
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    if (how == QLatin1String("new"))
        QTest::mouseClick(sheet.view()->newDownloadButton(), Qt::LeftButton);
    else if (how == QLatin1String("cancel"))
        QTest::mouseClick(sheet.view()->cancelButton(), Qt::LeftButton);
    else if (how == QLatin1String("escape"))
        QTest::keyClick(&sheet, Qt::Key_Escape);
    else
        QVERIFY(!sheet.close());

    if (how == QLatin1String("new")) {
        // An ordinary job now: queued, or paused while its variant is still to be chosen.
        QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(false));
        // An ordinary media job whose variant still has to be chosen stays paused; otherwise it is
        // queued.
        QCOMPARE(f.job(candidate).state,
                 isTrue(f.job(candidate).awaitingSelection) ? JobState::paused : JobState::queued);
    } else if (how == QLatin1String("close")) {
        QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));
    } else {
        QVERIFY(!listed(f, candidate));
    }
    if (how == QLatin1String("close")) {
        QCoreApplication::processEvents();
        QVERIFY(sheet.isVisible());
    } else {
        QTRY_COMPARE(finished.count(), 1);
    }
}

void TestMediaSheets::staleCancelSendKeepsAnOrdinaryJob()
{
    ControllerFixture f;
    const QUuid candidate = seedCandidate(f, {oldMediaJob(QStringLiteral("clip.mp4"), 10)});
    f->pauseQueue();
    MediaRefreshSheet sheet(*f.controller);
    sheet.open();
    // Started as a new download elsewhere; a press drawn before that arrives afterwards.
    f->startAsNewMediaDownload(candidate);
    QCOMPARE(sheet.view()->shownCandidate(), std::optional<QUuid>(candidate));
    // The job no longer waits for a refresh, so mayCancelSend is false and the stale press keeps
    // it.
    QTest::mouseClick(sheet.view()->cancelButton(), Qt::LeftButton);
    QVERIFY(listed(f, candidate));
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(false));
}

void TestMediaSheets::restoreActsOnTheCandidateShownNow()
{
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow first = oldMediaJob(QStringLiteral("第一集"), 5000);
    const DownloadRow second = oldMediaJob(QStringLiteral("第二集"), 700);
    const QUuid earlier = seedCandidate(f, {first, second});
    // The page hands the same source over once more, with a fresher link.
    const QUuid later = f->enqueue(newSend(QStringLiteral("newer")));
    QVERIFY(later != earlier);
    QCOMPARE(f.job(later).awaitingSourceRefresh, std::optional<bool>(true));

    MediaRefreshSheet sheet(*f.controller);
    sheet.open();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    MediaRefreshView* view = sheet.view();
    QCOMPARE(view->shownCandidate(), std::optional<QUuid>(earlier));
    // Cancelling the earlier candidate makes the sheet move on to the later one.
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    QTRY_COMPARE(view->shownCandidate(), std::optional<QUuid>(later));
    QCOMPARE(view->targets().size(), 2);

    QTest::mouseClick(view->targets()[1], Qt::LeftButton);
    // The press pairs the second old job with the candidate shown now, not the earlier one.
    QCOMPARE(f->refreshingSources(), (QSet<QUuid>{second.id, later}));
    QTRY_VERIFY(view->busy());
    QTRY_COMPARE(refresher->count(), 1);
    refresher->release(QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=newer")));
    QTRY_VERIFY(f->refreshingSources().isEmpty());
    QVERIFY(!listed(f, later));
    // The later candidate is consumed by the restore, and the second old job stays listed.
    QVERIFY(listed(f, second.id));
}

void TestMediaSheets::everyRestoreButtonRestoresItsOwnJob_data()
{
    QTest::addColumn<int>("pressed");
    QTest::newRow("第一集") << 0;
    QTest::newRow("第二集") << 1;
    QTest::newRow("第三集") << 2;
}

// Each "恢复：…" button, pressed as a screen reader does, restores its own old job with the new
// link; the others keep theirs.
void TestMediaSheets::everyRestoreButtonRestoresItsOwnJob()
{
    QFETCH(int, pressed);
    ControllerFixture f;
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const QStringList titles{QStringLiteral("第一集"), QStringLiteral("第二集"), QStringLiteral("第三集")};
    QList<DownloadRow> old;
    for (int i = 0; i < titles.size(); ++i)
        old << oldMediaJob(titles[i], 1000 * (i + 1));
    const QUuid candidate = seedCandidate(f, old);
    MediaRefreshSheet sheet(*f.controller);
    sheet.open();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QAccessibleInterface* button = restoreButton(&sheet, titles[pressed]);
    QVERIFY(button);
    press(button);
    QTRY_COMPARE(f->refreshingSources(), (QSet<QUuid>{old[pressed].id, candidate}));
    QTRY_COMPARE(refresher->count(), 1);
    refresher->release(QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new")));
    QTRY_VERIFY(f->refreshingSources().isEmpty());
    QVERIFY(!listed(f, candidate));
    for (int i = 0; i < old.size(); ++i)
        QCOMPARE(listed(f, old[i].id)->url.endsWith(QStringLiteral("sig=new")), i == pressed);
}

void TestMediaSheets::linkRefreshShownWhereTheSendArrived_data()
{
    QTest::addColumn<bool>("fromBrowser");
    QTest::newRow("browser's window") << true;
    QTest::newRow("over the main window") << false;
}

// A send from the browser asks in the browser-download window, never in a sheet over the main
// window; without that window (a link added in the application) the sheet asks. Either way
// its restore button works.
void TestMediaSheets::linkRefreshShownWhereTheSendArrived()
{
    QFETCH(bool, fromBrowser);
    ControllerFixture f;
    // The fixture opens the browser-download window through this hook when the controller asks for
    // it.
    f.browserPresenter = [](AppController& c) { BrowserDownloadWindow::present(c); };
    auto refresher = std::make_shared<ScriptedRefresher>();
    f.mediaRefresher = refresher->function();
    const DownloadRow old = oldMediaJob(QStringLiteral("第一集"), 5000);
    seedOldJobs(f, {old});
    // Window settings are kept in the test's own folder.
    QSettings settings(f.dir.filePath(QStringLiteral("window.ini")), QSettings::IniFormat);
    auto app = std::make_unique<MorvaneApp>(*f.controller, &settings);
    app->show();
    QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    SheetPresenter& sheets = *app->window()->sheetPresenter();

    // enqueueFromBrowser marks the send as coming from the browser; enqueue stands for a link
    // added in the application.
    const QUuid candidate = fromBrowser ? f->enqueueFromBrowser(newSend()) : f->enqueue(newSend());
    QCOMPARE(f.job(candidate).awaitingSourceRefresh, std::optional<bool>(true));
    QPointer<BrowserDownloadWindow> window = qobject_cast<BrowserDownloadWindow*>(f->browserDownloadWindow());
    // The browser window is deleted at the end through the QPointer; when it never existed or is
    // already gone, this deletes null, which does nothing.
    auto closeWindow = qScopeGuard([&] { delete window.data(); });
    QWidget* asking = nullptr;
    if (fromBrowser) {
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QTRY_COMPARE(window->content(), BrowserDownloadWindow::Content::linkRefresh);
        // Gives the sheet presenter a chance to open a sheet, so that finding none open means
        // something.
        QCoreApplication::processEvents();
        QVERIFY(!sheets.openKind());
        asking = window;
    } else {
        QVERIFY(!window);
        QTRY_VERIFY(sheets.openKind() == SheetKind::linkRefresh);
        asking = sheets.openSheet();
        QVERIFY(QTest::qWaitForWindowExposed(asking));
    }
    // Retried until the button appears in whichever window is asking, then pressed in the same way
    // for both cases.
    QTRY_VERIFY(restoreButton(asking, QStringLiteral("第一集")));
    press(restoreButton(asking, QStringLiteral("第一集")));
    QTRY_COMPARE(f->refreshingSources(), (QSet<QUuid>{old.id, candidate}));
    QTRY_COMPARE(refresher->count(), 1);
    refresher->release(QUrl(QStringLiteral("https://cdn.example.com/v/720.m3u8?sig=new")));
    // The candidate is consumed by the restore in both cases.
    QTRY_VERIFY(!listed(f, candidate));
}

// Widgets are shown, so the test needs a full QApplication.
QTEST_MAIN(TestMediaSheets)
#include "tst_media_sheets.moc"
