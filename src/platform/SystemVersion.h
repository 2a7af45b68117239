#pragma once

// The version of the running operating system, as the update feed's compatibility bounds and the
// usage events describe it. On macOS this is QOperatingSystemVersion and "sw_vers -productVersion";
// QOperatingSystemVersion reports -1.-1 on Linux, so the Linux layer reads os-release instead.
// Main thread only (the override is not synchronised).

#include <QString>

#include <optional>

namespace platform {

struct SystemVersion
{
    int majorVersion = -1;
    int minorVersion = -1;
    QString productVersion; // the full version text ("14.5"; os-release VERSION_ID, "12", here)
};

// The running system's version; majorVersion is -1 when it cannot be told.
SystemVersion systemVersion();

// "Macintosh" on macOS; "Linux" here.
QString systemName();

// The platform part of a browser User-Agent for the given product version:
// "Macintosh; Intel Mac OS X 14_5" on macOS; "X11; Linux x86_64" here.
QString userAgentPlatform(const QString &productVersion);

// Tests: a fixed version instead of the system's (std::nullopt restores the system's), and the
// os-release file the Linux layer reads (empty restores /etc/os-release, then /usr/lib/os-release).
void setSystemVersionOverride(const std::optional<SystemVersion> &version);
void setOsReleasePath(const QString &path);

} // namespace platform
