/*
 * Shows the controller's error message in a message box and keeps it current and on the right
 * window. A new message is presented one event-loop turn later through a single queued call. While
 * the box is open, an application-wide event filter moves it when modal dialogs open or windows it
 * sits on hide. Message changes update it in place, a cleared message closes it, and finishing it
 * clears the message and may schedule a folder choice.
 */
#include "views/error_alert.h"

#include "controller/app_controller.h"
#include "views/logic/text_util.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

ErrorAlert::ErrorAlert(AppController& controller, QWidget* window)
    : QObject(window), controller_(controller), window_(window)
{
    connect(&controller_, &AppController::errorMessageChanged, this, &ErrorAlert::messageChanged);
    // A message already set at construction is shown too, not only later changes.
    if (controller_.errorMessage())
        queuePresent();
}

ErrorAlert::~ErrorAlert()
{
    if (box_) {
        // Disconnecting first keeps the destroyed handler from queuing another presentation while
        // the alert itself is going away.
        box_->disconnect(this);
        delete box_;
    }
}

QWidget* ErrorAlert::topmostDialog(QWidget* window)
{
    QWidget* top = QApplication::activeModalWidget();
    // An alert already open is not a place for another one.
    while (top && qobject_cast<QMessageBox*>(top) && top->parentWidget())
        top = top->parentWidget()->window();
    if (top && top->isVisible())
        return top;
    return window;
}

bool ErrorAlert::eventFilter(QObject* watched, QEvent* event)
{
    const bool shown = event->type() == QEvent::Show;
    // Spontaneous events come from the window system, not from dialogs the application opens or
    // closes. Every path returns false, so the watched widget still gets its event.
    if ((!shown && event->type() != QEvent::Hide) || event->spontaneous() || !box_ || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget == box_ || !widget->isWindow())
        return false;
    if (shown) {
        // Another alert or confirmation is no place for this one. The dialog is not on screen
        // yet when told it shows: the alert follows once it is.
        if (qobject_cast<QDialog*>(widget) && !qobject_cast<QMessageBox*>(widget) && widget->isModal()) {
            QMetaObject::invokeMethod(
                this,
                [this, dialog = QPointer<QWidget>(widget)] {
                    if (box_ && dialog && dialog->isVisible())
                        moveTo(dialog);
                },
                Qt::QueuedConnection);
        }
    } else if (widget == box_->parentWidget() && widget != window_) {
        // The host is hiding: use the first visible window below it, else `window_`.
        QWidget* host = window_;
        for (QWidget* below = widget->parentWidget(); below; below = below->parentWidget()) {
            below = below->window();
            if (below->isVisible()) {
                host = below;
                break;
            }
        }
        moveTo(host);
    }
    return false;
}

void ErrorAlert::moveTo(QWidget* host)
{
    if (!host || box_->parentWidget() == host)
        return;
    // Reparenting hides a widget, so the box is shown, raised and activated again; the current
    // flags keep it a dialog window.
    box_->setParent(host, box_->windowFlags());
    box_->setWindowModality(Qt::WindowModal);
    box_->show();
    box_->raise();
    box_->activateWindow();
}

void ErrorAlert::messageChanged()
{
    const std::optional<QString>& message = controller_.errorMessage();
    if (!box_) {
        if (message)
            queuePresent();
        return;
    }
    if (message) {
        box_->setInformativeText(*message);
        // A new message may come with a folder to repair: offer what it needs now.
        updateRecoveryButton();
        return;
    }
    // Tells finished() that the message is already gone and must not be cleared again.
    closingForClearedMessage_ = true;
    box_->done(QDialog::Rejected);
    closingForClearedMessage_ = false;
}

void ErrorAlert::queuePresent()
{
    // Several changes in one turn give a single presentation.
    if (presentQueued_)
        return;
    presentQueued_ = true;
    QTimer::singleShot(0, this, &ErrorAlert::present);
}

void ErrorAlert::present()
{
    presentQueued_ = false;
    const std::optional<QString>& message = controller_.errorMessage();
    // A box may have opened, or the message been cleared, since the call was queued.
    if (box_ || !message)
        return;

    auto* box = new QMessageBox(topmostDialog(window_));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(box->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(AlertRules::alertTitle());
    // No window manager draws the title on every desktop, so it heads the content too.
    box->setTextFormat(Qt::PlainText);
    box->setText(AlertRules::alertTitle());
    box->setInformativeText(*message);
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
        // Long messages (paths, links) read better wide than as a narrow column.
        informative->setMinimumWidth(360);
    }
    box->setAccessibleName(AlertRules::alertTitle());

    box_ = box;
    recovery_.reset();
    recoveryButton_ = nullptr;
    updateRecoveryButton();
    QPushButton* ok = box->addButton(QStringLiteral("好"), QMessageBox::RejectRole);
    ok->setAccessibleName(QStringLiteral("好"));
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    okButton_ = ok;

    connect(box, &QDialog::finished, this, [this, box] { finished(box); });
    // The dialog under the alert may go away (and take the alert with it) before anyone
    // answered: show the message again on what is left.
    connect(box, &QObject::destroyed, this, [this] {
        box_ = nullptr;
        qApp->removeEventFilter(this);
        if (controller_.errorMessage())
            queuePresent();
    });
    // Dialogs opened or closed while it is open move it.
    qApp->installEventFilter(this);
    box->open();
}

void ErrorAlert::updateRecoveryButton()
{
    const std::optional<AlertRules::RecoveryButton> wanted = AlertRules::alertRecoveryButton(
        controller_.taskDirectoryRecovery(), controller_.directoryRecoveryRequired(), controller_.originalDirectory());
    // Keeps an identical button instead of removing and recreating it on every message change.
    if (recoveryButton_ && wanted == recovery_)
        return;
    if (recoveryButton_) {
        box_->removeButton(recoveryButton_);
        delete recoveryButton_.data();
    }
    recovery_ = wanted;
    if (!recovery_)
        return;
    QPushButton* button = box_->addButton(TextUtil::escapeMnemonic(recovery_->title), QMessageBox::AcceptRole);
    button->setAccessibleName(recovery_->title);
    // Not auto-default, so Enter keeps choosing OK.
    button->setAutoDefault(false);
    recoveryButton_ = button;
}

void ErrorAlert::finished(QMessageBox* box)
{
    if (box != box_)
        return;
    const bool recover = recoveryButton_ && box->clickedButton() == recoveryButton_;
    const std::optional<AlertRules::RecoveryButton> recovery = recovery_;
    // box_ is cleared before the message, so the messageChanged this triggers neither closes this
    // box nor queues another.
    box_ = nullptr;
    recoveryButton_ = nullptr;
    okButton_ = nullptr;
    box->disconnect(this);
    qApp->removeEventFilter(this);
    if (!closingForClearedMessage_)
        controller_.clearErrorMessage();
    if (recover && recovery) {
        QPointer<AppController> controller(&controller_);
        // Runs a turn later, after this box is gone, so an error the choice raises presents a
        // fresh alert; the QPointer covers a controller deleted meanwhile.
        QTimer::singleShot(0, &controller_, [controller, recovery] {
            if (controller)
                controller->chooseDirectory(recovery->recovering, recovery->useNewDefault);
        });
    }
}
