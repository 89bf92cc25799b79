#pragma once

#include "engine/values/date.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <functional>

class AppController;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QTimer;
struct DownloadRow;

// A job's scheduled start and daily or weekly repeat. The switch and date are the editor's own
// from the moment it is built (a change made elsewhere does not reset them), except that after
// each of its own calls they follow the job again, so a refused or rolled-back change never
// looks saved. A typed date is saved when editing finishes, a picked one at once, a stepped
// one when the steps settle, and a pending one before the editor is hidden or destroyed;
// never per keystroke.
class ScheduleEditor : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<tolvern::Date()>;
    // `clock` defaults to the system time.
    ScheduleEditor(const QUuid& jobId, AppController& controller, QWidget* parent = nullptr, Clock clock = {});
    ~ScheduleEditor() override;

    QUuid jobId() const { return jobId_; }
    bool scheduleEnabled() const { return enabled_; }
    tolvern::Date date() const { return date_; }

    QComboBox* repeatPicker() const { return repeat_; }
    QCheckBox* scheduleSwitch() const { return switch_; }
    QDateTimeEdit* datePicker() const { return datePicker_; }
    QLabel* caption() const { return caption_; }
    // How long spin steps must pause before the date is saved.
    static constexpr int kStepSettleMs = 600;

public Q_SLOTS:
    // Saves a date the user changed and has not saved yet.
    void saveDate();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void pickRepeat(int index);
    void switchToggled(bool on);
    void turnOn();
    void followJob();
    void showDate();
    void refresh();
    const DownloadRow* job() const;

    const QUuid jobId_;
    AppController& controller_;
    // The editor may outlive the controller at shutdown; a pending date is then dropped.
    QPointer<AppController> alive_;
    Clock clock_;
    bool enabled_ = false;
    tolvern::Date date_;
    bool dateEdited_ = false;

    QComboBox* repeat_;
    QCheckBox* switch_;
    QDateTimeEdit* datePicker_;
    QLabel* caption_;
    QTimer* settle_;
};
