/*
 * Names the platform layer with a fixed text for display.
 */
#include "platform/PlatformInfo.h"

namespace platform {

QString layerName()
{
    return QStringLiteral("Linux (libheif, fsync, logind)");
}

} // namespace platform
