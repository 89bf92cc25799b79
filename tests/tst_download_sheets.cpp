// The new-download and batch sheets over a controller with a scripted engine: what enables
// adding, what an add sends, where failures are shown, and the keys.

#include "support/accessibility_walk.h"
#include "support/controller_fixture.h"
#include "support/dialog_fixtures.h"
#include "support/widget_checks.h"
#include "views/batch_download_sheet.h"
#include "views/logic/batch_rules.h"
#include "views/logic/row_pieces.h"
#include "views/logic/new_download_rules.h"
#include "views/new_download_sheet.h"

#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QtTest>
#include <algorithm>

using namespace tolvern;

namespace {

// A controller that never had a download folder.
struct BareController {
    // Members are built in declaration order, so the temporary directory exists before the
    // controller takes a path inside it. They are destroyed in reverse, so the controller goes
    // before the directory is removed.
    QTemporaryDir dir;
    // The controller gets a fresh path under the empty temporary directory and no download folder.
    // Tests that use it expect an add to fail with "先选择下载保存文件夹。".
    std::unique_ptr<AppController> controller = makeDialogController(dir.filePath(QStringLiteral("support")));
    // The constructor launches the controller, so a BareController is ready to use once it is
    // built.
    BareController() { controller->launch(); }
};

// Matches on item data, not on the shown label, so tests pick options by their stored value such
// as "audio" or "daily". An invalid QVariant equals any item whose data is also invalid. With no
// match it returns -1, and QComboBox::setCurrentIndex(-1) leaves no current item.
int comboIndex(QComboBox* box, const QVariant& data)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemData(i) == data)
            return i;
    return -1;
}

// setPlainText replaces the whole document in one step. Tests that need single keystrokes use
// QTest::keyClicks on the editor instead.
void setBatchText(BatchDownloadSheet& sheet, const QString& text)
{
    sheet.editor()->setPlainText(text);
}

} // namespace

// Each test builds its own fixture and sheets, so jobs and errors from one test never reach
// another.
class TestDownloadSheets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A fixed style keeps the widget checks and palette colours the same on every platform the
    // tests run on.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    // Batch
    void batchDerivedValues_data();
    void batchDerivedValues();
    void batchCountsRow();
    void batchLongTextCountedWhenTypingPauses();
    void batchSuccessSwitchesToDone();
    void batchIntakeErrorStaysInSheet();
    void batchKeys();

    // New download
    void newDownloadEnabled_data();
    void newDownloadEnabled();
    void kindFromExtension_data();
    void kindFromExtension();
    void addSendsTrimmedLinkAndKind();
    void scheduleTimesRule_data();
    void scheduleTimesRule();
    void startCannotBeInThePast();
    void failureKeepsSheetOpen_data();
    void failureKeepsSheetOpen();
    void successClosesWithOneJob();
    void batchHandOff_data();
    void batchHandOff();
    void newDownloadKeys();
    void controlsNamedAndPlain();
    void formThroughTheAccessibleTree();
};

