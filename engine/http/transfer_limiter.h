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

    // How long until grant() has something to give again (zero when it has or unlimited).
    std::chrono::nanoseconds nextGrant();

    // Accounts `bytes` just transferred and returns how long the caller should hold off
    // further traffic (zero when within the limit or unlimited).
    std::chrono::nanoseconds consume(qint64 bytes);

    // How long until `bytes` more could pass without overdrawing (zero when unlimited).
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

} // namespace tolvern
