/*
 * Builds a child environment from scratch, not from the test's: only PATH is copied, HOME and the
 * XDG folders point below home, and both bus addresses name a no-bus socket path that this code
 * never creates, so bus connections in the child fail. The runtime folder is given owner-only
 * access, as XDG_RUNTIME_DIR expects.
 */
#include "program_home.h"

#include <QDir>
#include <QFile>

QProcessEnvironment programEnvironment(const QString& home)
{
    const QDir root(home);
    for (const char* name : {"runtime", "data", "config", "cache"})
        QDir().mkpath(root.filePath(QLatin1String(name)));
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    const QString noBus = QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), noBus);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), noBus);
    return env;
}
