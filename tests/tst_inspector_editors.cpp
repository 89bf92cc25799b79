// The inspector's queue, schedule and link editors against a controller with a scripted engine:
// what they enable, which commands they call in which order, and how they follow refusals.

#include "engine/values/errors.h"
#include "media/source_refresh_recovery.h"
#include "support/accessibility_walk.h"
#include "support/controller_fixture.h"
#include "support/widget_checks.h"
#include "views/editor_slot.h"
#include "views/logic/editor_rules.h"
#include "views/queue_name_editor.h"
#include "views/schedule_editor.h"
#include "views/source_editor.h"

#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QtTest>

using namespace tolvern;

namespace {

// A job that waits for its scheduled start (queued, no transfer).
QUuid addScheduled(ControllerFixture& f, const QString& url, std::optional<QString> queue = std::nullopt)
{
    // Enqueues one "file" spec whose start is two hours (7200 s) after the fixture's clock, so it
    // waits instead of transferring. It goes into the given queue, or kDefaultQueueName when none
    // is passed, and returns the first (only) id of the batch.
    return f->enqueueBatch({DownloadSpec{url, {}, QStringLiteral("file"), {}, {}, {}, {}}}, f.now().adding(7200),
                           queue.value_or(kDefaultQueueName), std::nullopt)
        .first();
}

// A paused job without a schedule.
QUuid addPaused(ControllerFixture& f, const QString& url, const QString& kind = QStringLiteral("file"))
{
    // Enqueuing with a start two hours ahead keeps the job waiting rather than transferring, so
    // pausing and clearing the schedule below act on a queued job.
    const QUuid id = f->enqueueBatch({DownloadSpec{url, {}, kind, {}, {}, {}, {}}}, f.now().adding(7200),
                                     kDefaultQueueName, std::nullopt)
                         .first();
    // Pausing comes before clearing the schedule, so the job does not go back to plain queued when
    // its start disappears.
    f->pause(id);
    f->setSchedule(id, std::nullopt);
    return id;
}

// The job's schedule and rule after each change the controller announces.
struct Recorder {
    QStringList steps;
    QMetaObject::Connection connection;
    Recorder(ControllerFixture& f, const QUuid& id)
    {
        // The receiver context is the controller, so the connection also ends if the controller is
        // destroyed first.
        connection = QObject::connect(f.controller.get(), &AppController::jobsChanged, f.controller.get(), [this, &f, id] {
            const DownloadRow& row = f.job(id);
            // row is read at emission time, so each entry shows the state right after that one
            // change.
            steps << QStringLiteral("%1|%2").arg(row.repeatRule.value_or(QStringLiteral("-")),
                                                  row.scheduledAt ? QString::number(row.scheduledAt->seconds, 'f', 0)
                                                                  : QStringLiteral("-"));
        });
    }
    // Disconnecting on destruction stops recording when the Recorder leaves scope, before the
    // fixture it captured is destroyed.
    ~Recorder() { QObject::disconnect(connection); }
};

// Formats seconds with no decimals, exactly as Recorder does, so expected step strings compare
// character for character.
QString at(Date d)
{
    return QString::number(d.seconds, 'f', 0);
}

} // namespace

// QtTest runs each private slot as a test in declaration order, and feeds the rows of a matching
// _data slot into the slot of the same name.
class TestInspectorEditors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Fixes the Fusion style for every test that follows, so widget behaviour and geometry do not
    // depend on the platform style.
    void initTestCase() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    void queueSaveButton_data();
    void queueSaveButton();
    void queueReturnCallsSetQueueOnly();
    void queueFieldKeepsTypingAcrossChanges();

    void pickingRuleWhileOffTurnsOn();
    void switchingOffClearsBoth();
    void staleDateBecomesAnHourAhead_data();
    void staleDateBecomesAnHourAhead();
    void refusedChangeFollowsJob();
    void rolledBackChangeFollowsJob();
    void programmaticRefreshCallsNothing();
    void switchActsOnEveryRoute_data();
    void switchActsOnEveryRoute();
    void repeatPickerAnnouncedAndPicked();
    void typedDateSavedOnceWhenFinished();
    void steppedDateSavedWhenSettled();
    void calendarPickSaves();
    void pendingDateSavedBeforeHideAndDelete();
    void editorKeptForSameJob();

    void sourceTexts_data();
    void sourceTexts();
    void sourceBusyThenCleared_data();
    void sourceBusyThenCleared();
    void sourceRefusedAtOnceClearsField();
    void deletingEditorDuringCheck();
    void controlsNamedAndPlain();
};

