#pragma once

#include <QString>

// Where a state file the program cannot use is moved to, beside it and dated:
// "metadata_backup.db" becomes "metadata_backup-unusable-20250101-120000.db", numbered ("-2",
// "-3", ...) when that name is taken. The file is moved, never deleted: the user may want it.
QString unusableFileName(const QString &path);
