#pragma once

#include "engine/values/date.h"

#include "views/logic/batch_rules.h"

#include <QDialog>
#include <QTimer>
#include <optional>

class AppController;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// Many links at once, one per line. The outcome of an add is shown inside the sheet, which
// stays open so that more can be added; the close button reads "完成" once the current text
// was added.
class BatchDownloadSheet : public QDialog {
    Q_OBJECT
public:
    BatchDownloadSheet(AppController& controller, std::optional<tolvern::Date> scheduledAt, const QString& queueName,
                       QWidget* parent = nullptr);

    std::optional<tolvern::Date> scheduledAt() const { return scheduledAt_; }
    QString queueName() const { return queueName_; }
    QString text() const;
    const std::optional<QString>& feedback() const { return feedback_; }
    const std::optional<QString>& submittedText() const { return submittedText_; }

    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    QLabel* countLabel() const { return countLabel_; }
    QLabel* invalidLabel() const { return invalidLabel_; }
    QLabel* duplicateLabel() const { return duplicateLabel_; }
    QLabel* feedbackLabel() const { return feedbackLabel_; }

public Q_SLOTS:
    void addBatch();

private:
    // A short text is counted at every edit; a long one once typing pauses, off the main
    // thread, so a keystroke costs the same whatever the text's length.
    void textEdited();
    void countLater();
    void refresh();
    void showCounts(const BatchRules::Counts& counts, const QString& text);
    void showFeedback();

    AppController& controller_;
    const std::optional<tolvern::Date> scheduledAt_;
    const QString queueName_;
    std::optional<QString> feedback_;
    std::optional<QString> submittedText_;
    QTimer pause_;
    // Counts once the edits stop; a count of an older text is dropped.
    quint64 edits_ = 0;

    QPlainTextEdit* editor_;
    QLabel* countLabel_;
    QLabel* invalidLabel_;
    QLabel* duplicateLabel_;
    QLabel* feedbackLabel_;
    QPushButton* closeButton_;
    QPushButton* addButton_;
};
