/*
 * Edits one job's scheduled start and repeat rule through the controller, keeping a local switch
 * state and date. User input arrives as a repeat pick, a switch toggle, or a date change that is
 * typed, stepped or picked in the calendar. A repeat pick or switch toggle makes a controller call
 * at once, then followJob() reloads enabled_ and date_ from the job and repaints through
 * showDate() and refresh(). A date change only sets dateEdited_, and saveDate() is the single
 * place that sends it. saveDate() runs on editing finished, step settle, calendar pick, hide and
 * destruction.
 */
#include "views/schedule_editor.h"

#include "controller/app_controller.h"
#include "views/logic/editor_rules.h"
#include "views/logic/repeat_options.h"
#include "views/plain_label.h"
#include "views/sheet_controls.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>

using tolvern::Date;

namespace {

// Reports each spin-button, arrow-key or wheel step.
class SteppingDateTimeEdit : public QDateTimeEdit {
    Q_OBJECT
public:
    using QDateTimeEdit::QDateTimeEdit;
    // The signal is emitted after the base step, so the value has already changed when it fires.
    // Each step restarts settle_.
    void stepBy(int steps) override
    {
        QDateTimeEdit::stepBy(steps);
        Q_EMIT stepped();
    }
Q_SIGNALS:
    void stepped();
};

} // namespace

ScheduleEditor::ScheduleEditor(const QUuid& jobId, AppController& controller, QWidget* parent, Clock clock)
    : QWidget(parent), jobId_(jobId), controller_(controller), alive_(&controller),
      clock_(clock ? std::move(clock) : Clock([] { return Date::now(); }))
{
    // A known job sets the starting switch and date from its row. An unknown job leaves the switch
    // off.
    if (const DownloadRow* row = job()) {
        const EditorRules::ScheduleState initial = EditorRules::initialSchedule(*row, clock_());
        enabled_ = initial.enabled;
        date_ = initial.date;
    } else {
        date_ = clock_().adding(3600);
    }

    auto* form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    repeat_ = new QComboBox(this);
    repeat_->setAccessibleName(QStringLiteral("重复"));
    // The combo's indexes follow repeatOptions() order. pickRepeat and refresh both rely on that
    // mapping.
    for (const RepeatOption& option : repeatOptions())
        repeat_->addItem(option.title);
    switch_ = new QCheckBox(this);
    switch_->setAccessibleName(QStringLiteral("计划开始"));
    auto* picker = new SteppingDateTimeEdit(this);
    datePicker_ = picker;
    datePicker_->setAccessibleName(QStringLiteral("开始时间"));
    datePicker_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    datePicker_->setCalendarPopup(true);
    caption_ = TextUtil::plainLabel(
        QStringLiteral("到期时需要 Morvane 保持运行。重复任务成功后安排下一次，错过的时段不补下载；过期链接需更新。"), this);
    caption_->setWordWrap(true);
    SheetControls::makeCaptionFont(caption_);
    SheetControls::makeSecondary(caption_);
    SheetControls::addLabelledRow(form, QStringLiteral("重复"), repeat_);
    SheetControls::addLabelledRow(form, QStringLiteral("计划开始"), switch_);
    SheetControls::addLabelledRow(form, QStringLiteral("开始时间"), datePicker_);
    form->addRow(caption_);

    // A single-shot timer restarted on every step, so a run of steps saves once, kStepSettleMs
    // (600 ms) after the last step.
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(kStepSettleMs);

    // User actions only: the picker's activated is never sent for programmatic changes, and the
    // switch's and the date's own signals are blocked whenever the editor sets them. The switch
    // acts on toggled, which a click, the space bar and an assistive tool's toggle all send.
    connect(repeat_, &QComboBox::activated, this, &ScheduleEditor::pickRepeat);
    connect(switch_, &QCheckBox::toggled, this, &ScheduleEditor::switchToggled);
    // This also fires on each keystroke, so it only records the value; saving here would send
    // every partly typed date.
    connect(datePicker_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& value) {
        date_ = Date::fromDateTime(value);
        dateEdited_ = true;
    });
    connect(datePicker_, &QDateTimeEdit::editingFinished, this, &ScheduleEditor::saveDate);
    // qOverload<> picks the argument-free start(), which restarts a timer that is already running.
    connect(picker, &SteppingDateTimeEdit::stepped, settle_, qOverload<>(&QTimer::start));
    connect(settle_, &QTimer::timeout, this, &ScheduleEditor::saveDate);
    // A calendar pick sets the value after the calendar's signal; save one turn later.
    auto pickedInCalendar = [this] { QTimer::singleShot(0, this, &ScheduleEditor::saveDate); };
    connect(datePicker_->calendarWidget(), &QCalendarWidget::clicked, this, pickedInCalendar);
    connect(datePicker_->calendarWidget(), &QCalendarWidget::activated, this, pickedInCalendar);
    connect(&controller_, &AppController::jobsChanged, this, &ScheduleEditor::refresh);

    showDate();
    refresh();
}