void TestInspectorEditors::queueSaveButton_data()
{
    // An empty queue column means the job keeps the default queue, which the editor shows as "默认".
    QTest::addColumn<QString>("queue"); // the job's; empty = none
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("enabled");
    // Typing exactly the shown default name leaves Save off. The same name with spaces around it
    // turns Save on, while text made only of spaces and tabs does not. A lone line break counts as
    // content, and a running job never allows saving.
    QTest::newRow("default as shown") << "" << "默认" << false << false;
    QTest::newRow("default with spaces") << "" << " 默认 " << false << true;
    QTest::newRow("empty") << "" << "" << false << false;
    QTest::newRow("spaces and tabs") << "" << " \t " << false << false;
    QTest::newRow("line break is not trimmed") << "" << "\n" << false << true;
    QTest::newRow("new name") << "" << "夜间" << false << true;
    QTest::newRow("same named queue") << "夜间" << "夜间" << false << false;
    QTest::newRow("running") << "" << "夜间" << true << false;
}

void TestInspectorEditors::queueSaveButton()
{
    QFETCH(QString, queue);
    QFETCH(QString, typed);
    QFETCH(bool, running);
    QFETCH(bool, enabled);
    // makeJob builds the row directly, and only its state differs between running and paused rows.
    DownloadRow job = makeJob(running ? JobState::running : JobState::paused);
    if (!queue.isEmpty())
        job.queueName = queue;
    // The pure rule is checked before the widget, so a mismatch shows whether EditorRules or the
    // editor's wiring diverged.
    QCOMPARE(EditorRules::queueSaveEnabled(typed, job), enabled);

    ControllerFixture f;
    // Installing the row directly lets a running job exist without going through the engine.
    f->replaceJobsForTesting({job});
    QueueNameEditor editor(job.id, *f.controller);
    editor.show();
    // The field starts from the job's queue; a job without one shows the default name.
    QCOMPARE(editor.field()->text(), queue.isEmpty() ? QStringLiteral("默认") : queue);
    editor.field()->setText(typed);
    // The check follows setText immediately, so the editor must update the button synchronously on
    // every text change.
    QCOMPARE(editor.saveButton()->isEnabled(), enabled);
    // The field itself is disabled while the job runs, not just the button.
    QCOMPARE(editor.field()->isEnabled(), !running);
}

void TestInspectorEditors::queueReturnCallsSetQueueOnly()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    // The editor sits in a dialog whose default button would delete the job.
    QDialog sheet;
    auto* layout = new QVBoxLayout(&sheet);
    auto* editor = new QueueNameEditor(id, *f.controller, &sheet);
    layout->addWidget(editor);
    auto* remove = new QPushButton(QStringLiteral("删除"), &sheet);
    // As default button, the remove button would be clicked by Return unless the editor consumes
    // the key itself.
    remove->setDefault(true);
    layout->addWidget(remove);
    int removed = 0;
    connect(remove, &QPushButton::clicked, [&] { ++removed; });
    sheet.show();
    // Focus makes the key clicks below reach the line edit rather than the dialog.
    editor->field()->setFocus();

    // Empty field: the button is off, Return still asks the controller, which refuses.
    editor->field()->clear();
    QVERIFY(!editor->saveButton()->isEnabled());
    // Return bypasses the disabled button and still calls the controller, whose validation refuses
    // the empty name with the message checked next.
    QTest::keyClick(editor->field(), Qt::Key_Return);
    QCOMPARE(*f->errorMessage(), QStringLiteral("队列名称请输入 1 到 40 个普通字符。"));
    // Neither the default button nor the dialog saw the Return: nothing was removed and the sheet
    // is still shown.
    QCOMPARE(removed, 0);
    QVERIFY(sheet.isVisible());

    // Clearing the earlier refusal lets the no-error check below refer only to this save.
    f->clearErrorMessage();
    editor->field()->setText(QStringLiteral(" 夜间 "));
    // The keypad Enter key takes the same path as Return.
    QTest::keyClick(editor->field(), Qt::Key_Enter);
    // The saved name is trimmed, even though the field keeps the spaces.
    QCOMPARE(f.job(id).queueName, QStringLiteral("夜间"));
    QCOMPARE(removed, 0);
    QVERIFY(!f->errorMessage());
    // The field keeps what was typed.
    QCOMPARE(editor->field()->text(), QStringLiteral(" 夜间 "));

    editor->field()->setText(QStringLiteral("白天"));
    // The button is the third route to the same save.
    editor->saveButton()->click();
    QCOMPARE(f.job(id).queueName, QStringLiteral("白天"));
}

