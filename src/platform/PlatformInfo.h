#pragma once

#include <QString>

namespace platform {

// The name of the platform layer this build uses, for diagnostics and the README
// ("macOS" or "Linux (libheif, fsync, logind)"). A macOS port replaces src/platform/linux.
QString layerName();

} // namespace platform
