/*
 * Builds update-feed XML for the loopback server, waits on an UpdateChecker's state, reads its
 * release history, pins the reported macOS version and makes repeatable installer bytes. Tests
 * usually nest release() inside feed(), serve it through textReply, then poll with waitForState or
 * waitForCheck.
 */
#pragma once

#include "LoopbackServer.h"
#include "Waits.h"

#include "platform/SystemVersion.h"
#include "update/UpdateChecker.h"

#include <QSignalSpy>
#include <QTest>

#include <initializer_list>

namespace updatetest {

// One VersionInfo element; extra goes inside it as it stands.
inline QString release(const QString &version, const QString &url, const QString &extra = QString())
{
    return QStringLiteral("<VersionInfo><current>%1</current><url><mac>%2</mac></url>%3</VersionInfo>")
        .arg(version, url, extra);
}

inline QString feed(const QStringList &releases)
{
    // Releases are joined with no separator, in the order given.
    return QStringLiteral("<UpdateInfo>") + releases.join(QString()) + QStringLiteral("</UpdateInfo>");
}

inline QJsonObject textReply(const QString &body, int status = 200)
{
    return QJsonObject{{QStringLiteral("body"), body}, {QStringLiteral("status"), status}};
}

inline bool waitForState(UpdateChecker &checker, std::initializer_list<UpdateChecker::States> states,
                         int timeoutMs = waits::kCeilingMs)
{
    const QList<UpdateChecker::States> wanted(states);
    // qWaitFor keeps the event loop running, so replies and queued signals reach the checker while
    // it polls; it returns false if no wanted state arrives within timeoutMs.
    return QTest::qWaitFor([&] { return wanted.contains(checker.currentState()); }, timeoutMs);
}

// A check is over once its state is neither Normal nor Checking.
inline bool waitForCheck(UpdateChecker &checker, int timeoutMs = waits::kCeilingMs)
{
    return waitForState(checker,
                        {UpdateChecker::UpdateAvailable, UpdateChecker::UpToDate, UpdateChecker::Error,
                         UpdateChecker::Downloading, UpdateChecker::InstallAvailable},
                        timeoutMs);
}

inline QStringList versionsOf(const UpdateChecker &checker)
{
    QStringList list;
    // An entry without a version gives an empty string, so the list stays as long as the history.
    for (const QVariant &entry : checker.history())
        list << entry.toMap().value(QStringLiteral("version")).toString();
    return list;
}

inline void setMacOs(int major, int minor)
{
    // The display string comes from the numbers: 14 and 5 give "14.5".
    platform::setSystemVersionOverride(
        platform::SystemVersion{major, minor, QStringLiteral("%1.%2").arg(major).arg(minor)});
}

// Deterministic bytes standing in for an installer image.
inline QByteArray installerBytes(int size, char seed = 'a')
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + (i * 7 + i / 251) % 26);
    return data;
}

} // namespace updatetest
