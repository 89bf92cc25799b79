#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

// A real Secret Service the test owns: a session bus of its own (no service files, so
// nothing is started behind the test's back) with a gnome-keyring daemon whose login
// keyring is unlocked by a throwaway password. The daemon can be stopped and started again
// on the same keyring files, as a user's keyring is after a crash or a restart.
//
// Point the process at the bus (useBus) before anything in it first touches the session
// bus: both GLib and Qt keep the first session connection for the life of the process. The
// bus and the daemon end with the process.
class PrivateKeyring {
public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Starts the bus and the daemon and waits until the daemon owns the Secret Service's
    // name. On failure answers false and leaves the reason in error().
    bool start();
    // Sets DBUS_SESSION_BUS_ADDRESS of this process to the private bus.
    void useBus() const;
    // Stops the daemon and waits until its name is gone from the bus.
    bool stopKeyring();
    // Starts a new daemon on the same keyring files and waits until it owns the name.
    bool startKeyring();

    QString error() const { return m_error; }
    QByteArray busAddress() const { return m_address; }

private:
    bool nameOwned(bool owned, int ms);
    bool fail(const QString& why);

    QTemporaryDir m_dir;
    // Never deleted: GLib ends a process whose session bus goes away, so the bus lives as
    // long as this process and ends with it.
    QProcess* m_bus = nullptr;
    std::unique_ptr<QProcess> m_keyring;
    QByteArray m_address;
    QString m_connection;
    QString m_error;
};