void TestInspectorEditors::queueFieldKeepsTypingAcrossChanges()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1), QStringLiteral("甲"));
    QueueNameEditor editor(id, *f.controller);
    editor.show();
    editor.field()->setText(QStringLiteral("正在输入"));
    // A change made elsewhere redraws the job but must not overwrite text the user is still
    // typing.
    f->setQueue(id, QStringLiteral("乙"));
    QCOMPARE(editor.field()->text(), QStringLiteral("正在输入"));
    // Coming into view again starts from the job's queue.
    editor.hide();
    editor.show();
    // After hide and show, the field reloads from the job, so it now shows the queue set from
    // outside.
    QCOMPARE(editor.field()->text(), QStringLiteral("乙"));
}

void TestInspectorEditors::pickingRuleWhileOffTurnsOn()
{
    ControllerFixture f;
    const QUuid id = addPaused(f, testLink(1));
    // The injected clock makes the editor read the fixture's clock, so advancing the clock moves
    // the editor's "now" too.
    auto clock = [&] { return f.now(); };
    ScheduleEditor editor(id, *f.controller, nullptr, clock);
    editor.show();
    QVERIFY(!editor.scheduleSwitch()->isChecked());
    QVERIFY(!editor.datePicker()->isVisible());
    const Date date = editor.date();
    // With the switch off, the editor prepares a start one hour (3600 s) after now.
    QCOMPARE(date, f.now().adding(3600));
    *f.clock += 60; // the controller's own default start now differs from the editor's date

    Recorder rec(f, id);
    // setCurrentIndex does not emit activated, so the user's pick is emitted by hand; the editor
    // acts on activated only.
    editor.repeatPicker()->setCurrentIndex(2);
    Q_EMIT editor.repeatPicker()->activated(2);
    // The first change already carries the rule plus a start one hour after the advanced clock,
    // which the editor never sent, so the rule is applied first. The second change replaces that
    // start with the editor's own date. For example, if built at T, the date is T+3600 and the
    // clock is then T+60. The steps read "weekly|T+3660", then "weekly|T+3600".
    QCOMPARE(rec.steps, QStringList({QStringLiteral("weekly|") + at(f.now().adding(3600)),
                                     QStringLiteral("weekly|") + at(date)}));
    QVERIFY(editor.scheduleSwitch()->isChecked());
    QVERIFY(editor.datePicker()->isVisible());
    QCOMPARE(editor.repeatPicker()->currentText(), QStringLiteral("每周"));

    // Picking "每天" while on changes the rule only.
    rec.steps.clear();
    // Index 1 is the daily rule; with the switch already on, exactly one change is made, and the
    // start stays the editor's date.
    Q_EMIT editor.repeatPicker()->activated(1);
    QCOMPARE(rec.steps, QStringList({QStringLiteral("daily|") + at(date)}));
    // "不重复" clears the rule and keeps the start.
    rec.steps.clear();
    // Index 0 clears the rule but leaves the start and the switch as they were.
    Q_EMIT editor.repeatPicker()->activated(0);
    QCOMPARE(rec.steps, QStringList({QStringLiteral("-|") + at(date)}));
    QVERIFY(editor.scheduleSwitch()->isChecked());
}

void TestInspectorEditors::switchingOffClearsBoth()
{
    ControllerFixture f;
    const QUuid id = addPaused(f, testLink(1));
    f->setSchedule(id, f.now().adding(7200));
    f->setRepeat(id, QStringLiteral("daily"));
    // The start is two hours after the fixture's clock and is kept to check that switching on
    // again reuses it.
    const Date start = *f.job(id).scheduledAt;
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    // The editor opens on the job's state: switch on and the daily rule shown.
    QVERIFY(editor.scheduleSwitch()->isChecked());
    QCOMPARE(editor.repeatPicker()->currentText(), QStringLiteral("每天"));

    Recorder rec(f, id);
    editor.scheduleSwitch()->click();
    // setSchedule(nil) first (which drops the rule with the start), then setRepeat(nil).
    QCOMPARE(rec.steps, QStringList({QStringLiteral("-|-"), QStringLiteral("-|-")}));
    QVERIFY(!editor.scheduleSwitch()->isChecked());
    QVERIFY(!editor.datePicker()->isVisible());
    QCOMPARE(editor.repeatPicker()->currentText(), QStringLiteral("不重复"));

    // On again: the editor's date (still in the future) is sent.
    rec.steps.clear();
    // The editor kept the date it last showed, and that date is still in the future, so it is sent
    // unchanged and no rule comes back.
    editor.scheduleSwitch()->click();
    QCOMPARE(rec.steps, QStringList({QStringLiteral("-|") + at(start)}));
}

