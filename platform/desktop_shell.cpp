/*
 * Implements DesktopShell on the freedesktop FileManager1 D-Bus interface, with openUrl as the
 * fallback. open passes the URL straight to openUrl. reveal asks the file manager to select the
 * file, and opens the folder that holds it when the bus is down or the call fails.
 */
#include "desktop_shell.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>

namespace {

class FreedesktopShell final : public DesktopShell {
public:
    FreedesktopShell(const QDBusConnection& bus, std::function<bool(const QUrl&)> openUrl)
        : bus_(bus), openUrl_(std::move(openUrl))
    {
    }

    bool open(const QUrl& file) override { return openUrl_(file); }

    void reveal(const QUrl& file) override
    {
        // Both fallbacks open this folder, so it is computed first: /data/video/a.mkv gives
        // /data/video.
        const QUrl folder = QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath());
        if (!bus_.isConnected()) {
            openUrl_(folder);
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // ShowItems takes a list of URIs and a startup id, left empty here; the 3000 ms timeout
        // bounds how late an error can arrive.
        call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
        // The answer comes on the event loop; the window never waits for the file manager.
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 3000));
        // The watcher is its own context and the lambda holds copies of openUrl and folder, so the
        // fallback still runs if the shell is destroyed first.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [openUrl = openUrl_, folder](QDBusPendingCallWatcher* w) {
                             // No file manager service: open the folder that holds the file.
                             if (w->isError())
                                 openUrl(folder);
                             w->deleteLater();
                         });
    }

private:
    QDBusConnection bus_;
    std::function<bool(const QUrl&)> openUrl_;
};

} // namespace

std::shared_ptr<DesktopShell> makeDesktopShell()
{
    return makeDesktopShell(QDBusConnection::sessionBus(), [](const QUrl& url) { return QDesktopServices::openUrl(url); });
}

std::shared_ptr<DesktopShell> makeDesktopShell(const QDBusConnection& bus, std::function<bool(const QUrl&)> openUrl)
{
    return std::make_shared<FreedesktopShell>(bus, std::move(openUrl));
}
