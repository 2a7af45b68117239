#include "platform/FileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace platform {

namespace {

const char kService[] = "org.freedesktop.FileManager1";

// The freedesktop file-manager interface: ShowItems(uris, startup id) opens the folder with
// the items selected. Asynchronous, so a slow file manager never blocks the interface.
bool showItemsOverDBus(const QUrl &url)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value()
        && !bus.interface()->activatableServiceNames().value().contains(QString::fromLatin1(kService)))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QString::fromLatin1(kService), QStringLiteral("ShowItems"));
    call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    return bus.send(call);
}

} // namespace

bool revealInFileManager(const QString &filePath)
{
    if (filePath.isEmpty())
        return false;
    // A "file:" URL names the same file as its local path; a relative path would make it
    // "<cwd>/file:/...".
    QString path = filePath;
    if (filePath.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(filePath);
        if (!url.isValid() || !url.isLocalFile() || url.toLocalFile().isEmpty())
            return false;
        path = url.toLocalFile();
    }
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    if (showItemsOverDBus(QUrl::fromLocalFile(absolute)))
        return true;
    // No file manager on the bus: open the folder that holds the file.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

} // namespace platform