void TestInspectorEditors::staleDateBecomesAnHourAhead_data()
{
    QTest::addColumn<bool>("byRule");
    QTest::newRow("by the switch") << false;
    QTest::newRow("by picking a rule") << true;
}

void TestInspectorEditors::staleDateBecomesAnHourAhead()
{
    QFETCH(bool, byRule);
    ControllerFixture f;
    const QUuid id = addPaused(f, testLink(1));
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    // The built date is now+3600 at construction.
    const Date built = editor.date();
    // The inspector stays open for two hours: the date built an hour ahead has passed.
    *f.clock += 7200;
    QVERIFY(built < f.now());
    // Both routes must apply the same stale-date rule: by picking the daily rule, or by flipping
    // the switch.
    if (byRule)
        Q_EMIT editor.repeatPicker()->activated(1);
    else
        editor.scheduleSwitch()->click();
    // The stale date is not sent; the new start is one hour after the advanced clock, for example
    // now+3600 rather than the built date now-3600.
    QCOMPARE(f.job(id).scheduledAt, std::optional<Date>(f.now().adding(3600)));
    // The editor's stored date and the picker's displayed value are both moved to the new start,
    // not only the saved job.
    QCOMPARE(editor.date(), f.now().adding(3600));
    QCOMPARE(Date::fromDateTime(editor.datePicker()->dateTime()).seconds, f.now().adding(3600).seconds);
    // A date equal to now counts as stale and becomes now+3600, while a date one second ahead is
    // kept as is.
    QCOMPARE(EditorRules::dateForSwitchingOn(f.now(), f.now()), f.now().adding(3600));
    QCOMPARE(EditorRules::dateForSwitchingOn(f.now().adding(1), f.now()), f.now().adding(1));
}

void TestInspectorEditors::refusedChangeFollowsJob()
{
    ControllerFixture f;
    // f.add starts a transfer; QTRY waits for the running state before the editor is built.
    const QUuid id = f.add(testLink(1));
    QTRY_COMPARE(f.job(id).state, JobState::running);
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    // The controller refuses scheduling a running job, so no start is stored and the editor
    // redraws from the job: switch off, picker hidden.
    editor.scheduleSwitch()->click();
    QVERIFY(!f.job(id).scheduledAt);
    QVERIFY(!editor.scheduleSwitch()->isChecked());
    QVERIFY(!editor.datePicker()->isVisible());
    // Picking the weekly rule is refused the same way, and the picker returns to the no-repeat
    // option shown by the job.
    Q_EMIT editor.repeatPicker()->activated(2);
    QCOMPARE(editor.repeatPicker()->currentText(), QStringLiteral("不重复"));
    QVERIFY(!editor.scheduleSwitch()->isChecked());
}

void TestInspectorEditors::rolledBackChangeFollowsJob()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    const Date start = *f.job(id).scheduledAt;
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    // Breaking the record store makes the controller's save fail and roll back, reporting an error
    // instead of changing the job.
    f.breakRecords();
    editor.scheduleSwitch()->click();
    QVERIFY(f->errorMessage());
    QCOMPARE(f.job(id).scheduledAt, std::optional<Date>(start));
    // Because the job still has its start, the switch stays on and the picker stays visible.
    QVERIFY(editor.scheduleSwitch()->isChecked());
    QVERIFY(editor.datePicker()->isVisible());

    // A date that could not be saved goes back to the job's.
    editor.datePicker()->setFocus();
    // Moving the picker a day ahead and emitting editingFinished asks for a save, which fails
    // again.
    editor.datePicker()->setDateTime(editor.datePicker()->dateTime().addDays(1));
    Q_EMIT editor.datePicker()->editingFinished();
    QCOMPARE(f.job(id).scheduledAt, std::optional<Date>(start));
    QCOMPARE(editor.date(), start);
    // The picker's displayed value is also put back to the job's start, compared to the whole
    // second.
    QCOMPARE(qint64(Date::fromDateTime(editor.datePicker()->dateTime()).seconds), qint64(start.seconds));
}

