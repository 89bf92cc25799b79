#pragma once

#include "controller/download_row.h"
#include "controller/services.h"
#include "platform/system_events.h"

#include <QByteArray>
#include <QString>

// A plain job with the required fields set.
DownloadRow makeJob(JobState state = JobState::queued, const QString& url = QStringLiteral("https://example.com/a.bin"));

// A job with every optional field set to a non-default value.
DownloadRow makeFullJob();

void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
int permissionsOf(const QString& path); // st_mode & 0777

#include "platform/desktop_shell.h"
#include <QList>

// Records what the controller asks the desktop to open or show.
class FakeDesktopShell : public DesktopShell {
public:
    bool openSucceeds = true;
    QList<QUrl> opened;
    QList<QUrl> revealed;
    bool open(const QUrl& file) override
    {
        opened.append(file);
        return openSucceeds;
    }
    void reveal(const QUrl& file) override { revealed.append(file); }
};

// Counts how often observation starts; the test drives the signals.
class FakeSystemEvents : public SystemEvents {
    Q_OBJECT
public:
    using SystemEvents::SystemEvents;
    void start() override { ++starts; }
    void sleepPrepared() override { ++sleepsPrepared; }
    void stopPathMonitor() override { ++pathMonitorsStopped; }

    static inline int starts = 0;
    static inline int sleepsPrepared = 0;
    static inline int pathMonitorsStopped = 0;
    static inline FakeSystemEvents* last = nullptr;
};

class AppController;
// Authorises `folder` as the download folder (as a user's first choice would).
void authorizeFolder(AppController& controller, const QString& folder);

// Services for controller tests: fake system events, the real clock.
ControllerServices testServices();
