/*
 * Lets the user paste many download links, counts them while they type, and passes the whole text
 * to the controller's addBatch. Every edit goes through textEdited, which either recounts at once
 * through refresh or restarts the pause timer so that countLater counts on a worker thread. edits_
 * numbers the edits so that a late count of older text is dropped. addBatch checks the line limit
 * against the live document before submitting, then stores the outcome in feedback_ and the
 * submitted text in submittedText_. showCounts compares the text with submittedText_ to set the
 * close button's title and whether adding is allowed.
 */
#include "views/batch_download_sheet.h"

#include "controller/app_controller.h"
#include "engine/values/errors.h"
#include "views/logic/batch_rules.h"
#include "views/logic/text_util.h"
#include "views/plain_label.h"
#include "views/sheet_controls.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Counting this many characters stays well within one frame; longer texts are counted once
// typing pauses for kPause.
constexpr int kCountAtOnceCharacters = 16384;
// The delay between the last keystroke in a long text and its background count.
constexpr int kPauseMilliseconds = 300;

} // namespace

using TextUtil::plainLabel;

// Builds the layout and connects it. The closing refresh makes the labels and buttons match the
// empty editor before the sheet is first shown.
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
    // Tab moves focus out of the editor instead of inserting a tab character into the link list.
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

    // Single-shot, so countLater runs once for each pause in typing, not repeatedly.
    pause_.setSingleShot(true);
    pause_.setInterval(kPauseMilliseconds);
    connect(&pause_, &QTimer::timeout, this, &BatchDownloadSheet::countLater);
    connect(editor_, &QPlainTextEdit::textChanged, this, &BatchDownloadSheet::textEdited);
    // Closing rejects the dialog; adding never closes it, so several batches can be added in a
    // row.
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
    // The text as it is now, whatever the counts on show were taken from. Its lines are
    // counted paragraph by paragraph, no further than one past the limit.
    int lines = 0;
    // Each block is asked for no more lines than are still needed to exceed the limit. For
    // example, with lines already at kMaxLines, the next block is asked for at most one line,
    // which pushes the total over and ends the loop.
    for (QTextBlock block = editor_->document()->begin(); block.isValid() && lines <= BatchRules::kMaxLines;
         block = block.next())
        lines += BatchRules::lineCountUpTo(block.text(), BatchRules::kMaxLines + 1 - lines);
    // An over-long text is refused before it reaches the controller. The counts are not redrawn
    // and submittedText_ stays as it was.
    if (lines > BatchRules::kMaxLines) {
        feedback_ = BatchRules::tooManyLinesFeedback();
        showFeedback();
        return;
    }
    // The counts shown afterwards come from the same text that was submitted, so the labels and
    // the feedback describe one text.
    const QString current = text();
    const BatchRules::Counts counts = BatchRules::count(current);
    try {
        // A thrown error becomes the feedback instead. submittedText_ then keeps its earlier
        // value, so the same text can be added again.
        const int added = controller_.addBatch(current, scheduledAt_, queueName_);
        feedback_ = BatchRules::addedFeedback(counts.lines, added);
        submittedText_ = current;
    } catch (const std::exception& e) {
        feedback_ = tolvern::describe(e);
    }
    showFeedback();
    // Runs after submittedText_ is set, so the close title and canAdd already see the text as
    // added.
    showCounts(counts, current);
}

void BatchDownloadSheet::textEdited()
{
    // Counted on every change, short texts included, so a background count started for an earlier
    // text is discarded.
    ++edits_;
    // Reads the document's character count, so the text is not copied just to pick a path.
    if (editor_->document()->characterCount() <= kCountAtOnceCharacters) {
        // A pending slow count is no longer needed once the text is short again.
        pause_.stop();
        refresh();
    } else {
        // start restarts a running timer, so the count waits for kPauseMilliseconds after the last
        // keystroke.
        pause_.start();
    }
}

void BatchDownloadSheet::countLater()
{
    const QString current = text();
    // The edit number at the moment the text was taken; it is compared once the count returns.
    const quint64 edits = edits_;
    // The worker thread counts its own copy of the text. The continuation is handed this object as
    // its context, so it runs on this object's thread.
    QtConcurrent::run([current] { return BatchRules::count(current); })
        .then(this, [this, current, edits](const BatchRules::Counts& counts) {
            // A different number means the text changed while it was being counted, and a newer
            // count is due.
            if (edits == edits_)
                showCounts(counts, current);
        });
}

void BatchDownloadSheet::refresh()
{
    const QString current = text();
    showFeedback();
    // Counts on the calling thread, so this is only used for short texts and at construction.
    showCounts(BatchRules::count(current), current);
}

void BatchDownloadSheet::showFeedback()
{
    // The label takes up no space until an add has produced feedback.
    feedbackLabel_->setVisible(feedback_.has_value());
    if (feedback_) {
        feedbackLabel_->setText(*feedback_);
        feedbackLabel_->setAccessibleName(*feedback_);
        // The tint is chosen from the feedback text itself: green for success, red otherwise.
        SheetControls::setTint(feedbackLabel_,
                               BatchRules::isSuccessFeedback(*feedback_) ? StateTint::green : StateTint::red);
    }
}

void BatchDownloadSheet::showCounts(const BatchRules::Counts& counts, const QString& current)
{
    countLabel_->setText(BatchRules::lineCountText(counts));
    invalidLabel_->setText(BatchRules::invalidText(counts));
    invalidLabel_->setVisible(counts.invalid > 0);
    duplicateLabel_->setText(BatchRules::duplicateText(counts));
    duplicateLabel_->setVisible(counts.duplicates > 0);
    // closeTitle compares the current text with the last text that was added.
    const QString closeTitle = BatchRules::closeTitle(current, submittedText_);
    closeButton_->setText(closeTitle);
    closeButton_->setAccessibleName(closeTitle);
    // canAdd takes the counts and the submitted text into account, so an unchanged, already added
    // text can be refused.
    addButton_->setEnabled(BatchRules::canAdd(counts, current, submittedText_));
}