void TestInspectorEditors::programmaticRefreshCallsNothing()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    QueueNameEditor queue(id, *f.controller);
    editor.show();
    queue.show();
    // The spy counts every announced change, so any extra call made back by a redrawn editor would
    // show up as a fourth.
    QSignalSpy changes(f.controller.get(), &AppController::jobsChanged);
    // Changes made elsewhere redraw the editors and call nothing back.
    f->setRepeat(id, QStringLiteral("weekly"));
    f->setSchedule(id, f.now().adding(99999));
    f->setQueue(id, QStringLiteral("别处"));
    // Each outside change announces exactly once, so the redraws themselves triggered no calls.
    QCOMPARE(changes.size(), 3);
    QCOMPARE(editor.repeatPicker()->currentText(), QStringLiteral("每周"));
    editor.hide();
    queue.hide();
    // Hiding the editors saves nothing, because no edit was pending, so the start set from outside
    // stays.
    QCOMPARE(changes.size(), 3);
    QCOMPARE(f.job(id).scheduledAt, std::optional<Date>(f.now().adding(99999)));
}

void TestInspectorEditors::switchActsOnEveryRoute_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("mouse") << QStringLiteral("mouse");
    QTest::newRow("space bar") << QStringLiteral("space");
    QTest::newRow("assistive toggle") << QStringLiteral("toggle");
    QTest::newRow("assistive press") << QStringLiteral("press");
}

// "计划开始" sets and clears the start whichever way the user flips it.
void TestInspectorEditors::switchActsOnEveryRoute()
{
    QFETCH(QString, route);
    ControllerFixture f;
    const QUuid id = addPaused(f, testLink(1));
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QCheckBox* box = editor.scheduleSwitch();
    // The switch is found through the accessibility tree by its name and the CheckBox role, as
    // assistive tools would find it.
    QAccessibleInterface* element = findAccessible(&editor, QStringLiteral("计划开始"), QAccessible::CheckBox);
    QVERIFY(element);
    auto flip = [&] {
        if (route == QLatin1String("mouse")) {
            // The mouse lands on the centre of the rectangle the accessibility element reports,
            // mapped into the check box's coordinates.
            QTest::mouseClick(box, Qt::LeftButton, {}, box->mapFromGlobal(element->rect().center()));
        } else if (route == QLatin1String("space")) {
            box->setFocus();
            QTest::keyClick(box, Qt::Key_Space);
        } else {
            // The toggle and press rows go through the accessible action interface instead of
            // widget events.
            element->actionInterface()->doAction(route == QLatin1String("toggle") ? QAccessibleActionInterface::toggleAction()
                                                                                   : QAccessibleActionInterface::pressAction());
        }
    };
    flip();
    // QTRY keeps the event loop running until the start equals the editor's date, which covers
    // routes delivered through events.
    QTRY_COMPARE(f.job(id).scheduledAt, std::optional<Date>(editor.date()));
    QVERIFY(box->isChecked());
    QVERIFY(editor.datePicker()->isVisible());
    flip();
    // The second flip on any route clears the start and hides the picker again.
    QTRY_VERIFY(!f.job(id).scheduledAt);
    QVERIFY(!box->isChecked());
    QVERIFY(!editor.datePicker()->isVisible());
}

// A screen reader announces "重复" by its label, opens it and picks with the keys.
void TestInspectorEditors::repeatPickerAnnouncedAndPicked()
{
    ControllerFixture f;
    const QUuid id = addPaused(f, testLink(1));
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QAccessibleInterface* picker = findAccessible(&editor, QStringLiteral("重复"), QAccessible::ComboBox);
    QVERIFY(picker);
    // The accessible value reads the no-repeat option at first.
    QCOMPARE(picker->text(QAccessible::Value), QStringLiteral("不重复"));
    // Moving to the next option picks the daily rule through the keys, as a screen reader user
    // would.
    QVERIFY(pickNextOption(picker));
    QTRY_COMPARE(f.job(id).repeatRule, std::optional<QString>(QStringLiteral("daily")));
    // Picking a rule while off also turned the schedule on with the editor's date.
    QCOMPARE(f.job(id).scheduledAt, std::optional<Date>(editor.date()));
    QVERIFY(editor.scheduleSwitch()->isChecked());
}

