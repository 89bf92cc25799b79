#pragma once

#include <QUrl>
#include <functional>
#include <memory>

class QDBusConnection;

// Opening files with the desktop's handler and showing them in the file manager.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // False when the desktop could not open the file.
    virtual bool open(const QUrl& file) = 0;
    // Shows the file selected in the file manager; no outcome is reported and the caller never
    // waits for the file manager.
    virtual void reveal(const QUrl& file) = 0;
};

std::shared_ptr<DesktopShell> makeDesktopShell();
// The shell on a given session bus; `openUrl` opens files and, when no file manager answers,
// the folder that holds a revealed file.
std::shared_ptr<DesktopShell> makeDesktopShell(const QDBusConnection& bus, std::function<bool(const QUrl&)> openUrl);