ScheduleEditor::~ScheduleEditor()
{
    // Sends a pending edit before the editor goes. saveDate() drops it if the controller is
    // already destroyed.
    saveDate();
}

const DownloadRow* ScheduleEditor::job() const
{
    return EditorRules::jobWithID(controller_.jobs(), jobId_);
}

void ScheduleEditor::hideEvent(QHideEvent* event)
{
    saveDate();
    QWidget::hideEvent(event);
}

void ScheduleEditor::saveDate()
{
    // Stopping first keeps a pending settle from sending the same date a second time.
    settle_->stop();
    if (!dateEdited_)
        return;
    dateEdited_ = false;
    // An edit made while the switch is off, or after the controller is gone, is dropped; its flag
    // is already cleared.
    if (!enabled_ || !alive_)
        return;
    controller_.setSchedule(jobId_, date_);
    // Reloading from the job puts the picker back on the stored date if the controller refused or
    // adjusted it.
    followJob();
}

void ScheduleEditor::pickRepeat(int index)
{
    const QList<RepeatOption> options = repeatOptions();
    // An index outside the list, such as -1, is ignored.
    if (index < 0 || index >= options.size())
        return;
    const std::optional<QString> rule = options[index].rule;
    controller_.setRepeat(jobId_, rule);
    // Choosing a repeat while the schedule is off also turns the schedule on. Choosing no repeat,
    // or any rule while it is on, only resyncs.
    if (rule && !enabled_)
        turnOn();
    else
        followJob();
}

void ScheduleEditor::switchToggled(bool on)
{
    // Does nothing when the switch already matches the editor's state.
    if (on == enabled_)
        return;
    if (on) {
        turnOn();
        return;
    }
    // Switching off clears both the start and the repeat on the job, and discards any unsent date.
    enabled_ = false;
    dateEdited_ = false;
    controller_.setSchedule(jobId_, std::nullopt);
    controller_.setRepeat(jobId_, std::nullopt);
    followJob();
}

void ScheduleEditor::turnOn()
{
    enabled_ = true;
    dateEdited_ = false;
    // EditorRules adjusts the kept date against the clock's current time before it is sent.
    date_ = EditorRules::dateForSwitchingOn(date_, clock_());
    controller_.setSchedule(jobId_, date_);
    followJob();
}

void ScheduleEditor::followJob()
{
    if (const DownloadRow* row = job()) {
        // enabled_ follows whether the job has a start. If the job is gone, both values stay as
        // they were.
        enabled_ = row->scheduledAt.has_value();
        if (row->scheduledAt)
            date_ = *row->scheduledAt;
    }
    dateEdited_ = false;
    showDate();
    refresh();
}

void ScheduleEditor::showDate()
{
    // Blocking keeps setMinimumDateTime and setDateTime from firing dateTimeChanged, which would
    // mark the date as edited.
    const QSignalBlocker block(datePicker_);
    if (enabled_) {
        // The earliest pick is now; a stored start already past stays shown as it is.
        const QDateTime shown = EditorRules::pickerDateTime(date_);
        // For example, with a stored start of yesterday 09:00 and now 14:00, the minimum becomes
        // yesterday 09:00, so the picker does not clamp the stored start forward.
        datePicker_->setMinimumDateTime(std::min(EditorRules::pickerDateTime(clock_()), shown));
        datePicker_->setDateTime(shown);
    }
    // layout() is the QFormLayout installed by the constructor.
    auto* form = static_cast<QFormLayout*>(layout());
    // When the schedule is off, the date and caption rows are hidden, but date_ is kept for
    // turning on again.
    form->setRowVisible(datePicker_, enabled_);
    form->setRowVisible(caption_, enabled_);
}

void ScheduleEditor::refresh()
{
    const DownloadRow* row = job();
    const QSignalBlocker blockRepeat(repeat_);
    const QSignalBlocker blockSwitch(switch_);
    // A missing job shows the index for no repeat. The blockers keep these setters from calling
    // pickRepeat or switchToggled back.
    repeat_->setCurrentIndex(EditorRules::repeatIndex(row ? row->repeatRule : std::nullopt));
    switch_->setChecked(enabled_);
}

#include "schedule_editor.moc"
