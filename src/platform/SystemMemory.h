#pragma once

#include <QtGlobal>

namespace platform {

// The memory this process may use in all: the machine's physical memory, or less where the
// process runs under a limit of its own (a Linux control group). 0 when it cannot be told.
// Any thread.
qint64 usableMemoryBytes();

} // namespace platform
