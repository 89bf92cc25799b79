/*
 * Drives the named test points. reached advances three independent sequences (crash, failure and
 * action) under one mutex. It kills the process when the crash sequence completes; otherwise it
 * runs an armed action or throws an injected failure.
 */
#include "engine/records/test_hooks.h"

#ifdef MORVANE_TEST_HOOKS

#include "engine/values/errors.h"

#include <QStringList>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>
#include <unistd.h>

namespace tolvern::testhooks {

namespace {

struct Sequence {
    QStringList steps;
    int next = 0;

    void arm(const QString& text)
    {
        steps = text.isEmpty() ? QStringList() : text.split(QLatin1Char('>'));
        next = 0;
    }
    // True when this point completes the sequence.
    bool advance(const QString& name)
    {
        // A name that is not the next step is ignored without resetting progress: with "a>b"
        // armed, reaching a, x and then b completes the sequence at b.
        if (next >= steps.size() || steps[next] != name)
            return false;
        ++next;
        return next == steps.size();
    }
};

std::mutex mutex;
bool environmentRead = false;
Sequence crash;
Sequence failure;
Sequence actionPoint;
std::function<void()> action;

} // namespace

void reached(const QString& name)
{
    bool fail = false;
    std::function<void()> run;
    {
        std::lock_guard lock(mutex);
        // The environment is read once, at the first point, and only when no crash sequence is
        // armed; disarm marks it as read, so it never applies afterwards.
        if (!environmentRead) {
            environmentRead = true;
            if (crash.steps.isEmpty())
                crash.arm(qEnvironmentVariable("MORVANE_CRASH_AT"));
        }
        // _exit(137) follows the signal only in case SIGKILL did not end the process.
        if (crash.advance(name)) {
            ::raise(SIGKILL);
            ::_exit(137);
        }
        fail = failure.advance(name);
        if (fail)
            failure.arm({});
        if (actionPoint.advance(name)) {
            actionPoint.arm({});
            run = std::exchange(action, nullptr);
        }
    }
    // The action runs after the lock is released, so it may arm or disarm hooks itself. The
    // failure and the action each fire only once, because each is disarmed when it completes.
    if (run)
        run();
    if (fail)
        throw PosixError(EIO, QStringLiteral("测试注入的失败"), name);
}

void armFailure(const QString& sequence)
{
    std::lock_guard lock(mutex);
    failure.arm(sequence);
}

void armAction(const QString& sequence, std::function<void()> run)
{
    std::lock_guard lock(mutex);
    actionPoint.arm(sequence);
    action = std::move(run);
}

void disarm()
{
    std::lock_guard lock(mutex);
    environmentRead = true;
    crash.arm({});
    failure.arm({});
    actionPoint.arm({});
    action = nullptr;
}

} // namespace tolvern::testhooks

#endif