void TestInspectorEditors::typedDateSavedOnceWhenFinished()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    QDateTimeEdit* picker = editor.datePicker();
    picker->setFocus();
    QSignalSpy changes(f.controller.get(), &AppController::jobsChanged);
    // Typing the year digit by digit changes the value several times.
    picker->setSelectedSection(QDateTimeEdit::YearSection);
    const int year = picker->date().year() + 1;
    QTest::keyClicks(picker, QString::number(year));
    QCOMPARE(picker->date().year(), year);
    // No digit saved anything, so intermediate years are never stored.
    QCOMPARE(changes.size(), 0);
    QTest::keyClick(picker, Qt::Key_Return);
    // Return finishes editing and saves once.
    QCOMPARE(changes.size(), 1);
    // The stored start is converted to milliseconds to read back its year.
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(qint64(f.job(id).scheduledAt->unixSeconds() * 1000)).date().year(), year);
}

void TestInspectorEditors::steppedDateSavedWhenSettled()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    const Date start = *f.job(id).scheduledAt;
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    QDateTimeEdit* picker = editor.datePicker();
    picker->setCurrentSection(QDateTimeEdit::DaySection);
    QSignalSpy changes(f.controller.get(), &AppController::jobsChanged);
    // Three steps of one day each land in quick succession.
    picker->stepBy(1);
    picker->stepBy(1);
    picker->stepBy(1);
    // Nothing is saved while stepping; QTRY then waits for a single later save of the settled
    // value.
    QCOMPARE(changes.size(), 0);
    QTRY_COMPARE(changes.size(), 1);
    // The saved start is three days later: start + 3 × 86400 = start + 259200 seconds.
    QCOMPARE(f.job(id).scheduledAt->seconds, start.adding(3 * 86400).seconds);
}

void TestInspectorEditors::calendarPickSaves()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    ScheduleEditor editor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor.show();
    QCalendarWidget* calendar = editor.datePicker()->calendarWidget();
    const QDate target = editor.datePicker()->date().addDays(2);
    calendar->setSelectedDate(target);
    // Both the clicked and activated signals are emitted as a user pick would; QTRY waits for a
    // save of the date two days ahead.
    Q_EMIT calendar->clicked(target);
    Q_EMIT calendar->activated(target);
    QTRY_COMPARE(QDateTime::fromMSecsSinceEpoch(qint64(f.job(id).scheduledAt->unixSeconds() * 1000)).date(), target);
}

void TestInspectorEditors::pendingDateSavedBeforeHideAndDelete()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    const Date start = *f.job(id).scheduledAt;
    auto* editor = new ScheduleEditor(id, *f.controller, nullptr, [&] { return f.now(); });
    editor->show();
    editor->datePicker()->setCurrentSection(QDateTimeEdit::DaySection);
    // A single day step leaves an unsaved change pending.
    editor->datePicker()->stepBy(1);
    editor->hide();
    // Hiding saves the pending step at once, checked without waiting: start + 86400.
    QCOMPARE(f.job(id).scheduledAt->seconds, start.adding(86400).seconds);

    editor->show();
    editor->datePicker()->stepBy(1);
    // Deleting the editor also saves its pending step before it goes, giving start + 2 × 86400.
    delete editor;
    QCOMPARE(f.job(id).scheduledAt->seconds, start.adding(2 * 86400).seconds);
}

void TestInspectorEditors::editorKeptForSameJob()
{
    ControllerFixture f;
    const QUuid a = addScheduled(f, testLink(1));
    const QUuid b = addScheduled(f, testLink(2));
    const Date startA = *f.job(a).scheduledAt;
    QWidget host;
    EditorSlot<QueueNameEditor> queues;
    EditorSlot<ScheduleEditor> schedules;
    // The host is the parent of every editor the slot shows.
    QueueNameEditor* first = queues.show(a, *f.controller, &host);
    first->field()->setText(QStringLiteral("输入中"));
    // Asking again for the same job returns the same editor, so text still being typed survives.
    QCOMPARE(queues.show(a, *f.controller, &host), first);
    QCOMPARE(first->field()->text(), QStringLiteral("输入中"));
    QPointer<QueueNameEditor> old = first;
    QueueNameEditor* second = queues.show(b, *f.controller, &host);
    // Showing another job deletes the previous editor; the QPointer becoming null proves it.
    QVERIFY(!old);
    QCOMPARE(second->jobId(), b);
    // The new editor starts from job b, which has the default queue.
    QCOMPARE(second->field()->text(), QStringLiteral("默认"));

    // Switching jobs saves a date still being edited.
    ScheduleEditor* s = schedules.show(a, *f.controller, &host);
    s->datePicker()->setCurrentSection(QDateTimeEdit::DaySection);
    s->datePicker()->stepBy(1);
    // Switching the schedule slot to job b saves job a's pending one-day step first.
    schedules.show(b, *f.controller, &host);
    QCOMPARE(f.job(a).scheduledAt->seconds, startA.adding(86400).seconds);
}

