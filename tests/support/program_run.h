#pragma once

#include <QProcessEnvironment>
#include <QTemporaryDir>

// The environment of a child run of the real program on a fresh home in `home`: its own
// runtime, data, config and cache folders, no display, and no message bus (it finds no
// keychain, so it opens no bridge port that other tests use, and watches no sleep or network
// events).
QProcessEnvironment freshHomeEnvironment(const QTemporaryDir& home);