void TestDownloadSheets::batchDerivedValues_data()
{
    // Each row gives the expected line, invalid and duplicate counts, and whether adding is
    // allowed when nothing was submitted before.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("invalid");
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<bool>("canAdd");

    // "many" holds 201 distinct links and "limit" holds exactly 200. Both end each line with a
    // newline, so the final newline must not add a line: 200 newlines give 200 lines.
    QString many;
    for (int i = 0; i < 201; ++i)
        many += QStringLiteral("https://example.com/%1\n").arg(i);
    QString limit;
    for (int i = 0; i < 200; ++i)
        limit += QStringLiteral("https://example.com/%1\n").arg(i);

    // Empty text has nothing to add, so adding is refused even though no line is invalid.
    QTest::newRow("empty") << QString() << 0 << 0 << 0 << false;
    QTest::newRow("blank and tab lines") << QStringLiteral("\n   \n\t\t\nhttps://a/1\n\n") << 1 << 0 << 0 << true;
    QTest::newRow("spaces around a link") << QStringLiteral("  https://a/1  ") << 1 << 0 << 0 << true;
    // CR LF is one break, not two, so two links give two lines.
    QTest::newRow("CR LF as LF") << QStringLiteral("https://a/1\r\nhttps://a/2\r\n") << 2 << 0 << 0 << true;
    QTest::newRow("lone CR") << QStringLiteral("https://a/1\rhttps://a/2") << 2 << 0 << 0 << true;
    // Unicode line and paragraph separators also split lines, so three links give 3.
    QTest::newRow("U+2028 and U+2029") << QStringLiteral("https://a/1\u2028https://a/2\u2029https://a/3") << 3 << 0
                                       << 0 << true;
    // NEL, vertical tab and form feed each split lines too, so four links give 4.
    QTest::newRow("U+0085, VT, FF") << QStringLiteral("https://a/1\u0085https://a/2\vhttps://a/3\fhttps://a/4") << 4
                                    << 0 << 0 << true;
    // The scheme is matched without regard to case.
    QTest::newRow("upper-case scheme") << QStringLiteral("HTTP://A/x") << 1 << 0 << 0 << true;
    // A single invalid line blocks adding the whole batch, even next to a valid link.
    QTest::newRow("ftp invalid") << QStringLiteral("https://a/1\nftp://x/y") << 2 << 1 << 0 << false;
    QTest::newRow("no scheme invalid") << QStringLiteral("x") << 1 << 1 << 0 << false;
    QTest::newRow("unparsable invalid") << QStringLiteral("http://[bad") << 1 << 1 << 0 << false;
    // Duplicates do not block adding: 2 lines with 1 duplicate still allow the add.
    QTest::newRow("equal lines") << QStringLiteral("https://a/1\nhttps://a/1") << 2 << 0 << 1 << true;
    // "e" plus a combining acute and a precomposed "é" are canonically equal, so they count as one
    // duplicate. Letters that differ only in case are not duplicates.
    QTest::newRow("canonical equivalence") << QStringLiteral("https://a/e\u0301\nhttps://a/\u00e9") << 2 << 0 << 1
                                           << true;
    QTest::newRow("case differs") << QStringLiteral("https://a/X\nhttps://a/x") << 2 << 0 << 0 << true;
    // 200 lines is the limit and may be added. 201 lines is refused with no invalid line and no
    // duplicate.
    QTest::newRow("200 lines") << limit << 200 << 0 << 0 << true;
    QTest::newRow("201 lines") << many << 201 << 0 << 0 << false;
}

void TestDownloadSheets::batchDerivedValues()
{
    QFETCH(QString, text);
    const BatchRules::Counts counts = BatchRules::count(text);
    QTEST(counts.lines, "lines");
    QTEST(counts.invalid, "invalid");
    QTEST(counts.duplicates, "duplicates");
    // The third argument is the last submitted text; std::nullopt means nothing was submitted yet.
    QTEST(BatchRules::canAdd(counts, text, std::nullopt), "canAdd");
    // When the text equals the last submitted text, adding is refused whatever the counts. The
    // batch sheet relies on this to disable the button after a success.
    QCOMPARE(BatchRules::canAdd(counts, text, text), false);
    // With a cap of 1000, above any row, the count is exact. With a cap of 3 it stops early: the
    // 201-line row gives 3 and a one-line row gives 1.
    QCOMPARE(BatchRules::lineCountUpTo(text, 1000), counts.lines);
    QCOMPARE(BatchRules::lineCountUpTo(text, 3), std::min(3, counts.lines));

    // The sheet shows the same values.
    ControllerFixture f;
    // The arguments after the controller are the scheduled start (none here) and the queue name.
    BatchDownloadSheet sheet(*f.controller, std::nullopt, kDefaultQueueName);
    setBatchText(sheet, text);
    // These short texts are checked right after setPlainText with no QTRY, so the sheet updates
    // them at once.
    QCOMPARE(sheet.addButton()->isEnabled(), BatchRules::canAdd(counts, text, std::nullopt));
    // The label shows the count against the fixed limit of 200.
    QCOMPARE(sheet.countLabel()->text(), QStringLiteral("已输入 %1 / 200 条").arg(counts.lines));
}

