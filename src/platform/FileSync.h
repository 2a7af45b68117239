#pragma once

#include <QString>

namespace platform {

// Forces the data of an open file to the storage device before the caller swaps it into place:
// F_FULLFSYNC where the system offers it (macOS), otherwise fsync. False when neither succeeds.
bool syncFileToStorage(int fd);

// Flushes a directory's entries, so that a rename or a new file inside it survives a crash.
// False when the directory cannot be opened or flushed.
bool syncDirectory(const QString &dirPath);

} // namespace platform
