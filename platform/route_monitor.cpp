/*
 * Tracks whether the kernel's routing table holds a usable default route, re-reading it whenever
 * the kernel announces a link, address or route change. start() binds a nonblocking rtnetlink
 * socket to those groups and watches it with a QSocketNotifier. Each wake-up drains the socket and
 * calls check(), which dumps the table on a separate blocking socket through hasDefaultRoute().
 * check() emits usableChanged only when the answer differs from last_. A table that cannot be read
 * emits nothing and leaves last_ as it was. The destructor runs stop(), which deletes the notifier
 * before closing the socket.
 */
#include "route_monitor.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One dump of a family's routes; nullopt on any failure.
std::optional<bool> defaultRouteIn(int fd, unsigned char family, quint32 sequence)
{
    // The request is a netlink header followed directly by an rtmsg, zero-filled so that table,
    // prefix and the other selectors are 0; with NLM_F_DUMP this asks for every route of `family`.
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Replies carry this number, so the check further down skips messages for other requests on
    // the same socket (IPv4 uses 1, IPv6 uses 2).
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    bool found = false;
    // A dump may span several datagrams, so receiving repeats until the NLMSG_DONE tagged with
    // `sequence`. alignas keeps the nlmsghdr casts into this buffer aligned.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Only EINTR is retried; the caller's SO_RCVTIMEO expiring, or any other error, fails the
        // whole dump.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return std::nullopt;
        int left = int(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            // A message too short to hold an rtmsg is skipped rather than read past its end.
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                continue;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // A default route that sends packets somewhere (not a blackhole or a refusal).
            if (route->rtm_dst_len == 0 && route->rtm_table != RT_TABLE_LOCAL && route->rtm_type == RTN_UNICAST)
                found = true;
        }
    }
}

} // namespace

RouteMonitor::~RouteMonitor()
{
    stop();
}

std::optional<bool> RouteMonitor::hasDefaultRoute()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return std::nullopt;
    // Bounds each recv to 2 s so a reply that never comes cannot block the calling thread
    // indefinitely.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::optional<bool> v4 = defaultRouteIn(fd, AF_INET, 1);
    // IPv6 is asked only when IPv4 did not show a route; otherwise v6 just repeats v4.
    const std::optional<bool> v6 = v4.value_or(false) ? v4 : defaultRouteIn(fd, AF_INET6, 2);
    ::close(fd);
    // Either family having a route wins. For example, v4 nullopt and v6 true gives true; v4 false
    // and v6 nullopt gives false; only both unreadable gives nullopt.
    if (v4.value_or(false) || v6.value_or(false))
        return true;
    if (!v4 && !v6)
        return std::nullopt;
    return false;
}

bool RouteMonitor::start()
{
    // Already started: no second socket and no new report.
    if (socket_ >= 0)
        return true;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return false;
    }
    socket_ = fd;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &RouteMonitor::onNotification);
    check();
    return true;
}

void RouteMonitor::stop()
{
    // The notifier goes before the descriptor is closed, so it never watches a closed or reused
    // fd.
    delete notifier_;
    notifier_ = nullptr;
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

void RouteMonitor::onNotification()
{
    // Drain the burst (or an overrun, ENOBUFS), then read the table once.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        // Nonblocking, so the loop ends at EAGAIN, end of stream or another error. ENOBUFS
        // (notifications lost) is skipped, because the message contents are never used and the
        // table is re-read whole.
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS)))
            continue;
        break;
    }
    check();
}

void RouteMonitor::check()
{
    const std::optional<bool> usable = hasDefaultRoute();
    // Example: last_ true and a new read of true emits nothing; a read of nullopt neither emits
    // nor clears last_.
    if (!usable || usable == last_)
        return;
    last_ = usable;
    Q_EMIT usableChanged(*usable);
}
