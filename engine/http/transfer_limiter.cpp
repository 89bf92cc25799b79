#include "engine/http/transfer_limiter.h"

#include <algorithm>

namespace tolvern {

TransferLimiter::TransferLimiter(qint64 bytesPerSecond)
    : rate_(std::max<qint64>(0, bytesPerSecond)), last_(Clock::now())
{
    tokens_ = burstLocked();
}

double TransferLimiter::burstLocked() const
{
    // A tenth of a second of traffic, but never less than one network read.
    return std::max(16384.0, double(rate_) / 10.0);
}

void TransferLimiter::refillLocked(Clock::time_point now)
{
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (rate_ <= 0)
        return;
    tokens_ = std::min(burstLocked(), tokens_ + elapsed * double(rate_));
}

void TransferLimiter::update(qint64 bytesPerSecond)
{
    {
        std::lock_guard lock(mutex_);
        refillLocked(Clock::now());
        rate_ = std::max<qint64>(0, bytesPerSecond);
        if (rate_ > 0)
            tokens_ = std::min(tokens_, burstLocked());
        else
            tokens_ = 0;
        ++generation_;
    }
    changed_.notify_all();
}

qint64 TransferLimiter::bytesPerSecond() const
{
    std::lock_guard lock(mutex_);
    return rate_;
}

std::chrono::nanoseconds TransferLimiter::consume(qint64 bytes)
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return std::chrono::nanoseconds(0);
    refillLocked(Clock::now());
    tokens_ -= double(bytes);
    if (tokens_ >= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(qint64(-tokens_ / double(rate_) * 1e9));
}

std::chrono::nanoseconds TransferLimiter::delayFor(qint64 bytes)
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return std::chrono::nanoseconds(0);
    refillLocked(Clock::now());
    const double missing = double(bytes) - tokens_;
    if (missing <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(qint64(missing / double(rate_) * 1e9));
}

std::chrono::nanoseconds TransferLimiter::resumeDelay()
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return std::chrono::nanoseconds(0);
    refillLocked(Clock::now());
    const double quantum = std::min(burstLocked() / 2, 65536.0);
    const double missing = quantum - tokens_;
    if (missing <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(qint64(missing / double(rate_) * 1e9));
}

bool TransferLimiter::acquire(qint64 bytes, std::stop_token stop)
{
    auto wait = consume(bytes);
    while (wait.count() > 0) {
        if (stop.stop_requested())
            return false;
        std::unique_lock lock(mutex_);
        const quint64 seen = generation_;
        changed_.wait_for(lock, stop, wait, [&] { return generation_ != seen; });
        if (stop.stop_requested())
            return false;
        lock.unlock();
        wait = delayFor(0);
    }
    return !stop.stop_requested();
}

} // namespace tolvern