void TestDownloadSheets::batchLongTextCountedWhenTypingPauses()
{
    ControllerFixture f;
    BatchDownloadSheet sheet(*f.controller, std::nullopt, kDefaultQueueName);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QString text;
    // Each line is 90 characters with its newline, and the index is zero-padded to four digits
    // (0000 to 0199). So 200 lines make 18000 characters.
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("https://downloads.example.com/releases/2024/archive-%1/linux-x86_64/package-%1.tar.gz\n")
                    .arg(i, 4, 10, QLatin1Char('0'));
    // Confirms the text is long enough that the counts below are awaited with QTRY rather than
    // checked at once.
    QVERIFY(text.size() > 17000);
    setBatchText(sheet, text);
    // QTRY polls until the count label and button catch up with the long text.
    QTRY_COMPARE(sheet.countLabel()->text(), QStringLiteral("已输入 200 / 200 条"));
    QTRY_VERIFY(sheet.addButton()->isEnabled());

    // One more line typed and "加入队列" pressed before the counts caught up: the text as it
    // is when pressed holds 201 lines, so nothing is added.
    sheet.editor()->setFocus();
    // The text ends with a newline, so the cursor sits on an empty last line. Typing here starts a
    // 201st line.
    sheet.editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(sheet.editor(), QStringLiteral("https://example.com/one-more"));
    // The button is still enabled because the shown counts are stale.
    QVERIFY(sheet.addButton()->isEnabled());
    sheet.addButton()->setFocus();
    // Pressing Space on the focused button clicks it. The sheet must recount the text as it is at
    // that moment, not trust the shown counts.
    QTest::keyClick(sheet.addButton(), Qt::Key_Space);
    QCOMPARE(sheet.feedbackLabel()->text(), QStringLiteral("一次最多添加 200 条链接。"));
    QVERIFY(f->jobs().isEmpty());
    // Once typing stops, the shown count reaches 201 and the button disables.
    QTRY_COMPARE(sheet.countLabel()->text(), QStringLiteral("已输入 201 / 200 条"));
    QVERIFY(!sheet.addButton()->isEnabled());
}

void TestDownloadSheets::batchCountsRow()
{
    ControllerFixture f;
    BatchDownloadSheet sheet(*f.controller, std::nullopt, kDefaultQueueName);
    sheet.show();
    // A fresh sheet shows a zero count, hides all three status labels and gives the editor a
    // placeholder.
    QCOMPARE(sheet.countLabel()->text(), QStringLiteral("已输入 0 / 200 条"));
    QVERIFY(sheet.invalidLabel()->isHidden());
    QVERIFY(sheet.duplicateLabel()->isHidden());
    QVERIFY(sheet.feedbackLabel()->isHidden());
    QCOMPARE(sheet.editor()->placeholderText().isEmpty(), false);

    setBatchText(sheet, QStringLiteral("https://a/1\nhttps://a/1\nftp://b\nx"));
    QCOMPARE(sheet.countLabel()->text(), QStringLiteral("已输入 4 / 200 条"));
    QVERIFY(sheet.invalidLabel()->isVisible());
    QCOMPARE(sheet.invalidLabel()->text(), QStringLiteral("2 条链接格式无效"));
    QVERIFY(sheet.duplicateLabel()->isVisible());
    QCOMPARE(sheet.duplicateLabel()->text(), QStringLiteral("1 条重复"));
}

void TestDownloadSheets::batchSuccessSwitchesToDone()
{
    ControllerFixture f;
    // The start is 7200 seconds after the fixture's clock, and the queue name has spaces around
    // it.
    BatchDownloadSheet sheet(*f.controller, f.now().adding(7200), QStringLiteral(" 夜间 "));
    sheet.show();
    QCOMPARE(sheet.closeButton()->text(), QStringLiteral("取消"));
    // Two equal links: one job is added and one is skipped as a duplicate.
    setBatchText(sheet, QStringLiteral("https://example.com/a.bin\nhttps://example.com/a.bin\n"));
    QVERIFY(sheet.addButton()->isEnabled());
    sheet.addButton()->click();

    QCOMPARE(f->jobs().size(), 1);
    // The queue name is trimmed before the job is added.
    QCOMPARE(f->jobs().first().queueName, QStringLiteral("夜间"));
    QCOMPARE(f->jobs().first().scheduledAt, f.now().adding(7200));
    // Jobs added from the batch sheet carry no repeat rule.
    QVERIFY(!f->jobs().first().repeatRule);
    QCOMPARE(sheet.feedbackLabel()->text(), QStringLiteral("已加入 1 条；跳过 1 条重复链接。"));
    QCOMPARE(sheet.feedbackLabel()->accessibleName(), sheet.feedbackLabel()->text());
    QVERIFY(sheet.feedbackLabel()->isVisible());
    // Success text uses the green state tint from a default palette. Failures use the red tint.
    QCOMPARE(sheet.feedbackLabel()->palette().color(QPalette::WindowText), tintColor(StateTint::green, QPalette()));
    // After a success the close button shows "完成", adding is disabled because the text equals the
    // submitted text, and the sheet stays open.
    QCOMPARE(sheet.closeButton()->text(), QStringLiteral("完成"));
    QVERIFY(!sheet.addButton()->isEnabled());
    QVERIFY(sheet.isVisible());

    // One edit brings back "取消" and adding; the same links again are all skipped.
    sheet.editor()->moveCursor(QTextCursor::End);
    // Appending a space makes a whitespace-only line, which is not counted. The text now differs
    // from the submitted text, so adding comes back.
    QTest::keyClicks(sheet.editor(), QStringLiteral(" "));
    QCOMPARE(sheet.closeButton()->text(), QStringLiteral("取消"));
    QVERIFY(sheet.addButton()->isEnabled());
    sheet.addButton()->click();
    // No link is added again, and the message reports both lines as skipped duplicates.
    QCOMPARE(f->jobs().size(), 1);
    QCOMPARE(sheet.feedbackLabel()->text(), QStringLiteral("已加入 0 条；跳过 2 条重复链接。"));

    // Two fresh links: the first message form.
    setBatchText(sheet, QStringLiteral("https://example.com/b.bin\r\nhttps://example.com/c.bin"));
    sheet.addButton()->click();
    QCOMPARE(sheet.feedbackLabel()->text(), QStringLiteral("已加入 2 条下载任务。"));
    QCOMPARE(f->jobs().size(), 3);
}

