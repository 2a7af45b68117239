/*
 * Reads the distribution's version from an os-release file and splits it into major and minor
 * numbers. If an override was set through setSystemVersionOverride, systemVersion returns it as it
 * is instead. setOsReleasePath replaces the two standard paths with a single one, and an empty
 * path brings the standard ones back.
 */
#include "platform/SystemVersion.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace platform {

namespace {

std::optional<SystemVersion> g_override;
QString g_osReleasePath;

// os-release is a short file of KEY=value lines; anything longer is not one.
constexpr qint64 MaxOsReleaseBytes = 64 * 1024;

QString osReleaseValue(const QString &key)
{
    const QStringList paths = g_osReleasePath.isEmpty()
                                  ? QStringList{QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}
                                  : QStringList{g_osReleasePath};
    // Only the first file that opens is searched: if the key is missing there, the result is empty
    // and the second path is never tried.
    for (const QString &path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.read(MaxOsReleaseBytes);
        for (const QByteArray &rawLine : data.split('\n')) {
            const QString line = QString::fromUtf8(rawLine).trimmed();
            // Matching the key together with '=' keeps a lookup of VERSION from matching
            // VERSION_ID lines, and comment lines never match.
            if (!line.startsWith(key + QLatin1Char('=')))
                continue;
            QString value = line.mid(key.size() + 1).trimmed();
            // Quotes are stripped only when the same mark opens and closes the value, so "22.04"
            // becomes 22.04 while a lone quote is kept.
            if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))
                && value.endsWith(value.front()))
                value = value.mid(1, value.size() - 2);
            return value;
        }
        return {};
    }
    return {};
}

} // namespace

SystemVersion systemVersion()
{
    if (g_override)
        return *g_override;
    SystemVersion version;
    version.productVersion = osReleaseValue(QStringLiteral("VERSION_ID"));
    // VERSION_ID is "12" on Debian, "22.04" on Ubuntu; a missing minor number counts as 0.
    static const QRegularExpression numbers(QStringLiteral("^(\\d{1,9})(?:\\.(\\d{1,9}))?"));
    const QRegularExpressionMatch match = numbers.match(version.productVersion);
    // Without leading digits, majorVersion and minorVersion keep the values SystemVersion starts
    // with; "04" parses as 4, so 22.04 gives 22 and 4.
    if (match.hasMatch()) {
        version.majorVersion = match.captured(1).toInt();
        version.minorVersion = match.captured(2).isEmpty() ? 0 : match.captured(2).toInt();
    }
    return version;
}

QString systemName()
{
    return QStringLiteral("Linux");
}

QString userAgentPlatform(const QString &productVersion)
{
    Q_UNUSED(productVersion);
    return QStringLiteral("X11; Linux x86_64");
}

void setSystemVersionOverride(const std::optional<SystemVersion> &version)
{
    g_override = version;
}

void setOsReleasePath(const QString &path)
{
    g_osReleasePath = path;
}

} // namespace platform
