#pragma once

#include <QProcessEnvironment>
#include <QString>

// The environment for the real program started by a test: a private home below `home` with
// its own data, config, cache and runtime folders (created here), and no message bus, so the
// program touches neither the test run's keyring nor the bridge port other tests use, and
// watches no sleep or network events. Only PATH is taken from the test's environment; the
// caller adds the platform (QT_QPA_PLATFORM, DISPLAY).
QProcessEnvironment programEnvironment(const QString& home);
