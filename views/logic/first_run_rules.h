#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// The first-run and folder-recovery sheet as values, derived from the controller's folder
// state on every redraw.
namespace FirstRunRules {

enum class State { firstRun, recoveryPending, originalRestored, newDefaultSet };

struct Inputs {
    bool recoveryFlow = false;
    bool directoryRecoveryRequired = false;
    std::optional<QUrl> originalDirectory;
    std::optional<QUrl> directory;
    QString directoryRecoveryMessage;
    bool hasPairingToken = false;
};

struct View {
    State state = State::firstRun;
    QString symbol;
    QString title;
    QString message;
    QString locationLabel;
    QString locationValue;
    // The path shown, or empty text when no folder is known.
    QString locationTooltip;
    bool folderButtonShown = false;
    QString folderButtonTitle;
    // chooseDirectory's flag when the folder button is pressed.
    bool useNewDefault = false;
    bool pairingShown = false;
    QString pairingValue;
    bool copyEnabled = false;
    QString bottomTitle;
    bool bottomEnabled = true;
    // Escape and the window's close button; first run is held open until a folder exists.
    bool closable = true;
};

State stateOf(const Inputs& in);
View viewOf(const Inputs& in);

} // namespace FirstRunRules
