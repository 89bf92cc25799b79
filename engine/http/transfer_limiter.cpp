/*
 * Implements the shared token bucket and the per-connection intake that holds back what the bucket
 * does not grant. Every public TransferLimiter method takes the mutex and refills the bucket for
 * the time passed since last_ before it reads or changes tokens_. A rate of zero or less turns the
 * limit off, and then each method returns at once. LimitedIntake keeps only a count of held bytes
 * and calls grant() and consume() on whichever limiter it is given.
 */
#include "engine/http/transfer_limiter.h"

#include <algorithm>
#include <cmath>

namespace tolvern {

// A negative rate is stored as 0, which means unlimited; tokens_ starts at 0, so the bucket begins
// empty.
TransferLimiter::TransferLimiter(qint64 bytesPerSecond)
    : rate_(std::max<qint64>(0, bytesPerSecond)), last_(Clock::now())
{
}

double TransferLimiter::burstLocked() const
{
    // The bucket's capacity is a fifth of a second of traffic: at 1,000,000 B/s it holds 200,000
    // tokens.
    return double(rate_) / 5.0;
}

void TransferLimiter::refillLocked(Clock::time_point now)
{
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    // No time or negative time adds nothing and keeps last_, so a clock that steps back gains no
    // tokens.
    if (elapsed <= 0)
        return;
    last_ = now;
    // last_ moves on even while unlimited, so time spent without a limit is not credited once a
    // limit is set.
    if (rate_ <= 0)
        return;
    // At 100,000 B/s, 0.05 s adds 5,000 tokens, capped at 20,000; a negative balance (debt) is
    // paid back the same way.
    tokens_ = std::min(burstLocked(), tokens_ + elapsed * double(rate_));
}

void TransferLimiter::update(qint64 bytesPerSecond)
{
    std::lock_guard lock(mutex_);
    // Time already passed is credited at the old rate before the new one takes effect.
    refillLocked(nowLocked());
    rate_ = std::max<qint64>(0, bytesPerSecond);
    // A lower rate shrinks the bucket and drops the excess, but a debt below zero is kept; turning
    // the limit off clears the balance, debt included.
    if (rate_ > 0)
        tokens_ = std::min(tokens_, burstLocked());
    else
        tokens_ = 0;
}

qint64 TransferLimiter::bytesPerSecond() const
{
    std::lock_guard lock(mutex_);
    return rate_;
}

void TransferLimiter::setClock(std::function<Clock::time_point()> now)
{
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
    // Counting restarts from the new clock's now with an empty bucket, so no time measured on the
    // old clock is credited.
    last_ = nowLocked();
    tokens_ = 0;
}

qint64 TransferLimiter::grant(qint64 bytes)
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return bytes;
    refillLocked(nowLocked());
    // Only whole tokens pass, and none while in debt: with 3,500.7 tokens and 10,000 asked, 3,500
    // are granted and 0.7 remains.
    const qint64 granted = std::clamp<qint64>(qint64(std::floor(tokens_)), 0, bytes);
    tokens_ -= double(granted);
    return granted;
}

std::chrono::nanoseconds TransferLimiter::consume(qint64 bytes)
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return std::chrono::nanoseconds(0);
    refillLocked(nowLocked());
    // Unlike grant(), all bytes are taken, and the balance may go negative.
    tokens_ -= double(bytes);
    if (tokens_ >= 0)
        return std::chrono::nanoseconds(0);
    // The wait pays off the debt: -50,000 tokens at 100,000 B/s gives 0.5 s.
    return std::chrono::nanoseconds(qint64(-tokens_ / double(rate_) * 1e9));
}

std::chrono::nanoseconds TransferLimiter::delayFor(qint64 bytes)
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return std::chrono::nanoseconds(0);
    refillLocked(nowLocked());
    const double missing = double(bytes) - tokens_;
    if (missing <= 0)
        return std::chrono::nanoseconds(0);
    // Rounded up, so the bucket surely holds `bytes` once the wait is over.
    return std::chrono::nanoseconds(qint64(std::ceil(missing / double(rate_) * 1e9)));
}

std::chrono::nanoseconds TransferLimiter::resumeDelay()
{
    std::lock_guard lock(mutex_);
    if (rate_ <= 0)
        return std::chrono::nanoseconds(0);
    refillLocked(nowLocked());
    // At 1,000,000 B/s the quantum is 100,000, capped to 65,536; at 10,000 B/s it is 1,000.
    const double quantum = std::min(burstLocked() / 2, 65536.0);
    const double missing = quantum - tokens_;
    if (missing <= 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(qint64(missing / double(rate_) * 1e9));
}

qint64 LimitedIntake::admit(TransferLimiter& limiter, qint64 bytes)
{
    const qint64 granted = limiter.grant(bytes);
    // What the bucket does not grant is added to what is already held.
    held_ += bytes - granted;
    return granted;
}

qint64 LimitedIntake::settle(TransferLimiter& limiter)
{
    if (held_ <= 0)
        return 0;
    const qint64 granted = limiter.grant(held_);
    held_ -= granted;
    return granted;
}

qint64 LimitedIntake::release(TransferLimiter& limiter)
{
    const qint64 bytes = held_;
    // The held bytes pass in full, and the debt this leaves in the bucket holds back later grants
    // for every connection.
    if (bytes > 0)
        limiter.consume(bytes);
    held_ = 0;
    return bytes;
}

long LimitedIntake::readSize(const TransferLimiter& limiter, long normal)
{
    const qint64 rate = limiter.bytesPerSecond();
    if (rate <= 0)
        return normal;
    // At 64,000 B/s a read is 4,000 bytes; at 8,000 B/s, 500 is raised to the 1,024 floor; the
    // result never exceeds `normal` unless `normal` is below 1,024.
    return long(std::clamp<qint64>(rate / 16, 1024, std::max(1024L, normal)));
}

std::chrono::nanoseconds LimitedIntake::askAgainIn(TransferLimiter& limiter)
{
    // Asks for a hundredth of a second's worth, and at least 1 byte.
    return limiter.delayFor(std::max<qint64>(1, limiter.bytesPerSecond() / 100));
}

} // namespace tolvern
