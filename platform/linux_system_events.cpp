/*
 * Turns logind's D-Bus signals and the state of the network into SystemEvents signals. A
 * sleep-delay lock gives willSleep observers time before suspend. Network usability comes from the
 * routing-table monitor, or from QNetworkInformation reachability when that monitor cannot start.
 * start runs once, and the delay is taken again after each wake because it is given up before each
 * sleep.
 */
#include "linux_system_events.h"

#include "route_monitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QNetworkInformation>

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kLogin1Manager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

LinuxSystemEvents::~LinuxSystemEvents()
{
    stopPathMonitor();
}

void LinuxSystemEvents::start()
{
    if (started_)
        return;
    started_ = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    // The delay is taken only when the PrepareForSleep subscription succeeds, since without it
    // nothing would ever release the delay.
    if (bus.isConnected()
        && bus.connect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(onPrepareForSleep(bool)))) {
        takeSleepDelay();
    }
    startPathMonitor();
}

void LinuxSystemEvents::takeSleepDelay()
{
    if (inhibitor_.isValid())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("Inhibit"));
    // logind's Inhibit takes what, who, why and mode; a "delay" lock holds sleep back until the
    // returned descriptor is closed or logind's delay timeout passes.
    call << QStringLiteral("sleep") << QStringLiteral("Morvane") << QStringLiteral("保存下载状态")
         << QStringLiteral("delay");
    // Asked without blocking: the answer arrives on the event loop.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // A descriptor already held is kept, so only the first valid answer counts.
        if (reply.isValid() && !inhibitor_.isValid())
            inhibitor_ = reply.value();
        w->deleteLater();
    });
}

void LinuxSystemEvents::onPrepareForSleep(bool sleeping)
{
    if (sleeping) {
        Q_EMIT willSleep();
        // Observers that do not confirm still let the machine sleep.
        sleepPrepared();
    } else {
        // A new delay is requested on wake because sleepPrepared gave up the previous one.
        takeSleepDelay();
        Q_EMIT didWake();
    }
}

void LinuxSystemEvents::sleepPrepared()
{
    // Closing our copy of the descriptor releases the delay.
    if (!inhibitor_.isValid())
        return;
    inhibitor_ = QDBusUnixFileDescriptor();
    Q_EMIT sleepDelayReleased();
}

void LinuxSystemEvents::startPathMonitor()
{
    // The routing table tells every loss and return, with or without a network manager.
    routes_ = new RouteMonitor(this);
    connect(routes_, &RouteMonitor::usableChanged, this, &SystemEvents::pathUpdated);
    // When the route monitor starts, it is the only source; otherwise it is deleted and Qt's
    // network-information backend is tried.
    if (routes_->start())
        return;
    delete routes_;
    routes_ = nullptr;
    if (!QNetworkInformation::loadDefaultBackend()
        && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return;
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info || !info->supports(QNetworkInformation::Feature::Reachability))
        return;
    auto report = [this](QNetworkInformation::Reachability r) {
        switch (r) {
        case QNetworkInformation::Reachability::Disconnected:
            Q_EMIT pathUpdated(false);
            break;
        // Local and Site count as usable, while Unknown reports nothing, so the last known state
        // stands.
        case QNetworkInformation::Reachability::Local:
        case QNetworkInformation::Reachability::Site:
        case QNetworkInformation::Reachability::Online:
            Q_EMIT pathUpdated(true);
            break;
        case QNetworkInformation::Reachability::Unknown:
            break;
        }
    };
    reachability_ = connect(info, &QNetworkInformation::reachabilityChanged, this, report);
    // The current state is reported once right away, since reachabilityChanged fires only on later
    // changes.
    report(info->reachability());
}

void LinuxSystemEvents::stopPathMonitor()
{
    if (reachability_)
        disconnect(reachability_);
    reachability_ = {};
    if (routes_)
        routes_->stop();
}