void TestDownloadSheets::batchIntakeErrorStaysInSheet()
{
    // The controller has no download folder, so the add must fail.
    BareController bare;
    BatchDownloadSheet sheet(*bare.controller, std::nullopt, kDefaultQueueName);
    sheet.show();
    setBatchText(sheet, QStringLiteral("https://example.com/a.bin"));
    sheet.addButton()->click();
    // The failure is shown in the sheet's own feedback label in red, not through the controller's
    // errorMessage.
    QCOMPARE(sheet.feedbackLabel()->text(), QStringLiteral("先选择下载保存文件夹。"));
    QCOMPARE(sheet.feedbackLabel()->palette().color(QPalette::WindowText), tintColor(StateTint::red, QPalette()));
    QVERIFY(sheet.addButton()->isEnabled());
    QCOMPARE(sheet.closeButton()->text(), QStringLiteral("取消"));
    // No submitted text is recorded after a failed add, so adding stays enabled and the close
    // button keeps "取消".
    QVERIFY(!sheet.submittedText());
    QVERIFY(!bare.controller->errorMessage());
    QVERIFY(bare.controller->jobs().isEmpty());
}

void TestDownloadSheets::batchKeys()
{
    ControllerFixture f;
    NewDownloadSheet parent(*f.controller);
    parent.show();
    parent.showBatch();
    // A QPointer turns null once the batch sheet is deleted, which the Escape check below waits
    // for.
    QPointer<BatchDownloadSheet> batch = parent.batchSheet();
    QVERIFY(batch);
    // Return in the editor is a new line, never an add.
    batch->editor()->setFocus();
    batch->editor()->setPlainText(QStringLiteral("https://example.com/a.bin"));
    batch->editor()->moveCursor(QTextCursor::End);
    QTest::keyClick(batch->editor(), Qt::Key_Return);
    QVERIFY(f->jobs().isEmpty());
    // Return inserted a newline in the editor and added no job.
    QCOMPARE(batch->text(), QStringLiteral("https://example.com/a.bin\n"));
    // Escape closes only the batch sheet.
    QTest::keyClick(batch->editor(), Qt::Key_Escape);
    // Escape deletes the batch sheet, not just hides it. QTRY covers deletion that happens later
    // in the event loop.
    QTRY_VERIFY(!batch);
    QVERIFY(parent.isVisible());
    // The parent stays open with result 0. QDialog::Rejected is also 0, so this only shows the
    // parent was not accepted.
    QCOMPARE(parent.result(), 0);
}

void TestDownloadSheets::newDownloadEnabled_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("spaces") << QStringLiteral("   ") << false;
    QTest::newRow("word") << QStringLiteral("word") << false;
    QTest::newRow("https with spaces") << QStringLiteral(" https://a/b ") << true;
    QTest::newRow("ftp") << QStringLiteral("ftp://x") << true;
    QTest::newRow("ideographic space") << QStringLiteral("\u3000https://a/b\u2028") << true;
}

