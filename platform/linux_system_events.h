#pragma once

#include "system_events.h"

#include <QDBusUnixFileDescriptor>

// Sleep and wake from logind on the system bus, holding a "delay" inhibitor while awake so
// the machine waits for the pause before sleep to be saved; network reachability from
// QNetworkInformation. Without a system bus or a reachability backend it reports nothing.
class LinuxSystemEvents final : public SystemEvents {
    Q_OBJECT
public:
    using SystemEvents::SystemEvents;
    ~LinuxSystemEvents() override;

    void start() override;
    void sleepPrepared() override;
    void stopPathMonitor() override;

    bool holdsSleepDelay() const { return inhibitor_.isValid(); }

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    void takeSleepDelay();
    void startPathMonitor();

    bool started_ = false;
    QDBusUnixFileDescriptor inhibitor_;
    QMetaObject::Connection reachability_;
};
