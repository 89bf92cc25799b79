#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <map>
#include <vector>

namespace testsupport {

// What passed a speed limit on a simulated clock, step by step, and for whom (a job, a
// request). The rule it must keep: every window of 5 s, the first included, carries within 10%
// of the limit, and nobody under way waits more than 2 s for its next bytes.
class LimitedFlow {
public:
    LimitedFlow(qint64 bytesPerSecond, std::chrono::milliseconds step);

    // `who` is under way from `step` on.
    void begin(qsizetype step, int who);
    void pass(qsizetype step, int who, qint64 bytes);

    // What broke the rule, or an empty text.
    QString fault() const;

private:
    qint64 rate_;
    std::chrono::milliseconds step_;
    std::vector<qint64> passed_;
    std::map<int, qsizetype> last_;
    qsizetype longestWait_ = 0;
    int longestWho_ = -1;
};

} // namespace testsupport
