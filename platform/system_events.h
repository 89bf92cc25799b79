#pragma once

#include <QObject>

// Sleep, wake and network-path reports from the system. start() begins observing (once);
// a layer that cannot observe something reports nothing about it.
class SystemEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SystemEvents() override = default;

    virtual void start() = 0;
    // Called once the pause before sleep has been saved; lets the system go to sleep.
    virtual void sleepPrepared() {}
    // Stops network-path reports (teardown of the controller).
    virtual void stopPathMonitor() {}

Q_SIGNALS:
    void willSleep();
    void didWake();
    // A path report: usable = the network can be used now.
    void pathUpdated(bool usable);
};

// Reports nothing; the controller then assumes the network is up and the machine awake.
class SilentSystemEvents : public SystemEvents {
    Q_OBJECT
public:
    using SystemEvents::SystemEvents;
    void start() override {}
};
