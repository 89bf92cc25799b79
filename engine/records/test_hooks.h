#pragma once

// Named points along the crash-safe transactions (record writes, link refreshes, journal
// replays). Only test builds define MORVANE_TEST_HOOKS: there a point may stop the process
// outright or make the step fail, so tests can check what a crash or an I/O error at that
// moment leaves behind. In every other build the points compile to nothing.

#ifdef MORVANE_TEST_HOOKS

#include <QString>
#include <functional>

namespace tolvern::testhooks {

// Called at each point. Kills the process (SIGKILL) when the armed crash sequence completes
// here, throws PosixError(EIO) when the armed failure sequence completes here.
void reached(const QString& name);

// A sequence "a>b>c" completes at the point c, reached after a and b in this order. The crash
// sequence is read from the environment variable MORVANE_CRASH_AT at the first point.
void armFailure(const QString& sequence);
// Runs `action` (on the thread that reaches the point) when the sequence completes.
void armAction(const QString& sequence, std::function<void()> action);
void disarm();

} // namespace tolvern::testhooks

#define MORVANE_CRASH_POINT(name) ::tolvern::testhooks::reached(name)

#else

#define MORVANE_CRASH_POINT(name) static_cast<void>(0)

#endif
