/*
 * Checks that revealInFileManager asks a file manager on the session bus to show a file. It starts
 * a private dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it. It then registers
 * FakeFileManager there under the FileManager1 name and path, so the call under test reaches the
 * fake and not the desktop. The order matters: the bus address must be set before anything opens
 * the session bus, and the fake must be registered before the first reveal.
 */
#include "platform/FileManager.h"

#include "Fixtures.h"
#include "Waits.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Stands in for the desktop's file manager on a private session bus.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // Holds what the last ShowItems call passed; it stays empty until a call arrives, which the
    // waits below poll for.
    QStringList shownUris;
    // Starts as a non-empty marker, so the empty value expected later shows that a call passed an
    // empty startup id and did not leave the field untouched.
    QString startupId = QStringLiteral("unset");

public slots:
    // Exported through ExportAllSlots, so the D-Bus method is named after this slot and receives
    // the URI list and startup id as they were sent.
    void ShowItems(const QStringList &uris, const QString &startup)
    {
        shownUris = uris;
        startupId = startup;
    }
};

} // namespace

TEST(FileManagerTest, RevealAsksTheFileManagerOverTheSessionBus)
{
    if (!fixtures::haveTool(QStringLiteral("dbus-daemon")))
        GTEST_SKIP() << "dbus-daemon missing";
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(waits::kCeilingMs));
    // With --print-address=1 the daemon writes its bus address as one line on standard output;
    // qWaitFor keeps the event loop running until that line can be read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return daemon.canReadLine(); }, waits::kCeilingMs));
    const QByteArray address = daemon.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    // Before anything in this process opens the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    // A connection by explicit address under its own name, apart from the default session bus, so
    // it can be closed by that name at the end.
    QDBusConnection service = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("fake-fm"));
    ASSERT_TRUE(service.isConnected());
    FakeFileManager fake;
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    QTemporaryDir dir;
    // A space, a '#' and non-ASCII letters in the name make the URI round trip fail unless the
    // path is percent-encoded correctly, since an unescaped '#' would start a fragment.
    const QString file = dir.filePath(QStringLiteral("a photo #1 Größe.jpg"));
    fixtures::writeFile(file, "x");
    EXPECT_TRUE(platform::revealInFileManager(file));
    // The fake's slot runs only when this thread's event loop delivers the call, so the result is
    // polled for rather than read at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.shownUris.isEmpty(); }, waits::kCeilingMs));
    ASSERT_EQ(fake.shownUris.size(), 1);
    EXPECT_EQ(QUrl(fake.shownUris.first()).toLocalFile(), file);
    EXPECT_EQ(fake.startupId, QString());
    // An empty path is refused with false.
    EXPECT_FALSE(platform::revealInFileManager(QString()));

    // The list hands over a row's source URL as text: the same file, not "<cwd>/file:/...".
    fake.shownUris.clear();
    EXPECT_TRUE(platform::revealInFileManager(QUrl::fromLocalFile(file).toString()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.shownUris.isEmpty(); }, 10000));
    ASSERT_EQ(fake.shownUris.size(), 1);
    EXPECT_EQ(QUrl(fake.shownUris.first()).toLocalFile(), file);

    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fm"));
    daemon.kill();
    daemon.waitForFinished(waits::kCeilingMs);
}

#include "FileManagerTest.moc"
