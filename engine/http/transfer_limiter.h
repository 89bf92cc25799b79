#pragma once

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tolvern {

// One token bucket shared by every transfer and connection. Data is accounted after it has
// arrived; a transfer that overdraws the bucket waits until the debt is paid back, so the
// long-run rate stays at the limit. update() applies to running transfers at once.
class TransferLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferLimiter(qint64 bytesPerSecond = 0);

    void update(qint64 bytesPerSecond);
    qint64 bytesPerSecond() const;
    bool unlimited() const { return bytesPerSecond() <= 0; }

    // Accounts `bytes` just transferred and returns how long the caller should hold off
    // further traffic (zero when within the limit or unlimited).
    std::chrono::nanoseconds consume(qint64 bytes);

    // How long until `bytes` more could pass without overdrawing (zero when unlimited).
    std::chrono::nanoseconds delayFor(qint64 bytes);

    // How long a transfer held back by the limit should wait before it goes on: until the
    // bucket has refilled by a useful amount, so that paused connections resume in batches
    // rather than for every network read (zero when unlimited or already there).
    std::chrono::nanoseconds resumeDelay();

    // Accounts `bytes` and sleeps the returned delay; a rate change or a stop wakes it early.
    // Returns false when stopped.
    bool acquire(qint64 bytes, std::stop_token stop = {});

private:
    void refillLocked(Clock::time_point now);
    double burstLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    qint64 rate_ = 0;
    double tokens_ = 0;
    Clock::time_point last_;
    quint64 generation_ = 0;
};

} // namespace tolvern
