/*
 * Builds the hand-entry dialog for one link: the URL, an optional name, a queue that starts as
 * "默认", a kind, and a schedule switch whose repeat, start-time and caption rows show only while it
 * is on. Each edit of the URL re-runs canAdd to enable or disable "加入队列". The picked start time is
 * kept in scheduledAt_, so form() reads it whether or not its row is visible. add() turns form()
 * into a request and hands it to the controller as a batch of one, closing the dialog only when
 * that call does not throw. "批量添加…" opens at most one batch sheet on top of this one, seeded from
 * the current form.
 */
#include "views/new_download_sheet.h"

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "views/batch_download_sheet.h"
#include "views/logic/editor_rules.h"
#include "views/logic/repeat_options.h"
#include "views/plain_label.h"
#include "views/sheet_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace NewDownloadRules;
using TextUtil::plainLabel;

namespace {

// A line edit that carries the given accessible name; its visible label comes from the form row it
// is placed in.
QLineEdit* field(const QString& name, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(name);
    return edit;
}

} // namespace

NewDownloadSheet::NewDownloadSheet(AppController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller), scheduledAt_(tolvern::Date::now().adding(3600))
{
    setWindowTitle(QStringLiteral("新建下载"));
    setAccessibleName(QStringLiteral("新建下载"));
    setFixedWidth(500);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(SheetControls::heading(QStringLiteral("新建下载"), this));
    QLabel* intro =
        plainLabel(QStringLiteral("粘贴你有权下载的文件或媒体链接。浏览器扩展也可以自动发送检测到的链接。"), this);
    SheetControls::makeSecondary(intro);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    form_ = new QFormLayout;
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    urlField_ = field(QStringLiteral("下载链接"), this);
    urlField_->setPlaceholderText(QStringLiteral("https://…"));
    titleField_ = field(QStringLiteral("名称（可选）"), this);
    queueField_ = field(QStringLiteral("队列名称"), this);
    queueField_->setText(QStringLiteral("默认"));
    kindPicker_ = new QComboBox(this);
    kindPicker_->setAccessibleName(QStringLiteral("内容类型"));
    for (const KindOption& option : kindOptions())
        kindPicker_->addItem(option.title, option.tag);
    scheduleSwitch_ = new QCheckBox(this);
    scheduleSwitch_->setAccessibleName(QStringLiteral("计划下载"));
    repeatPicker_ = new QComboBox(this);
    repeatPicker_->setAccessibleName(QStringLiteral("重复"));
    // Options without a rule store an invalid QVariant, which form() reads back as "no repeat
    // rule".
    for (const RepeatOption& option : repeatOptions())
        repeatPicker_->addItem(option.title, option.rule ? QVariant(*option.rule) : QVariant());
    datePicker_ = new QDateTimeEdit(this);
    datePicker_->setAccessibleName(QStringLiteral("开始时间"));
    datePicker_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    datePicker_->setCalendarPopup(true);
    // The picker starts at scheduledAt_, which the initializer set to the current time advanced by
    // 3600.
    datePicker_->setDateTime(EditorRules::pickerDateTime(scheduledAt_));
    scheduleCaption_ = plainLabel(
        QStringLiteral("到期时需要 Morvane 保持运行。计划下载会等待指定时间；排队下载会按当前队列顺序开始。"), this);
    SheetControls::makeCaptionFont(scheduleCaption_);
    SheetControls::makeSecondary(scheduleCaption_);
    scheduleCaption_->setWordWrap(true);

    using SheetControls::addLabelledRow;
    addLabelledRow(form_, QStringLiteral("下载链接"), urlField_);
    addLabelledRow(form_, QStringLiteral("名称（可选）"), titleField_);
    addLabelledRow(form_, QStringLiteral("队列名称"), queueField_);
    addLabelledRow(form_, QStringLiteral("内容类型"), kindPicker_);
    addLabelledRow(form_, QStringLiteral("计划下载"), scheduleSwitch_);
    addLabelledRow(form_, QStringLiteral("重复"), repeatPicker_);
    addLabelledRow(form_, QStringLiteral("开始时间"), datePicker_);
    form_->addRow(scheduleCaption_);
    layout->addLayout(form_);

    auto* buttons = new QHBoxLayout;
    batchButton_ = new QPushButton(QStringLiteral("批量添加…"), this);
    batchButton_->setAccessibleName(QStringLiteral("批量添加…"));
    cancelButton_ = new QPushButton(QStringLiteral("取消"), this);
    cancelButton_->setAccessibleName(QStringLiteral("取消"));
    addButton_ = new QPushButton(QStringLiteral("加入队列"), this);
    addButton_->setAccessibleName(QStringLiteral("加入队列"));
    SheetControls::makePlainButton(batchButton_);
    SheetControls::makePlainButton(cancelButton_);
    SheetControls::makeDefault(addButton_);
    buttons->addWidget(batchButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(addButton_);
    layout->addLayout(buttons);

    connect(urlField_, &QLineEdit::textChanged, this, &NewDownloadSheet::refresh);
    connect(scheduleSwitch_, &QCheckBox::toggled, this, &NewDownloadSheet::showScheduleRows);
    // Every change of the picker rewrites scheduledAt_, so form() and showBatch() always read the
    // latest pick.
    connect(datePicker_, &QDateTimeEdit::dateTimeChanged, this,
            [this](const QDateTime& value) { scheduledAt_ = tolvern::Date::fromDateTime(value); });
    connect(batchButton_, &QPushButton::clicked, this, &NewDownloadSheet::showBatch);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(addButton_, &QPushButton::clicked, this, &NewDownloadSheet::add);

    // The schedule rows start hidden, and the add button gets its state for the still empty URL
    // before any typing.
    showScheduleRows(false);
    refresh();
    urlField_->setFocus();
}

// Reads the widgets as they stand; scheduledAt is filled even when the switch is off, and
// scheduleEnabled tells whether it applies.
Form NewDownloadSheet::form() const
{
    Form f;
    f.url = urlField_->text();
    f.title = titleField_->text();
    f.kind = kindPicker_->currentData().toString();
    f.queueName = queueField_->text();
    const QVariant rule = repeatPicker_->currentData();
    if (rule.isValid())
        f.repeatRule = rule.toString();
    f.scheduleEnabled = scheduleSwitch_->isChecked();
    f.scheduledAt = scheduledAt_;
    return f;
}

void NewDownloadSheet::add()
{
    // The check is repeated here because add() is a public slot and can be called while the button
    // is disabled.
    if (!canAdd(urlField_->text()))
        return;
    const Request r = request(form());
    try {
        // The single spec goes as a one-element list, together with the request's start time,
        // queue name and repeat rule.
        controller_.enqueueBatch({r.spec}, r.scheduledAt, r.queueName, r.repeatRule);
    } catch (const std::exception& e) {
        // On a refusal the message goes to the controller and the dialog stays open with every
        // entry kept; only success reaches accept().
        controller_.showErrorMessage(tolvern::describe(e));
        return;
    }
    accept();
}

void NewDownloadSheet::showBatch()
{
    // batchSheet_ is a QPointer and the sheet deletes itself on close, so a second press while it
    // is open does nothing, and a press after it has closed makes a new one.
    if (batchSheet_)
        return;
    const Form f = form();
    // The start time and queue are taken from the form once, at opening; later edits in this
    // dialog do not reach the batch sheet.
    batchSheet_ = new BatchDownloadSheet(controller_, batchScheduledAt(f), f.queueName, this);
    batchSheet_->setAttribute(Qt::WA_DeleteOnClose);
    batchSheet_->setWindowModality(Qt::WindowModal);
    batchSheet_->open();
}

void NewDownloadSheet::refresh()
{
    addButton_->setEnabled(canAdd(urlField_->text()));
}

void NewDownloadSheet::showScheduleRows(bool shown)
{
    if (shown && !scheduleRowsShownOnce_) {
        // The earliest pick is "now" when the rows first appear; a start chosen earlier stays
        // as it is even if the sheet is left open past it.
        scheduleRowsShownOnce_ = true;
        // The blocker keeps the minimum and value changes below from reaching the dateTimeChanged
        // handler, which would otherwise rewrite scheduledAt_ from the picker.
        const QSignalBlocker block(datePicker_);
        const QDateTime now = QDateTime::currentDateTime();
        // If the kept start is already past, the minimum drops to it so the next line is not
        // clamped: a start picked as 11:00 whose rows first appear at 11:30 stays 11:00.
        datePicker_->setMinimumDateTime(std::min(now, EditorRules::pickerDateTime(scheduledAt_)));
        datePicker_->setDateTime(EditorRules::pickerDateTime(scheduledAt_));
    }
    form_->setRowVisible(repeatPicker_, shown);
    form_->setRowVisible(datePicker_, shown);
    form_->setRowVisible(scheduleCaption_, shown);
    // The width is fixed, so only the height follows the rows being shown or hidden.
    adjustSize();
}
