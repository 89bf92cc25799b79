#include "views/batch_download_sheet.h"

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "views/sheet_controls.h"
#include "views/logic/batch_rules.h"
#include "views/logic/text_util.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

using TextUtil::plainLabel;

BatchDownloadSheet::BatchDownloadSheet(AppController& controller, std::optional<tolvern::Date> scheduledAt,
                                       const QString& queueName, QWidget* parent)
    : QDialog(parent), controller_(controller), scheduledAt_(scheduledAt), queueName_(queueName)
{
    setWindowTitle(QStringLiteral("批量添加下载"));
    setAccessibleName(QStringLiteral("批量添加下载"));
    setFixedWidth(620);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    layout->addWidget(SheetControls::heading(QStringLiteral("批量添加下载"), this));
    QLabel* intro = plainLabel(QStringLiteral("每行一个 http 或 https 链接，最多 200 条。重复链接会跳过。"), this);
    SheetControls::makeSecondary(intro);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    editor_ = new QPlainTextEdit(this);
    editor_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor_->setMinimumHeight(260);
    editor_->setPlaceholderText(QStringLiteral("https://example.com/file.zip"));
    editor_->setAccessibleName(QStringLiteral("批量下载链接，每行一条"));
    editor_->setTabChangesFocus(true);
    layout->addWidget(editor_);

    auto* counts = new QHBoxLayout;
    counts->setSpacing(8);
    countLabel_ = plainLabel(QString(), this);
    invalidLabel_ = plainLabel(QString(), this);
    duplicateLabel_ = plainLabel(QString(), this);
    for (QLabel* label : {countLabel_, invalidLabel_, duplicateLabel_}) {
        SheetControls::makeCaptionFont(label);
        counts->addWidget(label);
    }
    SheetControls::makeSecondary(countLabel_);
    SheetControls::setTint(invalidLabel_, StateTint::orange);
    SheetControls::setTint(duplicateLabel_, StateTint::orange);
    counts->addStretch(1);
    layout->addLayout(counts);

    feedbackLabel_ = plainLabel(QString(), this);
    feedbackLabel_->setWordWrap(true);
    layout->addWidget(feedbackLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    closeButton_ = new QPushButton(this);
    addButton_ = new QPushButton(QStringLiteral("加入队列"), this);
    addButton_->setAccessibleName(QStringLiteral("加入队列"));
    SheetControls::makePlainButton(closeButton_);
    SheetControls::makeDefault(addButton_);
    buttons->addWidget(closeButton_);
    buttons->addWidget(addButton_);
    layout->addLayout(buttons);

    connect(editor_, &QPlainTextEdit::textChanged, this, &BatchDownloadSheet::refresh);
    connect(closeButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(addButton_, &QPushButton::clicked, this, &BatchDownloadSheet::addBatch);
    refresh();
}

QString BatchDownloadSheet::text() const
{
    return editor_->toPlainText();
}

void BatchDownloadSheet::addBatch()
{
    const QString current = text();
    const BatchRules::Counts counts = BatchRules::count(current);
    if (counts.lines > BatchRules::kMaxLines) {
        feedback_ = BatchRules::tooManyLinesFeedback();
        refresh();
        return;
    }
    try {
        const int added = controller_.addBatch(current, scheduledAt_, queueName_);
        feedback_ = BatchRules::addedFeedback(counts.lines, added);
        submittedText_ = current;
    } catch (const std::exception& e) {
        feedback_ = tolvern::describe(e);
    }
    refresh();
}

void BatchDownloadSheet::refresh()
{
    const QString current = text();
    const BatchRules::Counts counts = BatchRules::count(current);
    countLabel_->setText(BatchRules::lineCountText(counts));
    invalidLabel_->setText(BatchRules::invalidText(counts));
    invalidLabel_->setVisible(counts.invalid > 0);
    duplicateLabel_->setText(BatchRules::duplicateText(counts));
    duplicateLabel_->setVisible(counts.duplicates > 0);

    feedbackLabel_->setVisible(feedback_.has_value());
    if (feedback_) {
        feedbackLabel_->setText(*feedback_);
        feedbackLabel_->setAccessibleName(*feedback_);
        SheetControls::setTint(feedbackLabel_,
                               BatchRules::isSuccessFeedback(*feedback_) ? StateTint::green : StateTint::red);
    }
    const QString closeTitle = BatchRules::closeTitle(current, submittedText_);
    closeButton_->setText(closeTitle);
    closeButton_->setAccessibleName(closeTitle);
    addButton_->setEnabled(BatchRules::canAdd(counts, current, submittedText_));
}
