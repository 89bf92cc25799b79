#pragma once

#include <QObject>

// Process-wide requests that any window may answer.
class AppSignals : public QObject {
    Q_OBJECT
public:
    static AppSignals& instance();

Q_SIGNALS:
    // "新建下载…" from the menu: the main window opens its new-download sheet.
    void addDownloadRequested();

private:
    AppSignals() = default;
};
