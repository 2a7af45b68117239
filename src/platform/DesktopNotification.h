#pragma once

#include <QString>

namespace platform {

// Shows a short message where the desktop shows notifications (on Linux the freedesktop
// notification service over the session bus). For a process without a window of its own, such
// as a second start that ends at once. Blocks for at most timeoutMs; false when no notification
// service took the message.
bool showDesktopNotification(const QString &summary, const QString &body, int timeoutMs = 2000);

} // namespace platform
