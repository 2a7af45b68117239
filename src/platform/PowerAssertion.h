#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

// Identifies a held assertion; 0 means none is held.
using PowerAssertionId = quint32;

// Keeps the machine from idle sleep until released. On macOS this is an IOKit assertion of
// type "NoIdleSleepAssertion" at level 255; on Linux an idle inhibitor of logind over the system
// D-Bus, when there is one. Returns 0 when the system offers no such service or refuses it.
// Main thread only.
PowerAssertionId createNoIdleSleepAssertion(const QString &name);

// Releases an assertion; 0 and unknown identifiers are ignored. Main thread only.
void releasePowerAssertion(PowerAssertionId id);

} // namespace platform
