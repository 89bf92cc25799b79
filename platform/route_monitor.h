#pragma once

#include <QObject>
#include <optional>

class QSocketNotifier;

// Whether the network can be used, from the kernel's routing table: usable while a default
// route (IPv4 or IPv6) exists. Listens to the kernel's route, address and link notifications
// (rtnetlink), so every loss and every return is seen whatever manages the network.
class RouteMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~RouteMonitor() override;

    // Opens the notification socket and reports the present state once. False when the
    // kernel's notifications cannot be had; nothing is reported then.
    bool start();
    void stop();

Q_SIGNALS:
    // The first report, then one for every change.
    void usableChanged(bool usable);

private:
    // Reads the routing table now; nullopt when it cannot be read.
    static std::optional<bool> hasDefaultRoute();
    void onNotification();
    void check();

    int socket_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::optional<bool> last_;
};
