#pragma once

#include "views/batch_download_sheet.h"
#include "views/logic/new_download_rules.h"

#include <QDialog>
#include <QPointer>

class AppController;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// One link added by hand, with an optional name, queue, kind and scheduled start. A
// successful add closes the sheet; a refusal goes to the controller's errorMessage (the main
// window's alert) and the sheet stays open with everything entered.
class NewDownloadSheet : public QDialog {
    Q_OBJECT
public:
    explicit NewDownloadSheet(AppController& controller, QWidget* parent = nullptr);

    // The form as entered so far.
    NewDownloadRules::Form form() const;

    QLineEdit* urlField() const { return urlField_; }
    QLineEdit* titleField() const { return titleField_; }
    QLineEdit* queueField() const { return queueField_; }
    QComboBox* kindPicker() const { return kindPicker_; }
    QCheckBox* scheduleSwitch() const { return scheduleSwitch_; }
    QComboBox* repeatPicker() const { return repeatPicker_; }
    QDateTimeEdit* datePicker() const { return datePicker_; }
    QPushButton* batchButton() const { return batchButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* addButton() const { return addButton_; }
    // The batch sheet while it is open on top of this one.
    BatchDownloadSheet* batchSheet() const { return batchSheet_; }

public Q_SLOTS:
    void add();
    void showBatch();

private:
    void refresh();
    void showScheduleRows(bool shown);

    AppController& controller_;
    tolvern::Date scheduledAt_;
    bool scheduleRowsShownOnce_ = false;

    QFormLayout* form_;
    QLineEdit* urlField_;
    QLineEdit* titleField_;
    QLineEdit* queueField_;
    QComboBox* kindPicker_;
    QCheckBox* scheduleSwitch_;
    QComboBox* repeatPicker_;
    QDateTimeEdit* datePicker_;
    QLabel* scheduleCaption_;
    QPushButton* batchButton_;
    QPushButton* cancelButton_;
    QPushButton* addButton_;
    QPointer<BatchDownloadSheet> batchSheet_;
};
