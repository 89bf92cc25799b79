/*
 * Builds the link-replacement form for one job and keeps it in step with the controller. refresh
 * asks EditorRules::sourceView what to show, given the job, the field's text and whether this
 * job's source is being refreshed. It reruns on every edit, jobsChanged and
 * refreshingSourcesChanged. verify sets waiting_ and hands the trimmed link to the controller;
 * refreshingChanged empties the field once the job leaves refreshingSources.
 */
#include "views/source_editor.h"

#include "controller/app_controller.h"
#include "views/sheet_controls.h"
#include "views/logic/editor_rules.h"
#include "views/plain_label.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using TextUtil::plainLabel;

SourceEditor::SourceEditor(const QUuid& jobId, AppController& controller, QWidget* parent)
    : QWidget(parent), jobId_(jobId), controller_(controller)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    hint_ = plainLabel(EditorRules::mediaHint(), this);
    hint_->setWordWrap(true);
    SheetControls::makeCaptionFont(hint_);
    SheetControls::makeSecondary(hint_);
    layout->addWidget(hint_);
    fieldLabel_ = plainLabel(QString(), this);
    layout->addWidget(fieldLabel_);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(QStringLiteral("https://…"));
    layout->addWidget(field_);
    verify_ = new QPushButton(this);
    SheetControls::makePlainButton(verify_);
    layout->addWidget(verify_, 0, Qt::AlignLeft);
    caption_ = plainLabel(QString(), this);
    caption_->setWordWrap(true);
    SheetControls::makeCaptionFont(caption_);
    SheetControls::makeSecondary(caption_);
    layout->addWidget(caption_);

    connect(field_, &QLineEdit::textChanged, this, &SourceEditor::refresh);
    connect(verify_, &QPushButton::clicked, this, &SourceEditor::verify);
    connect(&controller_, &AppController::jobsChanged, this, &SourceEditor::refresh);
    connect(&controller_, &AppController::refreshingSourcesChanged, this, &SourceEditor::refreshingChanged);
    refresh();
}

const DownloadRow* SourceEditor::job() const
{
    return EditorRules::jobWithID(controller_.jobs(), jobId_);
}

void SourceEditor::verify()
{
    // An empty field, or a check already running for this job, does nothing.
    if (field_->text().isEmpty() || controller_.refreshingSources().contains(jobId_))
        return;
    const QString link = field_->text().trimmed();
    waiting_ = true;
    controller_.replaceSource(jobId_, link);
    // A refusal before any work started ends the attempt at once.
    refreshingChanged();
}

void SourceEditor::refreshingChanged()
{
    // Only the editor that started the attempt empties its field. An attempt begun elsewhere for
    // the same job leaves this field's text alone.
    if (waiting_ && !controller_.refreshingSources().contains(jobId_)) {
        waiting_ = false;
        field_->clear();
    }
    refresh();
}

void SourceEditor::refresh()
{
    const DownloadRow* row = job();
    // When the job is gone, the whole editor is disabled and keeps its last contents.
    if (!row) {
        setEnabled(false);
        return;
    }
    const EditorRules::SourceView v =
        EditorRules::sourceView(*row, field_->text(), controller_.refreshingSources().contains(jobId_));
    hint_->setVisible(v.hintShown);
    // The label, field, button and caption are shown or hidden together.
    for (QWidget* w : std::initializer_list<QWidget*>{fieldLabel_, field_, verify_, caption_})
        w->setVisible(v.fieldShown);
    fieldLabel_->setText(v.fieldLabel);
    // Accessible names follow the visible texts, which change with the job's state.
    field_->setAccessibleName(v.fieldLabel);
    verify_->setText(v.buttonTitle);
    verify_->setAccessibleName(v.buttonTitle);
    verify_->setEnabled(v.buttonEnabled);
    caption_->setText(v.caption);
}
