#pragma once

#include "system_events.h"

#include <QDBusUnixFileDescriptor>

class RouteMonitor;

// Sleep and wake from logind on the system bus, holding a "delay" inhibitor while awake so
// the machine waits for the pause before sleep to be saved; network reachability from the
// kernel's routing table (QNetworkInformation where that cannot be read). Without a system bus
// it reports no sleep and wake.
class LinuxSystemEvents final : public SystemEvents {
    Q_OBJECT
public:
    using SystemEvents::SystemEvents;
    ~LinuxSystemEvents() override;

    void start() override;
    void sleepPrepared() override;
    void stopPathMonitor() override;

    bool holdsSleepDelay() const { return inhibitor_.isValid(); }

Q_SIGNALS:
    // The delay before sleep was let go (the machine may sleep from now on).
    void sleepDelayReleased();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    void takeSleepDelay();
    void startPathMonitor();

    bool started_ = false;
    QDBusUnixFileDescriptor inhibitor_;
    QMetaObject::Connection reachability_;
    RouteMonitor* routes_ = nullptr;
};
