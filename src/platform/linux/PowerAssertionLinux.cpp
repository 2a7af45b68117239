/*
 * Blocks idle sleep through logind's Inhibit call on the system bus. Each inhibitor file
 * descriptor it returns stays open in a table under a fresh id, and releasing that id closes the
 * descriptor, which ends the inhibitor. An id of 0 stands for failure, which is why ids start at
 * 1.
 */
#include "platform/PowerAssertion.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QHash>

#include <unistd.h>

namespace platform {

namespace {

// logind keeps an inhibitor for as long as its file descriptor stays open.
QHash<PowerAssertionId, int> &heldInhibitors()
{
    static QHash<PowerAssertionId, int> held;
    return held;
}

PowerAssertionId g_nextId = 1;

} // namespace

PowerAssertionId createNoIdleSleepAssertion(const QString &name)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return 0;
    QDBusInterface manager(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), bus);
    if (!manager.isValid())
        return 0;
    const QString who = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Tindrel")
                                                                      : QCoreApplication::applicationName();
    QDBusReply<QDBusUnixFileDescriptor> reply =
        manager.call(QStringLiteral("Inhibit"), QStringLiteral("idle"), who, name, QStringLiteral("block"));
    // Both the reply and the descriptor it carries must be valid; if either is not, the result is
    // 0 and no table entry is made.
    if (!reply.isValid() || !reply.value().isValid())
        return 0;
    // QDBusUnixFileDescriptor closes its copy on destruction: keep a duplicate.
    const int fd = ::dup(reply.value().fileDescriptor());
    if (fd < 0)
        return 0;
    const PowerAssertionId id = g_nextId++;
    heldInhibitors().insert(id, fd);
    return id;
}

void releasePowerAssertion(PowerAssertionId id)
{
    // Zero, ids already released and ids never issued are all ignored, so releasing the same id
    // twice is harmless.
    if (id == 0)
        return;
    const auto it = heldInhibitors().find(id);
    if (it == heldInhibitors().end())
        return;
    ::close(it.value());
    heldInhibitors().erase(it);
}

} // namespace platform
