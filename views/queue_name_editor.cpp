/*
 * Provides an editor for one job's queue name. It looks the job up by id in the controller's
 * current jobs each time it needs it, so a job that has left the list simply disables the editor.
 * The field and the save button are re-judged by EditorRules on every text edit and every
 * jobsChanged. The field is refilled from the job's queue whenever the program shows the widget.
 */
#include "views/queue_name_editor.h"

#include "controller/app_controller.h"
#include "views/sheet_controls.h"
#include "views/logic/editor_rules.h"
#include "views/plain_label.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

QueueNameEditor::QueueNameEditor(const QUuid& jobId, AppController& controller, QWidget* parent)
    : QWidget(parent), jobId_(jobId), controller_(controller)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(TextUtil::plainLabel(QStringLiteral("队列名称"), this));
    field_ = new QLineEdit(this);
    field_->setAccessibleName(QStringLiteral("队列名称"));
    layout->addWidget(field_);
    save_ = new QPushButton(QStringLiteral("保存队列"), this);
    save_->setAccessibleName(QStringLiteral("保存队列"));
    SheetControls::makePlainButton(save_);
    layout->addWidget(save_, 0, Qt::AlignLeft);
    QLabel* caption = TextUtil::plainLabel(QStringLiteral("输入新名称即可建立队列；左侧可独立暂停与继续。"), this);
    caption->setWordWrap(true);
    SheetControls::makeCaptionFont(caption);
    SheetControls::makeSecondary(caption);
    layout->addWidget(caption);

    // A job missing at construction leaves the field empty, and the refresh() at the end of the
    // constructor disables it.
    if (const DownloadRow* row = job())
        field_->setText(EditorRules::currentQueueName(*row));
    // Return is this field's own: it saves even while the button is off and never reaches a
    // default button of the window around the editor.
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textChanged, this, &QueueNameEditor::refresh);
    connect(save_, &QPushButton::clicked, this, &QueueNameEditor::save);
    connect(&controller_, &AppController::jobsChanged, this, &QueueNameEditor::refresh);
    refresh();
}

const DownloadRow* QueueNameEditor::job() const
{
    return EditorRules::jobWithID(controller_.jobs(), jobId_);
}

void QueueNameEditor::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows, such as a window coming back from being minimised, keep what the user
    // typed; only a show made by the program resets the field.
    if (event->spontaneous())
        return;
    if (const DownloadRow* row = job())
        field_->setText(EditorRules::currentQueueName(*row));
}

bool QueueNameEditor::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Accepting the override stops Return from being taken as a shortcut, such as a
            // default button, so it comes back as a key press handled below.
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();
                return false;
            }
            save();
            // Consuming the press keeps the line edit and any surrounding dialog from acting on
            // Return as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QueueNameEditor::save()
{
    // Sends the text even while the button is disabled, as it does for Return; the controller
    // trims and judges the name.
    controller_.setQueue(jobId_, field_->text());
}

void QueueNameEditor::refresh()
{
    const DownloadRow* row = job();
    field_->setEnabled(row && EditorRules::queueFieldEnabled(*row));
    save_->setEnabled(row && EditorRules::queueSaveEnabled(field_->text(), *row));
}
