#pragma once

#include <QUuid>
#include <QWidget>

class AppController;
class QLabel;
class QLineEdit;
class QPushButton;
struct DownloadRow;

// Moves a job into a named queue (a new name makes a new queue). The field starts as the job's
// queue each time it comes into view and is then the user's; Return in it and "保存队列" pass
// the name as typed to the controller, which trims and judges it.
class QueueNameEditor : public QWidget {
    Q_OBJECT
public:
    QueueNameEditor(const QUuid& jobId, AppController& controller, QWidget* parent = nullptr);

    QUuid jobId() const { return jobId_; }
    QLineEdit* field() const { return field_; }
    QPushButton* saveButton() const { return save_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void save();
    void refresh();
    const DownloadRow* job() const;

    const QUuid jobId_;
    AppController& controller_;
    QLineEdit* field_;
    QPushButton* save_;
};
