#include "desktop_shell.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>

namespace {

class FreedesktopShell final : public DesktopShell {
public:
    bool open(const QUrl& file) override { return QDesktopServices::openUrl(file); }

    void reveal(const QUrl& file) override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
            call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
            const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
            if (reply.type() == QDBusMessage::ReplyMessage)
                return;
        }
        // No file manager service: open the folder that holds the file.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath()));
    }
};

} // namespace

std::shared_ptr<DesktopShell> makeDesktopShell()
{
    return std::make_shared<FreedesktopShell>();
}