void TestInspectorEditors::sourceTexts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("manifest");
    QTest::addColumn<bool>("hint");
    QTest::addColumn<bool>("field");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("caption");
    const QString media = QStringLiteral("仅在新旧视频及已下载分段验证一致后保留进度；信息不足会保留原任务并提示。验证后手动继续。");
    const QString file = QStringLiteral("仅接受同站点、同一路径的新链接。有断点时还须强 ETag 与大小一致；验证后手动继续。");
    // Only the lowercase kinds "dash" and "hls" get the media hint, label and caption; "HLS" in
    // upper case is handled as a file.
    QTest::newRow("dash") << "dash" << false << true << true << "新的媒体清单链接" << media;
    QTest::newRow("hls") << "hls" << false << true << true << "新的媒体清单链接" << media;
    QTest::newRow("HLS is not media") << "HLS" << false << false << true << "新的下载链接" << file;
    QTest::newRow("file") << "file" << false << false << true << "新的下载链接" << file;
    // A media job with an inline manifest shows the hint but hides the field, button and caption.
    QTest::newRow("media with manifest") << "hls" << true << true << false << "" << "";
}

void TestInspectorEditors::sourceTexts()
{
    QFETCH(QString, kind);
    QFETCH(bool, manifest);
    QFETCH(bool, hint);
    QFETCH(bool, field);
    QFETCH(QString, label);
    QFETCH(QString, caption);
    ControllerFixture f;
    DownloadRow job = makeJob(JobState::paused);
    job.kind = kind;
    // Any non-empty inline manifest counts as present.
    if (manifest)
        job.inlineManifest = QStringLiteral("#EXTM3U\n");
    f->replaceJobsForTesting({job});
    SourceEditor editor(job.id, *f.controller);
    editor.show();
    QCOMPARE(editor.hint()->isVisible(), hint);
    if (hint)
        QCOMPARE(editor.hint()->text(), EditorRules::mediaHint());
    QCOMPARE(editor.field()->isVisible(), field);
    QCOMPARE(editor.verifyButton()->isVisible(), field);
    QCOMPARE(editor.caption()->isVisible(), field);
    if (!field)
        return;
    QCOMPARE(editor.fieldLabel()->text(), label);
    QCOMPARE(editor.field()->accessibleName(), label);
    QCOMPARE(editor.caption()->text(), caption);
    QCOMPARE(editor.field()->placeholderText(), QStringLiteral("https://…"));
    QCOMPARE(editor.verifyButton()->text(), QStringLiteral("验证并更新链接"));
    // With an empty field the button is off, but a single space turns it on, unlike the queue name
    // rule.
    QVERIFY(!editor.verifyButton()->isEnabled());
    editor.field()->setText(QStringLiteral(" "));
    QVERIFY(editor.verifyButton()->isEnabled());
}

void TestInspectorEditors::sourceBusyThenCleared_data()
{
    QTest::addColumn<bool>("succeed");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
}

