#pragma once

#include <QString>

class MetadataStore;

// Worker thread; touches no QObject. Stores the metadata backup of the file at path under its
// content hash, unless the store is null, the hash is empty or a backup of that content exists.
void backupMetadataIfMissing(MetadataStore *store, const QString &path, const QString &fileHash);
