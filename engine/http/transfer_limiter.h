#pragma once

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <mutex>

namespace tolvern {

// One token bucket shared by every transfer and connection. The bucket starts empty and holds
// at most a fifth of a second of traffic, so that no window of time (the first included) lets
// much more than the limit through. Transfers ask for bytes before they take them in (grant)
// and get what the bucket holds, part of a network read if need be; callers that account after
// the fact (consume) overdraw it and wait until the debt is paid back. update() applies to
// running transfers at once.
class TransferLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferLimiter(qint64 bytesPerSecond = 0);

    void update(qint64 bytesPerSecond);
    qint64 bytesPerSecond() const;
    bool unlimited() const { return bytesPerSecond() <= 0; }

    // Takes up to `bytes` from the bucket and returns how many may pass now (all of them when
    // unlimited, none while the bucket is empty or in debt).
    qint64 grant(qint64 bytes);

    // Accounts `bytes` just transferred and returns how long the caller should hold off
    // further traffic (zero when within the limit or unlimited).
    std::chrono::nanoseconds consume(qint64 bytes);

    // How long until the bucket holds `bytes` (zero when it does or unlimited).
    std::chrono::nanoseconds delayFor(qint64 bytes);

    // How long a transfer held back by the limit should wait before it goes on: until the
    // bucket has refilled by a useful amount, so that paused connections resume in batches
    // rather than for every network read (zero when unlimited or already there).
    std::chrono::nanoseconds resumeDelay();

    // Tests only: the clock the bucket refills by.
    void setClock(std::function<Clock::time_point()> now);

private:
    void refillLocked(Clock::time_point now);
    double burstLocked() const;
    Clock::time_point nowLocked() const { return now_ ? now_() : Clock::now(); }

    mutable std::mutex mutex_;
    std::function<Clock::time_point()> now_;
    qint64 rate_ = 0;
    double tokens_ = 0;
    Clock::time_point last_;
};

// How one connection takes bytes in under the shared limit. What a network read brings passes
// as far as the bucket grants it and the rest is held; the connection takes no further read
// (its libcurl transfer stays paused) until the held bytes have passed. Connections holding
// bytes ask again in turn, a different one first each pass, so that they share the limit.
class LimitedIntake {
public:
    // A read of `bytes` came in: how many of them pass now. The rest is held.
    qint64 admit(TransferLimiter& limiter, qint64 bytes);
    // Asks for the held bytes again: how many of them pass now.
    qint64 settle(TransferLimiter& limiter);
    // The request ends while bytes are held: they pass at once and the bucket is left in debt
    // for them, to be paid back before anything else passes. Returns how many.
    qint64 release(TransferLimiter& limiter);
    // Forgets the held bytes (the request is dropped, its bytes with it).
    void drop() { held_ = 0; }
    qint64 held() const { return held_; }

    // The size of one network read: small under a low limit, so that what one read brings
    // passes soon, else `normal`.
    static long readSize(const TransferLimiter& limiter, long normal);
    // How long a transfer whose connections hold bytes may wait before it asks again: until
    // the bucket holds a hundredth of a second's worth, so that they go on in batches rather
    // than for every byte (zero when it holds that much now).
    static std::chrono::nanoseconds askAgainIn(TransferLimiter& limiter);

private:
    qint64 held_ = 0;
};

} // namespace tolvern