void TestDownloadSheets::newDownloadEnabled()
{
    QFETCH(QString, url);
    QFETCH(bool, enabled);
    // The rule and the sheet's add button must agree for each row.
    QCOMPARE(NewDownloadRules::canAdd(url), enabled);
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    sheet.urlField()->setText(url);
    QCOMPARE(sheet.addButton()->isEnabled(), enabled);
    // Cancel and batch stay enabled whatever the link field holds.
    QVERIFY(sheet.cancelButton()->isEnabled());
    QVERIFY(sheet.batchButton()->isEnabled());
}

void TestDownloadSheets::kindFromExtension_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("kind");
    // Only the path's extension counts, matched without regard to case and after a trailing slash
    // is dropped. "m3u8" gives "hls" and "mpd" gives "dash". Extensions found only in the query or
    // fragment, a path with no extension, or an unparsable link keep the picked kind.
    QTest::newRow("m3u8 upper case with query") << QStringLiteral(" https://h/v.M3U8?q=1 ") << QStringLiteral("audio")
                                                << QStringLiteral("hls");
    QTest::newRow("mpd") << QStringLiteral("https://h/a/manifest.mpd") << QStringLiteral("file")
                         << QStringLiteral("dash");
    QTest::newRow("mp4 keeps the pick") << QStringLiteral("https://h/v.mp4") << QStringLiteral("video")
                                        << QStringLiteral("video");
    QTest::newRow("extension only in query") << QStringLiteral("https://h/play?f=a.m3u8") << QStringLiteral("file")
                                             << QStringLiteral("file");
    QTest::newRow("extension only in fragment") << QStringLiteral("https://h/v#a.mpd") << QStringLiteral("file")
                                                << QStringLiteral("file");
    QTest::newRow("trailing slash") << QStringLiteral("https://h/v.m3u8/") << QStringLiteral("file")
                                    << QStringLiteral("hls");
    QTest::newRow("no extension") << QStringLiteral("https://h/stream") << QStringLiteral("dash")
                                  << QStringLiteral("dash");
    QTest::newRow("unparsable") << QStringLiteral("word.m3u8") << QStringLiteral("audio") << QStringLiteral("audio");
}

void TestDownloadSheets::kindFromExtension()
{
    QFETCH(QString, link);
    QFETCH(QString, picked);
    QTEST(NewDownloadRules::kindFor(link, picked), "kind");
}

void TestDownloadSheets::addSendsTrimmedLinkAndKind()
{
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    sheet.show();
    // Spaces and a trailing newline around the link are trimmed before it is sent.
    sheet.urlField()->setText(QStringLiteral("  https://h.example/v.M3U8?q=1 \n"));
    // A title of only spaces counts as no title.
    sheet.titleField()->setText(QStringLiteral("   "));
    // "audio" is picked, but the ".M3U8" extension still makes the kind "hls".
    sheet.kindPicker()->setCurrentIndex(comboIndex(sheet.kindPicker(), QStringLiteral("audio")));
    sheet.addButton()->click();
    QCOMPARE(f->jobs().size(), 1);
    const DownloadRow& row = f->jobs().first();
    QCOMPARE(row.url, QStringLiteral("https://h.example/v.M3U8?q=1"));
    QCOMPARE(row.kind, QStringLiteral("hls"));
    // An empty name: the intake names the file after the link (media as .mp4).
    QCOMPARE(row.title, QStringLiteral("v.mp4"));
    QVERIFY(!sheet.isVisible());
    // A successful add hides the sheet and accepts the dialog.
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
}

void TestDownloadSheets::scheduleTimesRule_data()
{
    QTest::addColumn<bool>("scheduled");
    QTest::addColumn<QVariant>("rule");
    QTest::addColumn<bool>("expectDate");
    QTest::addColumn<QVariant>("expectRule");
    // The switch is first turned on so a rule can be picked, then set to the row's value. With it
    // off, no start and no rule are sent, even if "daily" was picked.
    QTest::newRow("off, daily picked before") << false << QVariant(QStringLiteral("daily")) << false << QVariant();
    QTest::newRow("off, none") << false << QVariant() << false << QVariant();
    // Scheduled with no rule sends a start but no repeat rule.
    QTest::newRow("on, none") << true << QVariant() << true << QVariant();
    QTest::newRow("on, weekly") << true << QVariant(QStringLiteral("weekly")) << true
                                << QVariant(QStringLiteral("weekly"));
}

