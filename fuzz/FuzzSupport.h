#pragma once

// Shared by the fuzz targets. Linking this gives every target LLVMFuzzerInitialize: a
// QCoreApplication, a private home (settings and caches never touch the user's), silent Qt
// messages, and a scratch folder for the functions that read files.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace fuzz {

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The scratch folder of this process.
QString scratchDir();

// Writes the bytes to a file of that name in the scratch folder and returns its path.
QString writeScratch(const QString &name, const QByteArray &content);

} // namespace fuzz
