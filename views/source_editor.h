#pragma once

#include <QUuid>
#include <QWidget>

class AppController;
class QLabel;
class QLineEdit;
class QPushButton;
struct DownloadRow;

// Replaces the expired link of a paused or failed job. The controller verifies the new link
// (in the background when there is progress to check) and reports any refusal through its
// errorMessage; the field is emptied when the attempt ends, whatever its outcome. The editor
// may be deleted while a check runs: it only follows the controller's refreshingSources.
class SourceEditor : public QWidget {
    Q_OBJECT
public:
    SourceEditor(const QUuid& jobId, AppController& controller, QWidget* parent = nullptr);

    QUuid jobId() const { return jobId_; }
    QLabel* hint() const { return hint_; }
    QLabel* fieldLabel() const { return fieldLabel_; }
    QLineEdit* field() const { return field_; }
    QPushButton* verifyButton() const { return verify_; }
    QLabel* caption() const { return caption_; }

public Q_SLOTS:
    void verify();

private:
    void refresh();
    void refreshingChanged();
    const DownloadRow* job() const;

    const QUuid jobId_;
    AppController& controller_;
    // An attempt of this editor is under way; the field is emptied when it ends.
    bool waiting_ = false;

    QLabel* hint_;
    QLabel* fieldLabel_;
    QLineEdit* field_;
    QPushButton* verify_;
    QLabel* caption_;
};