void TestDownloadSheets::scheduleTimesRule()
{
    QFETCH(bool, scheduled);
    QFETCH(QVariant, rule);
    QFETCH(bool, expectDate);
    QFETCH(QVariant, expectRule);
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    sheet.show();
    sheet.urlField()->setText(QStringLiteral("https://example.com/s.bin"));
    // The queue name is trimmed of spaces and the tab, to "夜间".
    sheet.queueField()->setText(QStringLiteral("  夜间\t"));
    sheet.scheduleSwitch()->setChecked(true);
    QVERIFY(sheet.repeatPicker()->isVisible());
    QVERIFY(sheet.datePicker()->isVisible());
    sheet.repeatPicker()->setCurrentIndex(comboIndex(sheet.repeatPicker(), rule));
    sheet.scheduleSwitch()->setChecked(scheduled);
    QCOMPARE(sheet.datePicker()->isVisible(), scheduled);
    // The start is read from the form before the add, so the job's seconds can be compared with it
    // exactly.
    const Date chosen = sheet.form().scheduledAt;
    sheet.addButton()->click();

    QCOMPARE(f->jobs().size(), 1);
    const DownloadRow& row = f->jobs().first();
    QCOMPARE(row.scheduledAt.has_value(), expectDate);
    if (expectDate)
        QCOMPARE(row.scheduledAt->seconds, chosen.seconds);
    QCOMPARE(row.repeatRule.has_value(), expectRule.isValid());
    if (expectRule.isValid())
        QCOMPARE(*row.repeatRule, expectRule.toString());
    QCOMPARE(row.queueName, QStringLiteral("夜间"));
}

// The earliest start the picker takes is the moment the schedule rows appear: stepping the
// year back from the suggested start stops there, and the job is added with that start.
void TestDownloadSheets::startCannotBeInThePast()
{
    ControllerFixture f;
    // Taken before the sheet exists, so the picker's earliest allowed start cannot fall before
    // this moment.
    const qint64 opened = QDateTime::currentSecsSinceEpoch();
    NewDownloadSheet sheet(*f.controller);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QAccessibleInterface* link = findAccessible(&sheet, QStringLiteral("下载链接"), QAccessible::EditableText);
    QVERIFY(link);
    link->editableTextInterface()->insertText(0, QStringLiteral("https://example.com/a.bin"));
    // The accessible toggle action turns on the schedule switch, as a screen reader would.
    findAccessible(&sheet, QStringLiteral("计划下载"), QAccessible::CheckBox)
        ->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QAccessibleInterface* start = findAccessible(&sheet, QStringLiteral("开始时间"), QAccessible::SpinBox);
    QVERIFY(start);
    start->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    QTRY_VERIFY(sheet.datePicker()->hasFocus());
    // Down on the year section steps back a year from the suggested start. The picker must stop at
    // its minimum instead.
    pressKey(&sheet, Qt::Key_Down); // the year, the first part, has the cursor
    QVERIFY(sheet.datePicker()->dateTime().toSecsSinceEpoch() >= opened);

    findAccessible(&sheet, QStringLiteral("加入队列"), QAccessible::Button)
        ->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(f->jobs().size(), 1);
    const DownloadRow& row = f->jobs().first();
    QVERIFY(row.scheduledAt);
    // On failure the message shows how many seconds the start fell before the opening moment.
    QVERIFY2(row.scheduledAt->unixSeconds() >= double(opened), qPrintable(QString::number(row.scheduledAt->unixSeconds() - opened)));
}

void TestDownloadSheets::failureKeepsSheetOpen_data()
{
    QTest::addColumn<bool>("withFolder");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("queue");
    QTest::addColumn<QString>("message");
    // Each row fails differently: no folder, a queue name of only spaces, and an ftp link the
    // controller refuses. For the ftp row only a non-empty message is required, not exact text.
    QTest::newRow("no folder") << false << QStringLiteral("https://example.com/a.bin") << QStringLiteral("默认")
                               << QStringLiteral("先选择下载保存文件夹。");
    QTest::newRow("queue of spaces") << true << QStringLiteral("https://example.com/a.bin") << QStringLiteral("   ")
                                     << QStringLiteral("队列名称或重复计划无效。");
    QTest::newRow("refused scheme") << true << QStringLiteral("ftp://example.com/a.bin") << QStringLiteral("默认")
                                    << QString();
}

