#pragma once

#include "views/logic/first_run_rules.h"

#include <QDialog>

class AppController;
class ElidedLabel;
class QFormLayout;
class QLabel;
class QPushButton;

// Asks a new user for the download folder and shows whether the browser pairing code exists
// (first run), or explains a folder grant that could not be restored and offers to recover it
// (recovery). The mode is fixed when the sheet is built. A first run cannot be closed until a
// download folder is set.
class FirstRunSheet : public QDialog {
    Q_OBJECT
public:
    FirstRunSheet(AppController& controller, bool recoveryFlow, QWidget* parent = nullptr);

    bool recoveryFlow() const { return recoveryFlow_; }
    FirstRunRules::View view() const;

    // The symbol name of the state icon is the label's "symbol" property.
    QLabel* iconLabel() const { return icon_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    QLabel* locationCaption() const { return locationCaption_; }
    ElidedLabel* locationValue() const { return location_; }
    QPushButton* folderButton() const { return folderButton_; }
    QPushButton* pairingValue() const { return pairingValue_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* bottomButton() const { return bottomButton_; }

public Q_SLOTS:
    void reject() override;

private:
    void refresh();
    void chooseFolder();

    AppController& controller_;
    const bool recoveryFlow_;

    QLabel* icon_;
    QLabel* title_;
    QLabel* message_;
    QFormLayout* form_;
    QLabel* locationCaption_;
    ElidedLabel* location_;
    QPushButton* folderButton_;
    QPushButton* pairingValue_;
    QPushButton* copyButton_;
    QPushButton* bottomButton_;
};