void TestInspectorEditors::sourceBusyThenCleared()
{
    QFETCH(bool, succeed);
    ControllerFixture f;
    const QUuid id = addPaused(f, QStringLiteral("https://example.com/files/a.bin?token=old"));
    // A checkpoint in the job folder gives the refresh progress to verify, so the request goes on
    // to the engine instead of being refused at once.
    QDir().mkpath(f->jobFolder(id));
    writeFile(f->jobFolder(id) + QLatin1Char('/') + kFileCheckpointFile, R"({"done":[0,4096]})");
    // The call count before the click marks the index of the engine call this refresh makes.
    const int calls = f.engine->count();
    SourceEditor editor(id, *f.controller);
    editor.show();
    editor.field()->setText(QStringLiteral("  https://example.com/files/a.bin?token=new \n"));
    // Clicking starts the check: the controller lists the job as refreshing, and the button shows
    // the busy text and is disabled, while the field is left untouched.
    editor.verifyButton()->click();
    QVERIFY(f->refreshingSources().contains(id));
    QCOMPARE(editor.verifyButton()->text(), QStringLiteral("正在验证…"));
    QVERIFY(!editor.verifyButton()->isEnabled());
    QCOMPARE(editor.field()->text(), QStringLiteral("  https://example.com/files/a.bin?token=new \n"));
    QTRY_COMPARE(f.engine->count(), calls + 1);
    // The engine receives the link with the leading spaces and the trailing space and line break
    // removed.
    QCOMPARE(f.engine->call(calls)->variantURL, std::optional<QUrl>(QUrl(QStringLiteral("https://example.com/files/a.bin?token=new"))));
    // The scripted engine settles that one call with success or a source mismatch error.
    if (succeed)
        f.engine->succeed(calls);
    else
        f.engine->fail(calls, std::make_exception_ptr(DownloadError::sourceMismatch()));
    QTRY_VERIFY(!f->refreshingSources().contains(id));
    // On either outcome the field is emptied and the button text restored; only success changes
    // the job's link, and only failure reports an error.
    QCOMPARE(editor.field()->text(), QString());
    QCOMPARE(editor.verifyButton()->text(), QStringLiteral("验证并更新链接"));
    QCOMPARE(f.job(id).url.endsWith(QStringLiteral("token=new")), succeed);
    QCOMPARE(f->errorMessage().has_value(), !succeed);
}

void TestInspectorEditors::sourceRefusedAtOnceClearsField()
{
    ControllerFixture f;
    const QUuid id = addPaused(f, QStringLiteral("https://example.com/files/a.bin"));
    SourceEditor editor(id, *f.controller);
    editor.show();
    // No checkpoint: another site is refused at once.
    editor.field()->setText(QStringLiteral("https://other.example/files/a.bin"));
    editor.verifyButton()->click();
    // A refusal at once never enters the refreshing set, reports an error, and still clears the
    // field.
    QVERIFY(!f->refreshingSources().contains(id));
    QVERIFY(f->errorMessage());
    QCOMPARE(editor.field()->text(), QString());
}

void TestInspectorEditors::deletingEditorDuringCheck()
{
    ControllerFixture f;
    const QUuid id = addPaused(f, QStringLiteral("https://example.com/files/a.bin?token=old"));
    QDir().mkpath(f->jobFolder(id));
    writeFile(f->jobFolder(id) + QLatin1Char('/') + kFileCheckpointFile, R"({"done":[0,4096]})");
    const int calls = f.engine->count();
    auto* editor = new SourceEditor(id, *f.controller);
    editor->show();
    editor->field()->setText(QStringLiteral("https://example.com/files/a.bin?token=new"));
    editor->verifyButton()->click();
    QVERIFY(f->refreshingSources().contains(id));
    // Deleting the editor mid-check does not cancel the refresh held by the controller.
    delete editor;
    QTRY_COMPARE(f.engine->count(), calls + 1);
    f.engine->succeed(calls);
    QTRY_VERIFY(!f->refreshingSources().contains(id));
    // The scripted success still updates the job's link after its editor is gone.
    QVERIFY(f.job(id).url.endsWith(QStringLiteral("token=new")));
}

void TestInspectorEditors::controlsNamedAndPlain()
{
    ControllerFixture f;
    const QUuid id = addScheduled(f, testLink(1));
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    layout->addWidget(new QueueNameEditor(id, *f.controller, &host));
    // This editor is built without a clock argument, so it uses its constructor's default.
    layout->addWidget(new ScheduleEditor(id, *f.controller, &host));
    layout->addWidget(new SourceEditor(id, *f.controller, &host));
    host.show();
    // Each helper returns the widgets that fail its check, so an empty list means every control in
    // all three editors passes.
    QCOMPARE(unnamedInteractiveElements(&host), QStringList());
    QCOMPARE(descriptionsUnlikeToolTips(&host), QStringList());
    QCOMPARE(richTextLabels(&host), QStringList());
}

QTEST_MAIN(TestInspectorEditors)
#include "tst_inspector_editors.moc"
