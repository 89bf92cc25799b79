/*
 * Checks a simulated flow against a speed limit. pass adds each step's bytes to a per-step total
 * and tracks, per who, the longest gap between steps that carried bytes. begin sets the step a gap
 * is measured from. fault slides a 5 s window over the totals.
 */
#include "support/limited_flow.h"

namespace testsupport {

LimitedFlow::LimitedFlow(qint64 bytesPerSecond, std::chrono::milliseconds step) : rate_(bytesPerSecond), step_(step)
{
}

void LimitedFlow::begin(qsizetype step, int who)
{
    last_[who] = step;
}

void LimitedFlow::pass(qsizetype step, int who, qint64 bytes)
{
    // Grows the totals to reach step; steps never passed stay zero.
    if (qsizetype(passed_.size()) <= step)
        passed_.resize(size_t(step) + 1, 0);
    passed_[size_t(step)] += bytes;
    // Zero or negative passes count in the totals but do not end a wait.
    if (bytes <= 0)
        return;
    const auto last = last_.find(who);
    if (last != last_.end() && step - last->second > longestWait_) {
        longestWait_ = step - last->second;
        longestWho_ = who;
    }
    last_[who] = step;
}

QString LimitedFlow::fault() const
{
    // Window length in steps, e.g. 100 ms steps give 50.
    const qsizetype window = qsizetype(std::chrono::milliseconds(5000) / step_);
    const double limit = double(rate_) * 5;
    qint64 sum = 0;
    for (qsizetype step = 0; step < qsizetype(passed_.size()); ++step) {
        sum += passed_[size_t(step)];
        if (step >= window)
            sum -= passed_[size_t(step - window)];
        const qint64 at = (step + 1) * step_.count();
        if (sum > limit * 1.1)
            return QStringLiteral("%1 bytes in the 5 s before %2 ms, limit %3").arg(sum).arg(at).arg(qint64(limit));
        // Too little is judged only once a whole window has passed, i.e. from step window-1 on.
        if (step >= window - 1 && sum < limit * 0.9)
            return QStringLiteral("only %1 bytes in the 5 s before %2 ms, limit %3").arg(sum).arg(at).arg(qint64(limit));
    }
    if (longestWait_ * step_.count() > 2000)
        return QStringLiteral("%1 waited %2 ms").arg(longestWho_).arg(longestWait_ * step_.count());
    return {};
}

} // namespace testsupport