void TestDownloadSheets::failureKeepsSheetOpen()
{
    QFETCH(bool, withFolder);
    QFETCH(QString, url);
    QFETCH(QString, queue);
    QFETCH(QString, message);
    ControllerFixture f;
    // Both controllers are built, and the row picks one, so the same checks cover the no-folder
    // case.
    BareController bare;
    AppController& c = withFolder ? *f.controller : *bare.controller;
    NewDownloadSheet sheet(c);
    sheet.show();
    sheet.urlField()->setText(url);
    sheet.titleField()->setText(QStringLiteral("名字"));
    sheet.queueField()->setText(queue);
    sheet.addButton()->click();
    // Errors from the new-download sheet go to the controller's errorMessage, unlike the batch
    // sheet, which shows them itself.
    QVERIFY(c.errorMessage());
    if (!message.isEmpty())
        QCOMPARE(*c.errorMessage(), message);
    else
        QVERIFY(!c.errorMessage()->isEmpty());
    QVERIFY(c.jobs().isEmpty());
    // After a failure the sheet stays open with every field exactly as typed, untrimmed queue
    // included.
    QVERIFY(sheet.isVisible());
    QCOMPARE(sheet.urlField()->text(), url);
    QCOMPARE(sheet.titleField()->text(), QStringLiteral("名字"));
    QCOMPARE(sheet.queueField()->text(), queue);
}

void TestDownloadSheets::successClosesWithOneJob()
{
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    QSignalSpy accepted(&sheet, &QDialog::accepted);
    sheet.show();
    sheet.urlField()->setText(QStringLiteral("https://example.com/one.bin"));
    sheet.urlField()->setFocus();
    // Return in the link field adds the job and accepts the sheet exactly once.
    QTest::keyClick(sheet.urlField(), Qt::Key_Return);
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(f->jobs().size(), 1);
    // With no title, the job is named after the link's last path segment.
    QCOMPARE(f->jobs().first().title, QStringLiteral("one.bin"));
    QVERIFY(!f->errorMessage());
}

void TestDownloadSheets::batchHandOff_data()
{
    QTest::addColumn<bool>("scheduled");
    QTest::newRow("schedule off") << false;
    QTest::newRow("schedule on") << true;
}

// The batch sheet opens as a child of the new-download sheet. It gets the queue name untrimmed,
// and a start only when the schedule switch is on.
void TestDownloadSheets::batchHandOff()
{
    QFETCH(bool, scheduled);
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    sheet.show();
    sheet.urlField()->setText(QStringLiteral("https://example.com/kept.bin"));
    sheet.queueField()->setText(QStringLiteral(" 夜间 "));
    sheet.scheduleSwitch()->setChecked(scheduled);
    // "daily" is picked, yet the batch job below has no repeat rule, so batch adds never carry it.
    sheet.repeatPicker()->setCurrentIndex(comboIndex(sheet.repeatPicker(), QStringLiteral("daily")));
    const Date chosen = sheet.form().scheduledAt;
    sheet.batchButton()->click();
    QPointer<BatchDownloadSheet> batch = sheet.batchSheet();
    QVERIFY(batch);
    QVERIFY(batch->isVisible());
    QCOMPARE(batch->parentWidget(), &sheet);
    QCOMPARE(batch->queueName(), QStringLiteral(" 夜间 "));
    QCOMPARE(batch->scheduledAt().has_value(), scheduled);
    if (scheduled)
        QCOMPARE(batch->scheduledAt()->seconds, chosen.seconds);

    batch->editor()->setPlainText(QStringLiteral("https://example.com/b1.bin"));
    batch->addButton()->click();
    QCOMPARE(f->jobs().size(), 1);
    QVERIFY(!f->jobs().first().repeatRule);
    // Closing the batch sheet deletes it and leaves every field of the new-download sheet
    // unchanged.
    batch->closeButton()->click();
    QTRY_VERIFY(!batch);
    QVERIFY(sheet.isVisible());
    QCOMPARE(sheet.urlField()->text(), QStringLiteral("https://example.com/kept.bin"));
    QCOMPARE(sheet.queueField()->text(), QStringLiteral(" 夜间 "));
    QCOMPARE(sheet.scheduleSwitch()->isChecked(), scheduled);
}

