#pragma once

#include <QUrl>
#include <memory>

// Opening files with the desktop's handler and showing them in the file manager.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // False when the desktop could not open the file.
    virtual bool open(const QUrl& file) = 0;
    // Shows the file selected in the file manager; no outcome is reported.
    virtual void reveal(const QUrl& file) = 0;
};

std::shared_ptr<DesktopShell> makeDesktopShell();
