#pragma once

#include <QColor>
#include <QString>

namespace platform {

// The current value of a system colour named as AppKit's NSColor class methods are
// ("labelColor", "controlAccentColor", "separatorColor", ...): on macOS read from NSColor in the
// current appearance. The Linux layer answers every one of the 28 names with an opaque colour
// taken from the application palette (which follows the desktop's light or dark theme).
// Unknown names, matched case-sensitively, give an invalid colour. Main thread only.
QColor systemColor(const QString &name);

} // namespace platform