void TestDownloadSheets::newDownloadKeys()
{
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    QSignalSpy rejected(&sheet, &QDialog::rejected);
    sheet.show();
    // Return with the add button disabled does nothing, also when another button has focus.
    sheet.urlField()->setText(QStringLiteral("word"));
    // Return in the field and Return on the focused cancel button both do nothing while adding is
    // disabled. The sheet is neither closed nor rejected.
    QTest::keyClick(sheet.urlField(), Qt::Key_Return);
    sheet.cancelButton()->setFocus();
    QTest::keyClick(sheet.cancelButton(), Qt::Key_Return);
    QVERIFY(sheet.isVisible());
    QCOMPARE(rejected.size(), 0);
    // With a good link and focus on "取消", Return still adds.
    sheet.urlField()->setText(QStringLiteral("https://example.com/k.bin"));
    sheet.cancelButton()->setFocus();
    // With a valid link, Return adds even when cancel has focus, so Return never cancels this
    // sheet.
    QTest::keyClick(sheet.cancelButton(), Qt::Key_Return);
    QCOMPARE(f->jobs().size(), 1);
    QCOMPARE(sheet.result(), int(QDialog::Accepted));

    NewDownloadSheet second(*f.controller);
    second.show();
    second.urlField()->setText(QStringLiteral("https://example.com/never.bin"));
    // Escape closes a second sheet without adding, so the job count stays 1.
    QTest::keyClick(second.urlField(), Qt::Key_Escape);
    QVERIFY(!second.isVisible());
    QCOMPARE(f->jobs().size(), 1);
}

void TestDownloadSheets::controlsNamedAndPlain()
{
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    sheet.show();
    // Turning the schedule on and opening the batch sheet brings every control into view before
    // checking.
    sheet.scheduleSwitch()->setChecked(true);
    sheet.showBatch();
    // Each helper returns a list of offending items, so an empty list passes.
    QCOMPARE(unnamedInteractiveElements(&sheet), QStringList());
    QVERIFY(sheet.findChild<BatchDownloadSheet*>());
    QCOMPARE(unnamedInteractiveElements(sheet.findChild<BatchDownloadSheet*>()), QStringList());
    QCOMPARE(descriptionsUnlikeToolTips(&sheet), QStringList());
    QCOMPARE(richTextLabels(&sheet), QStringList());
}

// A screen reader announces every field and picker by its label; the schedule switch and the
// pickers work through its actions and the keys.
void TestDownloadSheets::formThroughTheAccessibleTree()
{
    ControllerFixture f;
    NewDownloadSheet sheet(*f.controller);
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    // Logs a warning instead of failing, so the QVERIFY that follows reports the lookup. It
    // returns null when nothing matches.
    auto element = [&](const QString& label, QAccessible::Role role) {
        QAccessibleInterface* found = findAccessible(&sheet, label, role);
        if (!found)
            qWarning() << "nothing announced as" << label;
        return found;
    };
    QAccessibleInterface* link = element(QStringLiteral("下载链接"), QAccessible::EditableText);
    QVERIFY(link && link->editableTextInterface());
    link->editableTextInterface()->insertText(0, QStringLiteral("https://example.com/a.bin"));
    QAccessibleInterface* kind = element(QStringLiteral("内容类型"), QAccessible::ComboBox);
    // One step forward from the first kind shows "视频". The job below confirms it is sent as
    // "video".
    QVERIFY(pickNextOption(kind));
    QTRY_COMPARE(kind->text(QAccessible::Value), QStringLiteral("视频"));

    QAccessibleInterface* schedule = element(QStringLiteral("计划下载"), QAccessible::CheckBox);
    QVERIFY(schedule);
    // Toggling through the accessible action must show the repeat picker.
    schedule->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QVERIFY(sheet.repeatPicker()->isVisible());
    QAccessibleInterface* repeat = element(QStringLiteral("重复"), QAccessible::ComboBox);
    QVERIFY(pickNextOption(repeat));
    // One step forward from no repeat shows "每天", sent as "daily".
    QTRY_COMPARE(repeat->text(QAccessible::Value), QStringLiteral("每天"));
    QVERIFY(element(QStringLiteral("开始时间"), QAccessible::SpinBox));

    // Pressing the add button through its accessible action adds the job with the kind and
    // schedule chosen above.
    element(QStringLiteral("加入队列"), QAccessible::Button)->actionInterface()->doAction(
        QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(f->jobs().size(), 1);
    const DownloadRow& row = f->jobs().first();
    QCOMPARE(row.kind, QStringLiteral("video"));
    QCOMPARE(row.repeatRule, std::optional<QString>(QStringLiteral("daily")));
    QVERIFY(row.scheduledAt);
}

// QTEST_MAIN creates the QApplication the widgets need and runs every slot. The .moc include is
// needed because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestDownloadSheets)
#include "tst_download_sheets.moc"
