#pragma once

#include "views/logic/alert_rules.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <optional>

class AppController;

// The alert "下载需要处理" that shows the controller's errorMessage. It opens without blocking
// (never a nested event loop) on the topmost dialog above `window`, one event-loop turn after
// a message appears, and stays on the topmost one: a modal dialog opened while it is open
// takes it along (raised over it), and when the dialog it sits on goes away it moves down to
// the nearest window still shown. While it is open it follows the message (and the recovery button the new
// message calls for), so what is dismissed is what was shown; it goes away when the message is
// cleared elsewhere. Any way of closing it clears the
// message first; a recovery button's folder choice runs one turn later, so a message that the
// choice sets presents the alert anew.
class ErrorAlert : public QObject {
    Q_OBJECT
public:
    ErrorAlert(AppController& controller, QWidget* window);
    ~ErrorAlert() override;

    // The open alert, if any.
    QMessageBox* box() const { return box_; }
    QAbstractButton* recoveryButton() const { return recoveryButton_; }
    QAbstractButton* okButton() const { return okButton_; }

    // The dialog an alert opened now would sit on: the topmost modal dialog, else `window`.
    static QWidget* topmostDialog(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Moves the open alert onto `host`, shown and raised there.
    void moveTo(QWidget* host);
    void messageChanged();
    void queuePresent();
    void present();
    // The recovery button the controller's folder state calls for, read now.
    void updateRecoveryButton();
    void finished(QMessageBox* box);

    AppController& controller_;
    QPointer<QWidget> window_;
    QPointer<QMessageBox> box_;
    QPointer<QAbstractButton> recoveryButton_;
    QPointer<QAbstractButton> okButton_;
    std::optional<AlertRules::RecoveryButton> recovery_;
    bool presentQueued_ = false;
    bool closingForClearedMessage_ = false;
};
